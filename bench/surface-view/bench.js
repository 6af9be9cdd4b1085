'use strict';
// Times view() of a lent 1280x720 surface against copying its two planes out, each in fresh
// processes (first use) and then warm in one process.
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const FRESH_RUNS = 9;
const WARM_CALLS = 20000;

const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
const us = (ns) => Number(ns) / 1000;

// One process: start a 640x360 -> 1280x720 session, lend a frame, time the reads.
async function child(mode) {
  const scaler = require(path.join(__dirname, '../../native/video-scaler'));
  const { view } = require(path.join(__dirname, '../../native/video-scaler/surface.js'));
  await scaler.start(640, 360, [2]);
  const lent = await scaler.process(new Uint8Array(640 * 360 * 3 / 2).fill(100), 640, 360, 'I420');
  const read = mode === 'view' ? () => view(lent.ioSurface)
    : () => { const v = view(lent.ioSurface); return v.planes.map((p) => Buffer.from(p.data)); };
  let t = process.hrtime.bigint();
  const first = read();
  const firstNs = process.hrtime.bigint() - t;
  if (!first) throw new Error('no view');
  t = process.hrtime.bigint();
  for (let i = 0; i < WARM_CALLS; i++) read();
  const warmNs = (process.hrtime.bigint() - t) / BigInt(WARM_CALLS);
  scaler.release(lent.slot, lent.session);
  scaler.stop();
  process.stdout.write(JSON.stringify({ first: us(firstNs), warm: us(warmNs) }));
}

function main() {
  const results = {};
  for (const mode of ['view', 'copy']) {
    const runs = [];
    for (let i = 0; i < FRESH_RUNS; i++) {
      const r = spawnSync(process.execPath, ['--expose-gc', __filename, mode], { encoding: 'utf8', env: process.env });
      if (r.status !== 0) throw new Error(r.stderr);
      runs.push(JSON.parse(r.stdout));
    }
    results[mode] = { first: median(runs.map((r) => r.first)), warm: median(runs.map((r) => r.warm)) };
  }
  const row = (what, k) => console.log(`${what.padEnd(34)} ${results.view[k].toFixed(1).padStart(9)} µs` +
    `   copy of the planes ${results.copy[k].toFixed(1).padStart(9)} µs`);
  console.log(`1280x720 NV12 surface, median of ${FRESH_RUNS} fresh processes`);
  row('view, first call in the process', 'first');
  row(`view, warm (mean of ${WARM_CALLS})`, 'warm');
  console.log(`SUMMARY\tsurface view 1280x720, first call (µs; peer: copying the planes)\t${results.view.first.toFixed(1)}\t` +
    `${results.copy.first.toFixed(1)}\t${(results.view.first / results.copy.first).toFixed(3)}`);
}

if (process.argv[2]) child(process.argv[2]); else main();

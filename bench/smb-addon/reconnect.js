'use strict';
// What one dropped connection costs a stream: a 64 MiB file read with readAt of 16 MiB through the
// relay fixture, once undisturbed and once with the connection cut in the middle (a reset; the
// durable handle is reclaimed on the new connection). The loss is the difference. The first pair
// in this fresh process is the main figure; the best of the warm pairs follows. smbclient has no
// reconnection to compare with.
// Target: under 0.5 s lost to one cut on loopback.
const fs = require('node:fs');
const path = require('node:path');

const source = process.env.VANTREL_SOURCE_DIR;
const smb = require(path.join(source, 'native/smb'));
const samba = require(path.join(source, 'test/fixtures/samba'));
const relayFixture = require(path.join(source, 'test/fixtures/relay'));

const MiB = 1024 * 1024;
const SIZE = 64 * MiB;
const CHUNK = 16 * MiB;
const WARM_RUNS = 5;

async function loop(srv, relay, cut) {
  const started = process.hrtime.bigint();
  const s = await smb.connect({ address: relay.address, username: srv.user.name, password: srv.user.password });
  const r = await s.openReader('scratch', 'loop.bin');
  let total = 0;
  for (let off = 0; off < SIZE; off += CHUNK) {
    const pending = r.readAt(off, CHUNK);
    if (cut && off === 2 * CHUNK) setTimeout(() => relay.cut(), 1);
    total += (await pending).length;
  }
  await r.close();
  await s.close();
  if (total !== SIZE) throw new Error(`read ${total} of ${SIZE} bytes`);
  return Number(process.hrtime.bigint() - started) / 1e9;
}

(async () => {
  const srv = await samba.start('durable');
  const relay = await relayFixture.start({ host: srv.host, port: srv.port });
  try {
    fs.writeFileSync(path.join(srv.dirs.scratch, 'loop.bin'), Buffer.alloc(SIZE, 0x5a));
    const firstPlain = await loop(srv, relay, false);
    const before = relay.accepted;
    const firstCut = await loop(srv, relay, true);
    if (relay.accepted - before !== 2) throw new Error('the cut did not cost exactly one new connection');
    let plain = Infinity;
    let withCut = Infinity;
    for (let i = 0; i < WARM_RUNS; i++) {
      plain = Math.min(plain, await loop(srv, relay, false));
      withCut = Math.min(withCut, await loop(srv, relay, true));
    }
    const fmt = (s) => `${(s * 1000).toFixed(0)} ms`;
    console.log(`smb-addon reconnect: 64 MiB read loop loses ${fmt(firstCut - firstPlain)} to one cut ` +
      `(first run: ${fmt(firstPlain)} plain, ${fmt(firstCut)} with the cut; ` +
      `warm best of ${WARM_RUNS}: loses ${fmt(withCut - plain)}, ${fmt(plain)} vs ${fmt(withCut)}; target < 500 ms)`);
  } finally {
    await relay.stop();
    await srv.stop();
  }
})().catch((e) => {
  console.error(`smb-addon reconnect bench: ${e.message}`);
  process.exit(1);
});

'use strict';
// One stream as a player streams, in a fresh node process: connect, open the file, read it with
// readAt of 16 MiB, one in flight. freshStream(srv) runs this file as that process and returns
// its MiB/s.
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const CHUNK = 16 * 1024 * 1024;

// Child: one stream, printed as MiB/s.
async function streamOnce(source, address, share, name) {
  const smb = require(path.join(source, 'native/smb'));
  const started = process.hrtime.bigint();
  const s = await smb.connect({ address, username: process.env.SMB_BENCH_USER, password: process.env.SMB_BENCH_PASSWORD });
  const r = await s.openReader(share, name);
  let total = 0;
  for (let off = 0; off < r.size; off += CHUNK) total += (await r.readAt(off, CHUNK)).length;
  const secs = Number(process.hrtime.bigint() - started) / 1e9;
  await r.close();
  await s.close();
  if (total !== r.size) throw new Error(`read ${total} of ${r.size} bytes`);
  process.stdout.write(`${(total / (1024 * 1024) / secs).toFixed(1)}\n`);
}

function freshStream(srv, name = 'big.bin') {
  const r = spawnSync(process.execPath, [__filename, srv.address, srv.shares.scratch, name], {
    encoding: 'utf8',
    env: { ...process.env, SMB_BENCH_USER: srv.user.name, SMB_BENCH_PASSWORD: srv.user.password },
  });
  if (r.status !== 0) throw new Error(`stream: ${(r.stderr || r.stdout).trim()}`);
  return parseFloat(r.stdout);
}

if (require.main === module) {
  streamOnce(process.env.VANTREL_SOURCE_DIR, ...process.argv.slice(2)).catch((e) => {
    console.error(`fresh stream: ${e.stack || e.message}`);
    process.exit(1);
  });
}

module.exports = { freshStream };

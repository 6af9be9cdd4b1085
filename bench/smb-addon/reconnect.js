'use strict';
// What one dropped connection costs a stream: a 64 MiB file read with readAt of 16 MiB through the
// relay fixture with the connection cut (a reset) during the third read; the durable handle is
// reclaimed on the new connection and the reads re-sent. The loss is what the loop with the cut took
// beyond an undisturbed loop (the fastest of the warm ones): the range after a read in order is
// fetched ahead, so the cut may land on any read, and the loop as a whole tells what it cost. The
// first loop of this fresh process is the main figure (its loss also holds the fresh process's own
// start-up, so it is an upper bound); the best of the warm loops follows. smbclient has no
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

// Reads the file once, cutting the connection during the third read when `cut`; returns the whole
// loop's time.
async function loop(srv, relay, cut) {
  const s = await smb.connect({ address: relay.address, username: srv.user.name, password: srv.user.password });
  const r = await s.openReader('scratch', 'loop.bin');
  const started = process.hrtime.bigint();
  let total = 0;
  for (let off = 0; off < SIZE; off += CHUNK) {
    const pending = r.readAt(off, CHUNK);
    if (cut && off === 2 * CHUNK) setTimeout(() => relay.cut(), 1);
    total += (await pending).length;
  }
  const whole = Number(process.hrtime.bigint() - started) / 1e9;
  await r.close();
  await s.close();
  if (total !== SIZE) throw new Error(`read ${total} of ${SIZE} bytes`);
  return { whole };
}

(async () => {
  const srv = await samba.start('durable');
  const relay = await relayFixture.start({ host: srv.host, port: srv.port });
  try {
    fs.writeFileSync(path.join(srv.dirs.scratch, 'loop.bin'), Buffer.alloc(SIZE, 0x5a));
    const before = relay.accepted;
    const first = await loop(srv, relay, true);
    // the session's connection and the one that replaced it; a stream this fast may also have
    // opened a second connection for its reads, which a cut lets go and nothing replaces
    const made = relay.accepted - before;
    if (made !== 2 && made !== 3) throw new Error(`the cut did not cost exactly one new connection (${made} made)`);
    let cutBest = Infinity;
    let plain = Infinity;
    for (let i = 0; i < WARM_RUNS; i++) {
      plain = Math.min(plain, (await loop(srv, relay, false)).whole);
      cutBest = Math.min(cutBest, (await loop(srv, relay, true)).whole);
    }
    const fmt = (s) => `${(s * 1000).toFixed(0)} ms`;
    console.log(`smb-addon reconnect: 64 MiB read loop loses ${fmt(first.whole - plain)} to one cut in a fresh process ` +
      `(that loop took ${fmt(first.whole)}); warm best of ${WARM_RUNS}: loses ${fmt(cutBest - plain)}, ` +
      `an undisturbed loop takes ${fmt(plain)}; target < 500 ms`);
  } finally {
    await relay.stop();
    await srv.stop();
  }
})().catch((e) => {
  console.error(`smb-addon reconnect bench: ${e.message}`);
  process.exit(1);
});

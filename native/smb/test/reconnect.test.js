'use strict';
// A reader whose connection drops: through the relay fixture the connection to a real Samba is cut
// (reset or end of stream) or stalled. Reads carry on over a new connection with their open
// reclaimed; a stalled server fails in bounded time; an open that cannot be carried over fails
// with the reason, and later with the connection generation.
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { smb, rejectsWith, startServer, options, sourceDir } = require('./helpers');

const relayFixture = require(path.join(sourceDir, 'test/fixtures/relay'));

const MiB = 1024 * 1024;
const LOOP_SIZE = 64 * MiB;
const CHUNK = 16 * MiB;
const byteAt = (i) => (i * 13 + (i >>> 16)) & 0xff;

function writePattern(file, size) {
  const block = Buffer.allocUnsafe(4 * MiB);
  const fd = fs.openSync(file, 'w');
  try {
    for (let off = 0; off < size; off += block.length) {
      for (let i = 0; i < block.length; i++) block[i] = byteAt(off + i);
      fs.writeSync(fd, block, 0, Math.min(block.length, size - off), off);
    }
  } finally {
    fs.closeSync(fd);
  }
}

function assertPattern(buf, offset) {
  for (let i = 0; i < buf.length; i++) {
    if (buf[i] !== byteAt(offset + i)) assert.fail(`byte ${offset + i} is ${buf[i]}, expected ${byteAt(offset + i)}`);
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A server of one profile with a relay in front of it, shared by the tests of one describe.
function withRelayedServer(profile, body) {
  describe(`through a relay to the ${profile} profile`, () => {
    const ctx = {};
    before(async () => {
      ctx.srv = await startServer(profile);
      ctx.relay = await relayFixture.start({ host: ctx.srv.host, port: ctx.srv.port });
      ctx.connect = (extra = {}) => smb.connect(options(ctx.srv, { address: ctx.relay.address, ...extra }));
      ctx.file = (name) => path.join(ctx.srv.dirs.scratch, name);
    });
    after(async () => {
      await ctx.relay?.stop();
      await ctx.srv?.stop();
    });
    body(ctx);
  });
}

// 'smb2' (dialect 2.0.2) has no durable handles: its opens are reopened and proven the same file
for (const [profile, end] of [['durable', false], ['smb2', true]]) {
  withRelayedServer(profile, (ctx) => {
    test(`a 64 MiB read loop survives two cuts (${end ? 'end of stream' : 'reset'}) byte-exact`, async () => {
      writePattern(ctx.file('loop.bin'), LOOP_SIZE);
      const s = await ctx.connect({ timeoutMs: 5000 });
      const r = await s.openReader('scratch', 'loop.bin');
      const before = ctx.relay.accepted;
      try {
        for (let off = 0; off < LOOP_SIZE; off += CHUNK) {
          const pending = r.readAt(off, CHUNK);
          // cut while the second and the fourth read are on the wire
          if (off === CHUNK || off === 3 * CHUNK) setTimeout(() => ctx.relay.cut({ end }), 2);
          const buf = await pending;
          assert.equal(buf.length, CHUNK);
          assertPattern(buf, off);
        }
        // the session carries on too
        const names = (await s.listDirectory('scratch', '')).map((e) => e.name);
        assert.ok(names.includes('loop.bin'));
        // counted after the listing: when the last read comes from what was fetched ahead, the
        // connection that the second cut took is first needed again by the listing. Besides
        // them, a stream this fast may have opened a second connection for its reads (which a
        // cut lets go for good, never replaced).
        const made = ctx.relay.accepted - before;
        assert.ok(made === 2 || made === 3, `one new connection per cut (and at most one lane): ${made}`);
      } finally {
        await r.close();
        await s.close();
        fs.rmSync(ctx.file('loop.bin'));
      }
    });
  });
}

withRelayedServer('durable', (ctx) => {
  test('a stalled server fails a read as unreachable within the time-out and one retry, and the reader recovers', async () => {
    fs.writeFileSync(ctx.file('stall.bin'), Buffer.alloc(1 * MiB, 7));
    const timeoutMs = 1000;
    const s = await ctx.connect({ timeoutMs });
    const r = await s.openReader('scratch', 'stall.bin');
    try {
      ctx.relay.stall();
      const started = Date.now();
      await rejectsWith(r.readAt(0, MiB), 'unreachable');
      const took = Date.now() - started;
      // the read's time-out, then the reconnect attempts within one more; generous for a busy machine
      assert.ok(took < 3 * timeoutMs + 2000, `took ${took} ms`);
      await assert.rejects(r.readAt(0, MiB), (e) => {
        assert.match(e.message, /^unreachable\|could not reconnect after [1-9]\d* attempt\(s\) over [\d.]+m?s: /);
        return true;
      });
      // once the server answers again, the same reader reads again
      ctx.relay.resume();
      ctx.relay.cut();
      const buf = await r.readAt(0, MiB);
      assert.equal(buf.length, MiB);
      assert.ok(buf.every((b) => b === 7));
    } finally {
      ctx.relay.resume();
      await r.close();
      await s.close();
      fs.rmSync(ctx.file('stall.bin'));
    }
  });
});

// What happens to the file while the connection is down, and what the read caught by it says.
const reclaimCases = [
  {
    name: 'grown',
    change: (file) => fs.appendFileSync(file, 'more'),
    kind: 'other',
    detail: (name) => `${name} changed since it was opened: its length changed from 1048576 to 1048580 bytes`,
  },
  {
    name: 'replaced',
    change: (file) => {
      fs.writeFileSync(`${file}.new`, fs.readFileSync(file));
      fs.renameSync(`${file}.new`, file);
    },
    kind: 'other',
    detail: (name) => `${name} changed since it was opened: a different file is at that path now`,
  },
  {
    // a durable open comes back whatever the file's times say: the server kept it open throughout
    name: 'touched',
    reopenedOnly: true,
    change: (file) => {
      const later = new Date(Date.now() + 60000);
      fs.utimesSync(file, later, later);
    },
    kind: 'other',
    detail: (name) => `${name} changed since it was opened: it was written to or changed since it was opened`,
  },
  {
    name: 'deleted',
    change: (file) => fs.rmSync(file),
    kind: 'unreachable',
    detail: (name) =>
      `could not reclaim the durable handle for ${name}: Protocol error: STATUS_OBJECT_NAME_NOT_FOUND during Create`,
  },
];

// Reads caught by the drop of an open the server cannot give back (a durable open it let go of, or
// an open that was never durable) fail with the reason; later reads with the connection generation.
for (const profile of ['durable', 'smb2']) {
  const durable = profile === 'durable';
  withRelayedServer(profile, (ctx) => {
    for (const c of reclaimCases) {
      if (c.reopenedOnly && durable) continue;
      test(`a file ${c.name} while the connection was down is not ${durable ? 'reclaimed' : 'reopened'}`, async () => {
        const name = `reclaim-${c.name}.bin`;
        fs.writeFileSync(ctx.file(name), Buffer.alloc(MiB, 1));
        const s = await ctx.connect({ timeoutMs: 5000 });
        const r = await s.openReader('scratch', name);
        try {
          // the reconnect waits at the stalled relay while the file changes behind it
          ctx.relay.stall();
          ctx.relay.cut();
          const pending = r.readAt(0, MiB);
          await sleep(300);
          c.change(ctx.file(name));
          ctx.relay.resume();
          await rejectsWith(pending, c.kind, c.detail(name));
          // any later use of the handle: it belongs to the connection before
          await rejectsWith(r.readAt(0, 10), 'unreachable',
            'this handle belongs to a session that has ended or to another connection (opened on connection ' +
            'generation 1, now on 2); open the file or connect the share again');
          // opened again, the file reads
          if (fs.existsSync(ctx.file(name))) {
            const again = await s.openReader('scratch', name);
            assert.equal((await again.readAt(0, 10)).length, 10);
            await again.close();
          }
        } finally {
          ctx.relay.resume();
          await r.close();
          await s.close();
          fs.rmSync(ctx.file(name), { force: true });
        }
      });
    }
  });
}

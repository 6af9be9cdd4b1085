'use strict';
// openReader and SmbReader: ranges, the range rule, parallel reads, close, files that change
// after open, and readers that outlive their session.
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { smb, sourceDir, rejectsWith, throwsBinding, startServer, options, fixturePath } = require('./helpers');

const { smallByte, mediumByte } = require(fixturePath);
const relayFixture = require(path.join(sourceDir, 'test/fixtures/relay'));

function assertPattern(buf, offset, fn) {
  for (let i = 0; i < buf.length; i++) {
    if (buf[i] !== fn(offset + i)) assert.fail(`byte ${offset + i} is ${buf[i]}, expected ${fn(offset + i)}`);
  }
}

describe('readers', () => {
  let srv;
  let s;
  before(async () => {
    srv = await startServer('default');
    s = await smb.connect(options(srv));
  });
  after(async () => {
    await s?.close();
    await srv?.stop();
  });

  test('openReader knows size and last write; both survive close', async () => {
    const r = await s.openReader('media', 'small.bin');
    assert.ok(r instanceof smb.SmbReader);
    const mtime = Math.floor(fs.statSync(path.join(srv.dirs.media, 'small.bin')).mtimeMs);
    assert.equal(r.size, 1000);
    assert.equal(r.modifiedMs, mtime);
    await r.close();
    assert.equal(r.size, 1000);
    assert.equal(r.modifiedMs, mtime);
  });

  test('ranges on the 1000-byte file', async () => {
    const r = await s.openReader('media', 'small.bin');
    try {
      const cases = [
        // offset, length, first byte expected, count expected
        [0, 1000, 0, 1000],
        [990, 100, 990, 10],
        [1000, 10, 0, 0],
        [5000, 10, 0, 0],
        [0, 0, 0, 0],
        [-0, 5, 0, 5],
        [10.9, 5, 10, 5],  // the fraction of the offset is cut off
        [3, 5.7, 3, 5],  // and so is the length's, by the unsigned conversion
        [0, 16777216, 0, 1000],
        [9e15, 10, 0, 0],
      ];
      for (const [offset, length, from, count] of cases) {
        const b = await r.readAt(offset, length);
        assert.ok(Buffer.isBuffer(b));
        assert.equal(b.length, count, `readAt(${offset}, ${length})`);
        assertPattern(b, from, smallByte);
      }
    } finally {
      await r.close();
    }
  });

  test('the range rule rejects before anything is sent', async () => {
    const r = await s.openReader('media', 'small.bin');
    try {
      const bad = [[-1, 1], [Infinity, 1], [-Infinity, 1], [NaN, 1], [9000000000000002, 1], [0, 16777217],
        [0, -1], [0, 2 ** 32 - 1]];
      for (const [offset, length] of bad) {
        await rejectsWith(r.readAt(offset, length), 'invalid', 'bad range');
      }
      throwsBinding(() => r.readAt('0', 1), 'NumberExpected', /offset/);
      throwsBinding(() => r.readAt(0), 'NumberExpected', /length/);
      throwsBinding(() => r.readAt(0, 1n), 'NumberExpected', /length/);
      // the reader still reads
      assert.equal((await r.readAt(0, 10)).length, 10);
    } finally {
      await r.close();
    }
  });

  test('parallel reads all complete with the right bytes', async () => {
    const r = await s.openReader('media', 'medium.bin');
    try {
      const size = r.size;
      assert.equal(size, 4 * 1024 * 1024);
      const ranges = [];
      for (let i = 0; i < 16; i++) ranges.push([(i * 262139) % size, 300000]);
      const bufs = await Promise.all(ranges.map(([o, l]) => r.readAt(o, l)));
      bufs.forEach((b, i) => {
        const [o, l] = ranges[i];
        assert.equal(b.length, Math.min(l, size - o));
        assertPattern(b, o, mediumByte);
      });
      const whole = await r.readAt(0, 16 * 1024 * 1024);
      assert.equal(whole.length, size);
      assertPattern(whole, 0, mediumByte);
    } finally {
      await r.close();
    }
  });

  test('reads in order, one at a time, stay byte-exact while the next range is fetched ahead', async () => {
    const r = await s.openReader('media', 'medium.bin');
    const size = r.size;
    const step = 1536 * 1024;  // the last range runs past the end of the file
    const read = async (offset, length) => {
      const b = await r.readAt(offset, length);
      assert.equal(b.length, Math.max(0, Math.min(length, size - offset)), `readAt(${offset}, ${length})`);
      assertPattern(b, offset, mediumByte);
    };
    try {
      for (let off = 0; off < size; off += step) await read(off, step);
      await read(size, step);
      // a jump back, a range of another length, and in order again
      await read(1000, 4096);
      await read(5096, 100000);
      await read(105096, 100000);
      await read(205096, 100000);
      // close while the range after this one is being fetched: it resolves, and the reader is closed
      const closing = r.close();
      await rejectsWith(r.readAt(305096, 100000), 'closed', 'reader closed');
      assert.equal(await closing, undefined);
    } finally {
      await r.close();
    }
  });

  test('over a slow link, reads in order (of changing sizes, several in flight) and after seeks are the file', async () => {
    // a link with a round trip and a cap makes the read-ahead run deep; every byte must still be
    // the file's, whatever the host asks for
    const file = path.join(srv.dirs.scratch, 'stream.bin');
    const bytes = Buffer.alloc(12 * 1024 * 1024 + 777);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 131 + (i >> 16)) & 0xff;
    fs.writeFileSync(file, bytes);
    const relay = await relayFixture.start({ host: srv.host, port: srv.port },
      { latencyMs: 4, rateBytesPerSec: 60e6, jitterMs: 0.5 });
    const own = await smb.connect(options(srv, { address: relay.address }));
    const r = await own.openReader('scratch', 'stream.bin');
    const read = async (offset, length) => {
      const b = await r.readAt(offset, length);
      const want = bytes.subarray(Math.min(offset, bytes.length), Math.min(offset + length, bytes.length));
      if (!b.equals(want)) assert.fail(`readAt(${offset}, ${length}) gave ${b.length} bytes that differ from the file`);
    };
    const KiB = 1024;
    const MiB = 1024 * KiB;
    try {
      // runs of reads in order: [from, length, count]
      const runs = [
        [0, 256 * KiB, 16], [3 * MiB, 64 * KiB, 24], [MiB + 5, MiB, 3], [7 * MiB, 300 * KiB, 8],
        [100, 4 * KiB, 20], [bytes.length - 5 * 256 * KiB + 3, 256 * KiB, 7],
      ];
      for (const [from, length, count] of runs) {
        for (let i = 0, at = from; i < count; i++, at += length) await read(at, length);
      }
      // four in flight, each next read issued as one resolves
      let next = 4 * MiB;
      const stop = 7 * MiB;
      const worker = async () => {
        while (next < stop) {
          const at = next;
          next += 256 * KiB;
          await read(at, 256 * KiB);
        }
      };
      await Promise.all([worker(), worker(), worker(), worker()]);
      // a seek back while the read-ahead runs, and a seek into what it fetched
      for (let i = 0; i < 8; i++) await read(9 * MiB + i * 256 * KiB, 256 * KiB);
      await read(9 * MiB + 10 * 256 * KiB, 256 * KiB);
      await read(0, 256 * KiB);
    } finally {
      await r.close();
      await own.close();
      await relay.stop();
      fs.rmSync(file, { force: true });
    }
  });

  test('after the session closes, a range fetched ahead fails as one never fetched', async () => {
    const own = await smb.connect(options(srv));
    const r = await own.openReader('media', 'medium.bin');
    const step = 256 * 1024;
    try {
      // the second read in order starts fetching [2 step, 3 step) before the session goes
      await r.readAt(0, step);
      await r.readAt(step, step);
      await own.close();
      const cases = [
        ['fetched ahead', 2 * step],
        ['never fetched', 6 * step],
      ];
      const messages = {};
      for (const [name, offset] of cases) {
        await assert.rejects(r.readAt(offset, step), (e) => {
          messages[name] = e.message;
          return true;
        }, name);
      }
      // the same kind and detail, whether or not the range was fetched before the session went
      assert.match(messages['never fetched'], /^unreachable\|/);
      assert.equal(messages['fetched ahead'], messages['never fetched']);
    } finally {
      await r.close();
    }
  });

  test('close waits for running reads, fails the ones behind it, and is idempotent', async () => {
    const r = await s.openReader('media', 'medium.bin');
    const done = [];
    const a = r.readAt(0, 4 * 1024 * 1024).then((b) => done.push(`a ${b.length}`));
    const b = r.readAt(1024, 4 * 1024 * 1024).then((x) => done.push(`b ${x.length}`));
    const c = r.close().then(() => done.push('close'));
    const late = r.readAt(0, 10);
    await rejectsWith(late, 'closed', 'reader closed');
    await Promise.all([a, b, c]);
    assert.equal(done[2], 'close');
    assert.deepEqual(done.slice(0, 2).sort(), ['a 4194304', 'b 4193280']);
    await rejectsWith(r.readAt(0, 10), 'closed', 'reader closed');
    assert.equal(await r.close(), undefined);
  });

  test('open failures: missing file, folder path rule, forbidden share', async () => {
    await rejectsWith(s.openReader('media', 'missing.bin'), 'not-found');
    await rejectsWith(s.openReader('media', '../small.bin'), 'invalid', 'unsafe path');
    await rejectsWith(s.openReader(srv.shares.private, 'secret.txt'), 'access');
    // the session is still usable
    const r = await s.openReader('media', 'small.bin');
    await r.close();
  });

  test('a file that grows after open keeps its old size', async () => {
    const file = path.join(srv.dirs.scratch, 'grows.bin');
    fs.writeFileSync(file, Buffer.alloc(100, 1));
    try {
      const r = await s.openReader('scratch', 'grows.bin');
      fs.appendFileSync(file, Buffer.alloc(100, 2));
      assert.equal(r.size, 100);
      assert.equal((await r.readAt(0, 200)).length, 100);
      assert.equal((await r.readAt(100, 50)).length, 0);
      await r.close();
    } finally {
      fs.rmSync(file, { force: true });
    }
  });

  test('a file that shrinks after open gives short reads', async () => {
    const file = path.join(srv.dirs.scratch, 'shrinks.bin');
    fs.writeFileSync(file, Buffer.alloc(1000, 7));
    try {
      const r = await s.openReader('scratch', 'shrinks.bin');
      fs.truncateSync(file, 300);
      assert.equal(r.size, 1000);
      const b = await r.readAt(0, 1000);
      assert.equal(b.length, 300);
      assert.ok(b.every((x) => x === 7));
      assert.equal((await r.readAt(500, 100)).length, 0);
      await r.close();
    } finally {
      fs.rmSync(file, { force: true });
    }
  });

  test('a reader outlives its session: reads then fail, close still resolves', async () => {
    const own = await smb.connect(options(srv));
    const r = await own.openReader('media', 'small.bin');
    assert.equal((await r.readAt(0, 10)).length, 10);
    await own.close();
    // the share under the reader is gone on the server
    await rejectsWith(r.readAt(0, 10), 'unreachable');
    assert.equal(r.size, 1000);
    assert.equal(await r.close(), undefined);
  });

  test('reads do not wait for the session lock', async () => {
    const dir = path.join(srv.dirs.scratch, 'busy');
    fs.mkdirSync(dir);
    let relay;
    let slow;
    try {
      for (let i = 0; i < 10000; i++) fs.writeFileSync(path.join(dir, `b${i}`), '');
      // Behind a slow link the listing's several round trips outlast one read by far, whatever
      // order the server finishes its own work in.
      relay = await relayFixture.start({ host: srv.host, port: srv.port }, { latencyMs: 20 });
      slow = await smb.connect(options(srv, { address: relay.address }));
      const r = await slow.openReader('media', 'small.bin');
      const done = [];
      // the listing holds the session lock for many round trips; the small read needs none of it
      const list = slow.listDirectory('scratch', 'busy').then(() => done.push('list'));
      const read = r.readAt(0, 10).then(() => done.push('read'));
      await Promise.all([list, read]);
      assert.deepEqual(done, ['read', 'list']);
      await r.close();
    } finally {
      await slow?.close();
      await relay?.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe('other server profiles', () => {
  for (const profile of ['signing', 'encrypted', 'encrypted-share', 'smb2']) {
    test(`${profile}: sign in, list, stat and read through the addon`, async () => {
      const srv = await startServer(profile);
      try {
        const s = await smb.connect(options(srv));
        assert.ok((await s.listDirectory('media', '')).some((e) => e.name === 'small.bin'));
        assert.equal((await s.stat('media', 'medium.bin')).size, 4 * 1024 * 1024);
        const r = await s.openReader('media', 'medium.bin');
        const bufs = await Promise.all([r.readAt(0, 1 << 20), r.readAt(3 << 20, 2 << 20)]);
        assertPattern(bufs[0], 0, mediumByte);
        assert.equal(bufs[1].length, 1 << 20);
        assertPattern(bufs[1], 3 << 20, mediumByte);
        await r.close();
        await s.close();
      } finally {
        await srv.stop();
      }
    });
  }
});

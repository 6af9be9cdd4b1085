'use strict';
// A second server implementation: impacket's SMB server (SMB 2.0.2, and one that speaks only
// SMB1), and Samba set to SMB1 only. The checks are what a client must survive, not that server's
// own ways (whole-second times, folders reported as 4096 bytes).
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { smb, sourceDir, rejectsWith, startServer, options } = require('./helpers');

const impacket = require(path.join(sourceDir, 'test/fixtures/impacket'));
const { smallByte, mediumByte } = require(path.join(sourceDir, 'test/fixtures/samba'));

const SMB1_ONLY = ': the server speaks only SMB1, which is not supported: enable SMB2 or SMB3 on the server';

function expected(size, fn, from = 0) {
  const b = Buffer.alloc(size);
  for (let i = 0; i < size; i++) b[i] = fn(from + i);
  return b;
}

describe('impacket, a call first in its session', () => {
  let srv;
  before(async () => {
    srv = await impacket.start('smb2');
  });
  after(async () => {
    await srv?.stop();
  });

  test('each call works as the first of a fresh session', async () => {
    // nothing before it has shown the connection how this server takes chains; the server is
    // this suite's own, since impacket serves a named pipe to one open at a time, and a session
    // that listed shares keeps its pipe open
    const first = [
      ['listShares', (f) => f.listShares(), (r) => r.some((sh) => sh.name.toLowerCase() === srv.shares.media)],
      ['listDirectory', (f) => f.listDirectory(srv.shares.media, ''), (r) => r.some((e) => e.name === 'small.bin')],
      ['stat', (f) => f.stat(srv.shares.media, 'small.bin'), (r) => r.size === 1000],
    ];
    for (const [name, call, good] of first) {
      const fresh = await smb.connect(options(srv));
      try {
        assert.ok(good(await call(fresh)), name);
      } finally {
        await fresh.close();
      }
    }
  });

});

describe('impacket', () => {
  let srv;
  let s;
  before(async () => {
    srv = await impacket.start('smb2');
    s = await smb.connect(options(srv));
  });
  after(async () => {
    await s?.close();
    await srv?.stop();
  });

  test('folders list whole, in one go and again', async () => {
    for (let round = 0; round < 2; round++) {
      const root = await s.listDirectory(srv.shares.media, '');
      const byName = Object.fromEntries(root.map((e) => [e.name, e]));
      assert.deepEqual(Object.keys(byName).sort(),
        ['.hidden', 'empty', 'héllo wörld.txt', 'link-to-small', 'medium.bin', 'nested', 'small.bin', 'Ünïcode dir'].sort());
      assert.equal(byName['small.bin'].size, 1000);
      assert.equal(byName['small.bin'].folder, false);
      assert.equal(byName['medium.bin'].size, 4 * 1024 * 1024);
      assert.equal(byName.nested.folder, true);
      assert.deepEqual((await s.listDirectory(srv.shares.media, 'nested/a/b')).map((e) => e.name), ['deep.txt']);
      assert.deepEqual(await s.listDirectory(srv.shares.media, 'empty'), []);
    }
  });

  test('stat describes files, folders and the root', async () => {
    const small = await s.stat(srv.shares.media, 'small.bin');
    assert.equal(small.name, 'small.bin');
    assert.equal(small.size, 1000);
    assert.equal(small.folder, false);
    // within the second the server keeps
    const mtime = fs.statSync(path.join(srv.dirs.media, 'small.bin')).mtimeMs;
    assert.ok(Math.abs(small.modifiedMs - mtime) < 1000, `${small.modifiedMs} against ${mtime}`);
    assert.equal((await s.stat(srv.shares.media, 'nested/a')).folder, true);
    const root = await s.stat(srv.shares.media, '');
    assert.equal(root.name, '');
    assert.equal(root.folder, true);
  });

  test('missing items are not-found, and the session goes on', async () => {
    await rejectsWith(s.listDirectory(srv.shares.media, 'nope'), 'not-found');
    await rejectsWith(s.stat(srv.shares.media, 'nope.txt'), 'not-found');
    await rejectsWith(s.openReader(srv.shares.media, 'nope.bin'), 'not-found');
    assert.equal((await s.stat(srv.shares.media, 'small.bin')).size, 1000);
  });

  test('the share list names the share', async () => {
    for (let round = 0; round < 2; round++) {
      const shares = await s.listShares();
      const media = shares.find((sh) => sh.name.toLowerCase() === srv.shares.media);
      assert.ok(media, JSON.stringify(shares));
      assert.equal(media.disk, true);
      assert.equal(media.comment, 'Test media');
    }
  });

  test('reads return the file\'s bytes', async () => {
    const r = await s.openReader(srv.shares.media, 'medium.bin');
    try {
      assert.equal(r.size, 4 * 1024 * 1024);
      const whole = await r.readAt(0, r.size);
      assert.ok(whole.equals(expected(r.size, mediumByte)));
      const step = 256 * 1024;
      const parts = await Promise.all([0, 1, 2, 3].map((i) => r.readAt(1000 + i * step, step)));
      parts.forEach((p, i) => assert.ok(p.equals(expected(step, mediumByte, 1000 + i * step)), `part ${i}`));
      assert.equal((await r.readAt(r.size - 10, 100)).length, 10);
    } finally {
      await r.close();
    }
    const small = await s.openReader(srv.shares.media, 'small.bin');
    assert.ok((await small.readAt(990, 100)).equals(expected(10, smallByte, 990)));
    await small.close();
  });

  test('a wrong password is refused as auth', async () => {
    await rejectsWith(smb.connect(options(srv, { password: 'wrong' })), 'auth');
  });
});

describe('servers that speak only SMB1', () => {
  // what each says to an SMB2 negotiate, with the kind its failure keeps
  const cases = [
    ['impacket', () => impacket.start('smb1'), 'other', 'Protocol error: STATUS_NOT_SUPPORTED during Negotiate'],
    ['Samba', () => startServer('nt1'), 'unreachable', 'Disconnected from server'],
  ];
  for (const [name, start, kind, seen] of cases) {
    test(`${name} set to SMB1 only: the error says so`, async () => {
      const srv = await start();
      try {
        await rejectsWith(smb.connect(options(srv)), kind, `${seen}${SMB1_ONLY}`);
      } finally {
        await srv.stop();
      }
    });
  }
});

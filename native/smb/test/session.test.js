'use strict';
// connect, sign-in failures, the session lock's ordering, close, and the share-tree cache,
// against the Samba fixture.
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { smb, rejectsWith, throwsBinding, startServer, options, toolEnv } = require('./helpers');

// Tells every smbd process of the fixture, including the one serving our session, to re-read its
// configuration.
function reloadConfig(srv) {
  const r = spawnSync('smbcontrol', ['-s', srv.conf, 'all', 'reload-config'], { encoding: 'utf8', env: toolEnv() });
  assert.equal(r.status, 0, r.stderr || r.stdout);
}

// Makes `count` empty files in a new folder of the scratch share; returns the folder's name.
function bigFolder(srv, name, count) {
  const dir = path.join(srv.dirs.scratch, name);
  fs.mkdirSync(dir);
  for (let i = 0; i < count; i++) fs.writeFileSync(path.join(dir, `f${String(i).padStart(5, '0')}`), '');
  return name;
}

describe('sessions (default server)', () => {
  let srv;
  let big;
  before(async () => {
    srv = await startServer('default');
    big = bigFolder(srv, 'big', 10000);
  });
  after(async () => { await srv?.stop(); });

  test('connect resolves an SmbSession; close resolves and is idempotent', async () => {
    const s = await smb.connect(options(srv));
    assert.ok(s instanceof smb.SmbSession);
    assert.equal(await s.close(), undefined);
    assert.equal(await s.close(), undefined);
  });

  test('every session operation after close rejects with closed|session closed', async () => {
    const s = await smb.connect(options(srv));
    await s.listDirectory('media', '');  // one cached share, disconnected by close
    await s.close();
    await rejectsWith(s.listShares(), 'closed', 'session closed');
    await rejectsWith(s.listDirectory('media', ''), 'closed', 'session closed');
    await rejectsWith(s.stat('media', 'small.bin'), 'closed', 'session closed');
    await rejectsWith(s.openReader('media', 'small.bin'), 'closed', 'session closed');
    // the path rule still comes first
    await rejectsWith(s.stat('media', '..'), 'invalid', 'unsafe path');
  });

  test('an explicit domain and an absent one both sign in', async () => {
    for (const extra of [{}, { domain: '' }, { domain: 'WORKGROUP' }, { timeoutMs: 5000 }]) {
      const s = await smb.connect(options(srv, extra));
      await s.close();
    }
  });

  test('a wrong password is refused with auth and the server status as detail', async () => {
    await rejectsWith(smb.connect(options(srv, { password: 'wrong' })), 'auth',
      'Protocol error: STATUS_LOGON_FAILURE during SessionSetup');
    // an empty password converts fine and is refused by the server, not the binding
    await rejectsWith(smb.connect(options(srv, { password: '' })), 'auth');
  });

  test('a port nobody listens on is unreachable', async () => {
    const port = await new Promise((resolve) => {
      const s = net.createServer().listen(0, '127.0.0.1', () => {
        const p = s.address().port;
        s.close(() => resolve(p));
      });
    });
    await rejectsWith(smb.connect(options(srv, { address: `127.0.0.1:${port}` })), 'unreachable');
  });

  test('a server that never answers is unreachable after the clamped time-out', async () => {
    const sockets = new Set();
    const silent = net.createServer((c) => { sockets.add(c); c.on('error', () => {}); });
    await new Promise((r) => silent.listen(0, '127.0.0.1', r));
    try {
      const started = Date.now();
      // 0 behaves as 1000 ms: the call neither fails at once nor waits the 10 s default
      await rejectsWith(smb.connect(options(srv, { address: `127.0.0.1:${silent.address().port}`, timeoutMs: 0 })),
        'unreachable');
      const took = Date.now() - started;
      assert.ok(took >= 900, `gave up after ${took} ms`);
      assert.ok(took < 9000, `gave up after ${took} ms`);
    } finally {
      for (const c of sockets) c.destroy();
      silent.close();
    }
  });

  test('listShares reports name, disk flag and comment in the server order', async () => {
    const s = await smb.connect(options(srv));
    try {
      const shares = await s.listShares();
      const byName = Object.fromEntries(shares.map((x) => [x.name, x]));
      assert.deepEqual(byName.media, { name: 'media', disk: true, comment: 'Test media' });
      assert.deepEqual(byName.scratch, { name: 'scratch', disk: true, comment: '' });
      assert.equal(byName.private.disk, true);
      assert.equal(byName.IPC$.disk, false);
      for (const x of shares) assert.deepEqual(Object.keys(x), ['name', 'disk', 'comment']);
    } finally {
      await s.close();
    }
  });

  test('a share the user may not enter rejects with access; the session stays usable', async () => {
    const s = await smb.connect(options(srv));
    try {
      await rejectsWith(s.listDirectory(srv.shares.private, ''), 'access');
      await rejectsWith(s.stat(srv.shares.private, 'secret.txt'), 'access');
      assert.ok((await s.listDirectory('media', '')).length > 0);
    } finally {
      await s.close();
    }
  });

  test('a missing share is not-found and is not cached', async () => {
    const s = await smb.connect(options(srv));
    const dir = path.join(srv.dirs.scratch, 'late-share');
    const conf = fs.readFileSync(srv.conf, 'utf8');
    try {
      await rejectsWith(s.listDirectory('late', ''), 'not-found');
      fs.mkdirSync(dir);
      fs.writeFileSync(path.join(dir, 'x.txt'), 'x');
      fs.writeFileSync(srv.conf, `${conf}[late]\n  path = ${dir}\n  read only = yes\n`);
      reloadConfig(srv);
      // the session's own server process picks the new share up on its next tree connect
      let entries;
      for (let i = 0; i < 150 && !entries; i++) {
        try { entries = await s.listDirectory('late', ''); } catch (e) {
          assert.match(e.message, /^not-found\|/);
          await new Promise((r) => setTimeout(r, 100));
        }
      }
      assert.deepEqual(entries?.map((e) => e.name), ['x.txt']);
    } finally {
      fs.writeFileSync(srv.conf, conf);
      reloadConfig(srv);
      await s.close();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test('calls on one session complete in the order issued', async () => {
    const s = await smb.connect(options(srv));
    try {
      const done = [];
      const calls = [
        s.listDirectory('scratch', big).then((r) => done.push(`list ${r.length}`)),
        s.stat('media', 'small.bin').then(() => done.push('stat')),
        s.listShares().then(() => done.push('shares')),
        s.listDirectory('media', 'empty').then(() => done.push('empty')),
      ];
      await Promise.all(calls);
      assert.deepEqual(done, ['list 10000', 'stat', 'shares', 'empty']);
    } finally {
      await s.close();
    }
  });

  test('calls on two sessions overlap', async () => {
    const a = await smb.connect(options(srv));
    const b = await smb.connect(options(srv));
    try {
      await b.stat('media', 'small.bin');  // b's share is connected before the race
      const done = [];
      const slow = a.listDirectory('scratch', big).then(() => done.push('a list'));
      const quick = b.stat('media', 'small.bin').then(() => done.push('b stat'));
      await Promise.all([slow, quick]);
      assert.deepEqual(done, ['b stat', 'a list']);
    } finally {
      await a.close();
      await b.close();
    }
  });

  test('close waits for queued calls and cuts off the ones behind it', async () => {
    const s = await smb.connect(options(srv));
    const done = [];
    const list = s.listDirectory('scratch', big).then(() => done.push('list'));
    const stat = s.stat('media', 'small.bin').then(() => done.push('stat'));
    const close = s.close().then(() => done.push('close'));
    const late = s.stat('media', 'small.bin');
    await rejectsWith(late, 'closed', 'session closed');
    await Promise.all([list, stat, close]);
    assert.deepEqual(done, ['list', 'stat', 'close']);
  });

  test('argument types are checked synchronously on a live session', async () => {
    const s = await smb.connect(options(srv));
    try {
      throwsBinding(() => s.listDirectory(1, ''), 'StringExpected', /`Number 1`.*share/);
      throwsBinding(() => s.stat('media'), 'StringExpected', /`Undefined`.*path/);
      throwsBinding(() => s.openReader('media', {}), 'StringExpected', /path/);
      // values that break a limit reject instead
      await rejectsWith(s.listDirectory('media', 'a/../b'), 'invalid', 'unsafe path');
    } finally {
      await s.close();
    }
  });

  test('a crash in one call leaves the session and the runtime serving', async () => {
    const s = await smb.connect(options(srv));
    process.env.VANTREL_SMB_PANIC_TEST = '1';
    try {
      await rejectsWith(smb.panicForTest(), 'other', 'the SMB client stopped unexpectedly');
    } finally {
      delete process.env.VANTREL_SMB_PANIC_TEST;
    }
    assert.ok((await s.listShares()).length > 0);
    await s.close();
    await (await smb.connect(options(srv))).close();
  });
});

describe('sessions (guest-mapping server)', () => {
  let srv;
  before(async () => {
    srv = await startServer('guest');
  });
  after(async () => { await srv?.stop(); });

  test('an unknown user offered a guest session is refused with guest-refused', async () => {
    await rejectsWith(smb.connect(options(srv, { username: 'nosuchuser', password: 'x' })), 'guest-refused',
      'the server offered a guest session instead of signing in as nosuchuser. Check the username and ' +
      'password: a Samba server set to `map to guest = bad user` answers a wrong password this way. ' +
      'To sign in as guest, leave the username empty or use `Guest`');
  });

  test('a known user with a wrong password is still auth', async () => {
    await rejectsWith(smb.connect(options(srv, { password: 'wrong' })), 'auth');
  });
});

'use strict';
// DFS links through the addon: listing, stat and reading through a link to a share of the same
// server or through a namespace referred elsewhere as a whole, and the refusals.
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { smb, rejectsWith, startServer, options, fixturePath } = require('./helpers');

const { smallByte, mediumByte } = require(fixturePath);

describe('DFS', () => {
  let srv;
  let s;
  before(async () => {
    srv = await startServer('dfs');
    s = await smb.connect(options(srv));
  });
  after(async () => {
    await s?.close();
    await srv?.stop();
  });

  test('a link to a share of this server lists, stats and reads as that share', async () => {
    const names = (list) => list.map((e) => e.name).sort();
    assert.deepEqual(names(await s.listDirectory('dfs', 'samelink')), names(await s.listDirectory('media', '')));
    assert.deepEqual(names(await s.listDirectory('dfs', 'deeplink')), ['b']);

    const entry = await s.stat('dfs', 'samelink/small.bin');
    assert.equal(entry.name, 'small.bin');
    assert.equal(entry.size, 1000);
    assert.equal(entry.folder, false);

    const r = await s.openReader('dfs', 'samelink/medium.bin');
    try {
      assert.equal(r.size, 4 * 1024 * 1024);
      const parts = await Promise.all([r.readAt(0, 2 * 1024 * 1024), r.readAt(2 * 1024 * 1024, 2 * 1024 * 1024)]);
      const all = Buffer.concat(parts);
      assert.equal(all.length, r.size);
      for (let i = 0; i < all.length; i++) if (all[i] !== mediumByte(i)) assert.fail(`byte ${i}`);
    } finally {
      await r.close();
    }
    const small = await s.openReader('dfs', 'fallback/small.bin');  // its first target is missing
    const buf = await small.readAt(990, 100);
    assert.deepEqual([...buf], Array.from({ length: 10 }, (_, i) => smallByte(990 + i)));
    await small.close();
  });

  test('a share the server refers elsewhere as a whole reads as its target', async () => {
    const names = (list) => list.map((e) => e.name).sort();
    assert.deepEqual(names(await s.listDirectory('moved', '')), names(await s.listDirectory('media', '')));
    assert.equal((await s.stat('moved', 'small.bin')).size, 1000);
    const r = await s.openReader('moved', 'small.bin');
    try {
      assert.deepEqual([...await r.readAt(0, 4)], [0, 1, 2, 3].map(smallByte));
    } finally {
      await r.close();
    }
    await rejectsWith(s.stat('gone', 'small.bin'), 'unreachable',
      'DFS namespace \\\\127.0.0.1\\gone\\small.bin resolved to 1 target(s), none reachable');
    await rejectsWith(s.listDirectory('away', ''), 'other',
      "the DFS referral for \\\\127.0.0.1\\away points at 127.0.0.2, not 127.0.0.1, and signing in there isn't allowed");
  });

  test("closing the session cuts readers through a link as it cuts readers on the share", async () => {
    const cases = [
      { name: 'on the share', share: 'media', path: 'small.bin' },
      { name: 'through a link', share: 'dfs', path: 'samelink/small.bin' },
    ];
    const failures = [];
    for (const c of cases) {
      const own = await smb.connect(options(srv));
      const r = await own.openReader(c.share, c.path);
      assert.deepEqual([...await r.readAt(0, 4)], [0, 1, 2, 3].map(smallByte), c.name);
      await own.close();
      // the server no longer knows the tree the reader's handle was opened on
      await assert.rejects(r.readAt(0, 4), (e) => {
        failures.push({ name: c.name, message: e.message });
        return true;
      }, c.name);
      assert.equal(await r.close(), undefined, c.name);
    }
    for (const f of failures) assert.equal(f.message, failures[0].message, f.name);
    assert.match(failures[0].message, /^unreachable\|/);
  });

  test('a link to another host is refused without signing in there', async () => {
    const detail = (p) => `the DFS referral for \\\\127.0.0.1\\dfs\\${p} points at 127.0.0.2, not 127.0.0.1, ` +
      "and signing in there isn't allowed";
    await rejectsWith(s.listDirectory('dfs', 'elsewhere'), 'other', detail('elsewhere'));
    await rejectsWith(s.stat('dfs', 'elsewhere/small.bin'), 'other', detail('elsewhere\\small.bin'));
    await rejectsWith(s.openReader('dfs', 'elsewhere/small.bin'), 'other', detail('elsewhere\\small.bin'));
    await rejectsWith(s.stat('dfs', 'loop/x'), 'not-found',
      'DFS path \\\\127.0.0.1\\dfs\\loop\\x was still being referred elsewhere after 8 hops');
    // a link that names no target at all
    await rejectsWith(s.openReader('dfs', 'notargets/x'), 'other', 'DFS referral required for path: \\\\127.0.0.1\\dfs\\notargets\\x');
    // the session is still fine
    assert.equal((await s.stat('dfs', 'samelink/small.bin')).size, 1000);
  });
});

'use strict';
// listDirectory and stat against the fixture's media share: records, the path rule, failures.
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { smb, rejectsWith, startServer, options } = require('./helpers');

const ENTRY_KEYS = ['name', 'folder', 'size', 'modifiedMs', 'link', 'hidden'];

describe('listing and stat', () => {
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

  test('the media root lists every entry once, without . and ..', async () => {
    const entries = await s.listDirectory('media', '');
    const names = entries.map((e) => e.name).sort();
    assert.deepEqual(names, ['.hidden', 'empty', 'héllo wörld.txt', 'link-to-small', 'medium.bin', 'nested',
      'small.bin', 'Ünïcode dir'].sort());
    for (const e of entries) assert.deepEqual(Object.keys(e), ENTRY_KEYS);
    const by = Object.fromEntries(entries.map((e) => [e.name, e]));
    const mtime = Math.floor(fs.statSync(path.join(srv.dirs.media, 'small.bin')).mtimeMs);
    assert.deepEqual(by['small.bin'], { name: 'small.bin', folder: false, size: 1000, modifiedMs: mtime,
      link: false, hidden: false });
    assert.equal(by['medium.bin'].size, 4 * 1024 * 1024);
    assert.equal(by.nested.folder, true);
    assert.equal(by['.hidden'].hidden, true);
    assert.equal(by['Ünïcode dir'].folder, true);
  });

  test('nested, unicode and empty folders', async () => {
    assert.deepEqual((await s.listDirectory('media', 'nested/a/b')).map((e) => e.name), ['deep.txt']);
    assert.deepEqual((await s.listDirectory('media', 'Ünïcode dir')).map((e) => e.name), ['inside.txt']);
    assert.deepEqual(await s.listDirectory('media', 'empty'), []);
    // separators the rule lets through reach the server unchanged
    assert.deepEqual((await s.listDirectory('media', 'nested/./a//b')).map((e) => e.name), ['deep.txt']);
  });

  test('names that only look like dot entries are kept', async () => {
    const dir = path.join(srv.dirs.scratch, 'dots');
    fs.mkdirSync(dir);
    try {
      // (names ending in a dot are mangled by Samba itself, so none is among these)
      for (const n of ['.x', '..y', 'a..b']) fs.writeFileSync(path.join(dir, n), 'z');
      const names = (await s.listDirectory('scratch', 'dots')).map((e) => e.name).sort();
      assert.deepEqual(names, ['..y', '.x', 'a..b']);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test('a folder of 10,000 files comes back whole', async () => {
    const dir = path.join(srv.dirs.scratch, 'many');
    fs.mkdirSync(dir);
    try {
      for (let i = 0; i < 10000; i++) fs.writeFileSync(path.join(dir, `n${i}`), '');
      const entries = await s.listDirectory('scratch', 'many');
      assert.equal(entries.length, 10000);
      assert.equal(new Set(entries.map((e) => e.name)).size, 10000);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test('stat of a file, a folder, the root and a trailing slash', async () => {
    const mtime = Math.floor(fs.statSync(path.join(srv.dirs.media, 'nested/a/b/deep.txt')).mtimeMs);
    const file = await s.stat('media', 'nested/a/b/deep.txt');
    assert.deepEqual(file, { name: 'deep.txt', folder: false, size: 5, modifiedMs: mtime, link: false, hidden: false });
    assert.deepEqual(Object.keys(file), ENTRY_KEYS);
    const dir = await s.stat('media', 'nested/a');
    assert.equal(dir.name, 'a');
    assert.equal(dir.folder, true);
    const root = await s.stat('media', '');
    assert.equal(root.name, '');
    assert.equal(root.folder, true);
    const slash = await s.stat('media', 'nested/');
    assert.equal(slash.name, '');
    assert.equal(slash.folder, true);
    assert.equal((await s.stat('media', '.hidden')).hidden, true);
    assert.equal((await s.stat('media', 'héllo wörld.txt')).name, 'héllo wörld.txt');
  });

  test('missing items are not-found, a file is not-a-directory', async () => {
    await rejectsWith(s.listDirectory('media', 'nope'), 'not-found');
    await rejectsWith(s.listDirectory('media', 'nope/deeper'), 'not-found');
    await rejectsWith(s.stat('media', 'nope.txt'), 'not-found');
    await rejectsWith(s.listDirectory('media', 'small.bin'), 'not-a-directory');
    // and the session is still fine
    assert.equal((await s.stat('media', 'small.bin')).size, 1000);
  });

  test('the path rule rejects before anything is sent', async () => {
    const bad = ['..', 'a/..', '../a', 'a/../b', 'x'.repeat(4097), 'a\0b', 'é'.repeat(2049)];
    for (const p of bad) {
      await rejectsWith(s.listDirectory('media', p), 'invalid', 'unsafe path');
      await rejectsWith(s.stat('media', p), 'invalid', 'unsafe path');
      await rejectsWith(s.openReader('media', p), 'invalid', 'unsafe path');
    }
    // exactly 4096 bytes passes the rule; the server then finds nothing there
    const longest = `${'a/'.repeat(2047)}ab`;
    assert.equal(Buffer.byteLength(longest), 4096);
    await rejectsWith(s.stat('media', longest), 'not-found');
    // backslashes around two dots are not components here
    await assert.rejects(s.stat('media', 'a\\..\\b'), (e) => !e.message.startsWith('invalid|'));
  });
});

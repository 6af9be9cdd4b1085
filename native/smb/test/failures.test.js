'use strict';
// Failures of listDirectory and stat on every profile the server runs (plain, signed, sealed,
// SMB 2.0.2): the kind and the detail are those of the server's answer to the open, whatever the
// client sends with it.
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { smb, rejectsWith, startServer, options } = require('./helpers');

const CASES = [
  ['listDirectory', 'media', 'nope', 'not-found', 'STATUS_OBJECT_NAME_NOT_FOUND'],
  ['listDirectory', 'media', 'nope/deeper', 'not-found', 'STATUS_OBJECT_PATH_NOT_FOUND'],
  ['listDirectory', 'media', 'small.bin', 'not-a-directory', 'STATUS_NOT_A_DIRECTORY'],
  ['listDirectory', 'scratch', 'locked', 'access', 'STATUS_ACCESS_DENIED'],
  ['stat', 'media', 'nope.txt', 'not-found', 'STATUS_OBJECT_NAME_NOT_FOUND'],
  ['stat', 'media', 'nope/x', 'not-found', 'STATUS_OBJECT_PATH_NOT_FOUND'],
  ['stat', 'scratch', 'locked/in.txt', 'access', 'STATUS_ACCESS_DENIED'],
];

for (const profile of ['default', 'signing', 'encrypted', 'smb2']) {
  describe(`listing failures, ${profile}`, () => {
    let srv;
    let s;
    before(async () => {
      srv = await startServer(profile);
      // a folder the signed-in user may not enter
      const locked = path.join(srv.dirs.scratch, 'locked');
      fs.mkdirSync(locked);
      fs.writeFileSync(path.join(locked, 'in.txt'), 'x');
      fs.chmodSync(locked, 0o700);
      s = await smb.connect(options(srv));
    });
    after(async () => {
      await s?.close();
      await srv?.stop();
    });

    test('each failure has the open\'s kind and detail, and the session goes on', async () => {
      for (const [method, share, p, kind, status] of CASES) {
        await rejectsWith(s[method](share, p), kind, `Protocol error: ${status} during Create`);
      }
      assert.equal((await s.stat('media', 'small.bin')).size, 1000);
      assert.deepEqual((await s.listDirectory('media', 'nested/a/b')).map((e) => e.name), ['deep.txt']);
    });
  });
}

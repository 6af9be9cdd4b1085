'use strict';
// A file rewritten on the server (by another client, smbclient) while a reader streams it: the
// reader's lease is broken, and from then on every byte it reads is the file as it is now, never
// what it had fetched ahead of the host before the break.
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { smb, startServer, options, toolEnv } = require('./helpers');

const KiB = 1024;
const MiB = 1024 * KiB;
const SIZE = 16 * MiB;
const STEP = 256 * KiB;

// The file's bytes in its `generation`th version: every 4 KiB differs from the others' there.
function content(generation) {
  const b = Buffer.allocUnsafe(SIZE);
  for (let i = 0; i < SIZE; i++) b[i] = (i * 7 + (i >> 12) + generation * 101) & 0xff;
  return b;
}

function run(cmd, args, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { out += d; });
    child.on('error', reject);
    child.on('close', (status) => resolve({ status, out }));
  });
}

describe('a file rewritten under a streaming reader', () => {
  let srv;
  let dir;
  let auth;
  const versions = [content(0), content(1)];
  before(async () => {
    srv = await startServer('default');
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-lease-'));
    auth = path.join(dir, 'auth');
    fs.writeFileSync(auth, `username = ${srv.user.name}\npassword = ${srv.user.password}\n`, { mode: 0o600 });
    fs.writeFileSync(path.join(dir, 'new.bin'), versions[1]);
  });
  after(async () => {
    await srv?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  for (const inFlight of [1, 4]) {
    test(`${inFlight} read(s) in flight: after the rewrite every byte read is the new content`, async () => {
      const name = `rewritten-${inFlight}.bin`;
      // written here as another user: the share's own user may still rewrite it
      fs.writeFileSync(path.join(srv.dirs.scratch, name), versions[0]);
      fs.chmodSync(path.join(srv.dirs.scratch, name), 0o666);
      const s = await smb.connect(options(srv));
      const r = await s.openReader('scratch', name);
      try {
        // stream the first quarter in order, so that the read-ahead runs ahead of the host
        let next = 0;
        const stream = (until, check) => Promise.all(Array.from({ length: inFlight }, async () => {
          while (next < until) {
            const at = next;
            next += STEP;
            check(at, await r.readAt(at, STEP));
          }
        }));
        await stream(SIZE / 4, (at, b) => assert.ok(b.equals(versions[0].subarray(at, at + STEP)), `old bytes at ${at}`));
        // another client rewrites the file in place, which breaks the reader's lease
        const put = await run('smbclient', [`//127.0.0.1/${srv.shares.scratch}`, '-p', String(srv.port),
          '--authentication-file', auth, '-c', `put ${path.join(dir, 'new.bin')} ${name}`], toolEnv());
        assert.equal(put.status, 0, put.out);
        // Samba lets the put go on without waiting for the reader's answer to the break (it waits
        // only for breaks of write caching): the break is on its way while the put writes. A call
        // on the reader's session, answered after it, makes sure it has arrived.
        await s.stat('scratch', name);
        let stale = 0;
        let read = 0;
        await stream(SIZE, (at, b) => {
          read += b.length;
          const want = versions[1].subarray(at, at + STEP);
          assert.equal(b.length, want.length, `a whole range at ${at}`);
          for (let i = 0; i < b.length; i++) if (b[i] !== want[i]) stale++;
        });
        assert.equal(stale, 0, `${stale} of ${read} bytes read after the rewrite are not the new content`);
      } finally {
        await r.close();
        await s.close();
      }
    });
  }
});

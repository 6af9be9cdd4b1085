'use strict';
// Runs the client library's benchmark program and smbclient against one private Samba server per
// profile and prints both figures with their ratio.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');

const samba = require(path.join(process.env.VANTREL_SOURCE_DIR, 'test/fixtures/samba'));
const program = path.join(process.env.VANTREL_BUILD_DIR, 'native/smb/client/smb_client_bench');
const GiB = 1024 * 1024 * 1024;
const RUNS = 3;
const ENTRIES = 10000;

function writeBigFile(file) {
  const block = Buffer.alloc(16 * 1024 * 1024);
  for (let i = 0; i < block.length; i++) block[i] = (i * 7 + 3) & 0xff;
  const fd = fs.openSync(file, 'w');
  for (let off = 0; off < GiB; off += block.length) fs.writeSync(fd, block);
  fs.closeSync(fd);
  // read it once so both clients are served from the page cache
  const rd = fs.openSync(file, 'r');
  while (fs.readSync(rd, block) > 0);
  fs.closeSync(rd);
}

// Credentials go through a private file (smbclient) or the environment (ours), not argv.
function withAuthFile(srv, fn) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'smb-client-bench-'));
  const auth = path.join(dir, 'auth');
  fs.writeFileSync(auth, `username = ${srv.user.name}\npassword = ${srv.user.password}\n`, { mode: 0o600 });
  try {
    return fn(auth);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

function smbclient(srv, auth, command, extra = []) {
  const t = process.hrtime.bigint();
  const r = spawnSync('smbclient', [`//127.0.0.1/${srv.shares.scratch}`, '-p', String(srv.port),
    '--authentication-file', auth, ...extra, '-c', command], { encoding: 'utf8', maxBuffer: 64 * 1024 * 1024 });
  const secs = Number(process.hrtime.bigint() - t) / 1e9;
  if (r.status !== 0) throw new Error(`smbclient ${command}: ${(r.stderr || r.stdout).trim()}`);
  return secs;
}

function ours(srv, args) {
  const r = spawnSync(program, ['--address', srv.address, '--user', srv.user.name, '--share', srv.shares.scratch,
    '--runs', String(RUNS), ...args], { encoding: 'utf8', env: { ...process.env, SMB_BENCH_PASSWORD: srv.user.password } });
  if (r.status !== 0) throw new Error(`smb_client_bench: ${r.stderr.trim()}`);
  return r.stdout.trim();
}

// One line for the summary that bench/run prints at its end.
const summary = (what, mine, theirs, ratio) =>
  console.log(['SUMMARY', what, mine, theirs, ratio.toFixed(2)].join('\t'));

async function readProfile(profile, target) {
  const srv = await samba.start(profile);
  const file = path.join(srv.dirs.scratch, 'big.bin');
  try {
    writeBigFile(file);
    const theirs = withAuthFile(srv, (auth) => {
      let best = Infinity;
      for (let i = 0; i < RUNS; i++) best = Math.min(best, smbclient(srv, auth, 'get big.bin /dev/null'));
      return GiB / 1e6 / best;
    });
    const mine = parseFloat(ours(srv, ['--file', 'big.bin']));
    const ratio = mine / theirs;
    console.log(`read 1 GiB, ${profile.padEnd(8)} client ${mine.toFixed(0).padStart(6)} MB/s   smbclient ${theirs.toFixed(0).padStart(6)} MB/s` +
      `   ratio ${ratio.toFixed(2)} (target >= ${target}: ${ratio >= target ? 'met' : 'NOT MET'})`);
    summary(`smb-client read 1 GiB, ${profile}`, `${mine.toFixed(0)} MB/s`, `${theirs.toFixed(0)} MB/s (smbclient)`, ratio);
  } finally {
    fs.rmSync(file, { force: true });
    await srv.stop();
  }
}

// Sealed streaming on a server that desires encryption: smbclient -e, our client sealed (AES-128-GCM
// is the server's first choice) and our client offering no cipher, so the same server answers
// in the clear. Each figure is a fresh process reading the file once; the first process of each
// is the main figure, the best of RUNS beside it.
async function sealedRead() {
  const srv = await samba.start('encrypt-desired');
  const file = path.join(srv.dirs.scratch, 'big.bin');
  try {
    writeBigFile(file);
    const fresh = (fn) => {
      const all = [];
      for (let i = 0; i < RUNS; i++) all.push(fn());
      return { first: all[0], best: Math.max(...all) };
    };
    const theirs = withAuthFile(srv, (auth) => fresh(() => GiB / 1e6 / smbclient(srv, auth, 'get big.bin /dev/null', ['--client-protection=encrypt'])));
    let cipher = '';
    const sealed = fresh(() => {
      const out = ours(srv, ['--file', 'big.bin', '--runs', '1']);
      cipher = (out.match(/sealed (\S+)/) || [])[1] || 'NOT SEALED';
      return parseFloat(out);
    });
    const clear = fresh(() => {
      const out = ours(srv, ['--file', 'big.bin', '--runs', '1', '--ciphers', 'none']);
      if (/sealed/.test(out)) throw new Error('the read offering no cipher was sealed');
      return parseFloat(out);
    });
    const fig = (f) => `${f.first.toFixed(0).padStart(6)} MB/s (best ${f.best.toFixed(0)})`;
    const vsThem = sealed.first / theirs.first;
    const vsClear = sealed.first / clear.first;
    console.log(`read 1 GiB, sealed ${cipher}  client ${fig(sealed)}   smbclient -e ${fig(theirs)}` +
      `   ratio ${vsThem.toFixed(2)} (target >= 1.5: ${vsThem >= 1.5 ? 'met' : 'NOT MET'})`);
    console.log(`read 1 GiB, sealed vs clear   client ${fig(sealed)}   same client unsealed ${fig(clear)}` +
      `   ratio ${vsClear.toFixed(2)} (target >= 0.6: ${vsClear >= 0.6 ? 'met' : 'NOT MET'})`);
  } finally {
    fs.rmSync(file, { force: true });
    await srv.stop();
  }
}

async function listing() {
  const srv = await samba.start('default');
  const dir = path.join(srv.dirs.scratch, 'many');
  try {
    fs.mkdirSync(dir);
    for (let i = 0; i < ENTRIES; i++) fs.writeFileSync(path.join(dir, `entry-${i}.txt`), String(i));
    const theirs = withAuthFile(srv, (auth) => {
      let best = Infinity;
      for (let i = 0; i < RUNS; i++) best = Math.min(best, smbclient(srv, auth, 'ls many/*'));
      return best * 1000;
    });
    const out = ours(srv, ['--list', 'many']);
    const mine = parseFloat(out);
    const ratio = mine / theirs;
    console.log(`list ${ENTRIES} entries   client ${mine.toFixed(1).padStart(7)} ms   smbclient ${theirs.toFixed(1).padStart(7)} ms` +
      `   ratio ${ratio.toFixed(2)} (target <= 0.5: ${ratio <= 0.5 ? 'met' : 'NOT MET'})   [${out}]`);
    summary(`smb-client list ${ENTRIES} entries`, `${mine.toFixed(1)} ms`, `${theirs.toFixed(1)} ms (smbclient)`, ratio);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
    await srv.stop();
  }
}

(async () => {
  console.log(`best of ${RUNS}, connect and sign-in included on both sides; loopback, ${os.cpus().length} cores`);
  await readProfile('default', 2);
  await readProfile('signing', 1.5);
  await sealedRead();
  await listing();
  console.log(`load average at end: ${os.loadavg().map((x) => x.toFixed(2)).join(' ')}`);
})().catch((e) => {
  console.error(`smb-client bench: ${e.stack || e.message}`);
  process.exit(1);
});

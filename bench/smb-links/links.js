'use strict';
// Streams one file through the relay fixture on each link model, every run a fresh node process
// (how a player opens a track), beside `smbclient get` through the same relay in the same round.
// The relay runs as a process of its own, so neither its event loop nor ours slows the other.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { execFile, spawn } = require('node:child_process');

const source = process.env.VANTREL_SOURCE_DIR;
const smb = require(path.join(source, 'native/smb'));

const KiB = 1024;
const MiB = 1024 * 1024;
const MB = 1e6;
const FILE = 'links.bin';

// one-way delay, bandwidth cap each way, jitter (random extra delay of up to this much per chunk)
const LINKS = {
  lan: { name: 'gigabit LAN', latencyMs: 0.25, rate: 110 * MB, jitterMs: 0.025 },
  wifi: { name: 'Wi-Fi', latencyMs: 3, rate: 40 * MB, jitterMs: 0.3 },
  vpn: { name: 'VPN', latencyMs: 20, rate: 12 * MB, jitterMs: 2 },
  loopback: { name: 'loopback, no relay' },
};

const PATTERNS = [
  { key: 'k256x1', label: '256 KiB x 1', chunk: 256 * KiB, inFlight: 1 },
  { key: 'm1x1', label: '1 MiB x 1', chunk: MiB, inFlight: 1 },
  { key: 'k256x4', label: '256 KiB x 4', chunk: 256 * KiB, inFlight: 4 },
];

const SEEK_READ = 256 * KiB;
const SEEK_RUNS = 5;
const STREAM_BEFORE_SEEK = 48;  // reads in order before each seek: read-ahead at its steady state
const IDLE_MS = 300;            // quiet link before a fresh read and after each seek

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const secondsSince = (t) => Number(process.hrtime.bigint() - t) / 1e9;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function options() {
  const args = process.argv.slice(2);
  const opt = { sizeMiB: 256, rounds: 3, links: Object.keys(LINKS) };
  for (let i = 0; i < args.length; i += 2) {
    const [k, v] = [args[i], args[i + 1]];
    if (k === '--size') opt.sizeMiB = Number(v);
    else if (k === '--rounds') opt.rounds = Number(v);
    else if (k === '--links') opt.links = v.split(',');
    else throw new Error(`unknown option ${k}`);
  }
  if (!(opt.sizeMiB >= 16) || !(opt.rounds >= 1) || opt.links.some((l) => !LINKS[l])) {
    throw new Error('usage: run [build] [--size MIB (>= 16)] [--rounds N] [--links lan,wifi,vpn,loopback]');
  }
  return opt;
}

// ---- children: one fresh process each ----

async function openChild() {
  const [address, username, share] = process.argv.slice(3, 6);
  const s = await smb.connect({ address, username, password: process.env.SMB_BENCH_PASSWORD });
  const r = await s.openReader(share, FILE);
  return { s, r };
}

// The whole file with `inFlight` reads of `chunk` bytes, each started as another resolves:
// MB/s from the open reader to the last byte.
async function streamChild(chunk, inFlight) {
  const { s, r } = await openChild();
  const t = process.hrtime.bigint();
  let next = 0;
  let total = 0;
  const worker = async () => {
    while (next < r.size) {
      const at = next;
      next += chunk;
      const got = (await r.readAt(at, chunk)).length;  // awaited before the sum: workers interleave
      total += got;
    }
  };
  await Promise.all(Array.from({ length: inFlight }, worker));
  const secs = secondsSince(t);
  if (total !== r.size) throw new Error(`read ${total} of ${r.size} bytes`);
  await r.close();
  await s.close();
  return { mbs: r.size / MB / secs };
}

// Fresh reads (a quiet link, nothing in flight) and first reads after a seek mid-stream (issued as
// soon as the last read of an in-order stream resolved), in milliseconds.
async function seekChild() {
  const { s, r } = await openChild();
  const span = r.size - SEEK_READ;
  const at = (f) => Math.floor((span * f) / SEEK_READ) * SEEK_READ;
  const timedRead = async (offset) => {
    const t = process.hrtime.bigint();
    const b = await r.readAt(offset, SEEK_READ);
    if (b.length !== SEEK_READ) throw new Error('short read');
    return secondsSince(t) * 1000;
  };
  const fresh = [];
  const seek = [];
  await r.readAt(0, SEEK_READ);  // the first read of a connection also pays for its start
  for (let i = 0; i < SEEK_RUNS; i++) {
    await sleep(IDLE_MS);
    fresh.push(await timedRead(at((i + 0.5) / SEEK_RUNS)));
  }
  for (let i = 0; i < SEEK_RUNS; i++) {
    await sleep(IDLE_MS);
    let off = at(i / (2 * SEEK_RUNS));
    for (let k = 0; k < STREAM_BEFORE_SEEK && off + SEEK_READ <= r.size; k++, off += SEEK_READ) {
      await r.readAt(off, SEEK_READ);
    }
    seek.push(await timedRead(at(0.5 + i / (2 * SEEK_RUNS))));
  }
  await r.close();
  await s.close();
  return { fresh: median(fresh), seek: median(seek) };
}

// ---- the parent ----

// Children run asynchronously: the parent keeps serving nothing itself, but its timers must run.
function run(file, args, env) {
  return new Promise((resolve) => {
    const t = process.hrtime.bigint();
    execFile(file, args, { encoding: 'utf8', env, maxBuffer: 16 * MiB }, (error, stdout, stderr) =>
      resolve({ ok: !error, secs: secondsSince(t), stdout, stderr }));
  });
}

async function child(mode, address, srv, extra = []) {
  const r = await run(process.execPath, [__filename, mode, address, srv.user.name, srv.shares.scratch, ...extra],
    { ...process.env, SMB_BENCH_PASSWORD: srv.user.password });
  if (!r.ok) throw new Error(`${mode} ${extra.join(' ')} failed: ${r.stderr.trim()}`);
  return JSON.parse(r.stdout);
}

// smbclient's transfer time: a `get` of the file less a run that only starts, signs in and connects
// the share (the same as our children leave out), both through the same address.
async function smbclientGet(srv, port, auth, size) {
  const share = `//127.0.0.1/${srv.shares.scratch}`;
  const env = require(path.join(source, 'test/fixtures/samba')).toolEnv();
  const base = ['-p', String(port), '--authentication-file', auth];
  const empty = await run('smbclient', [share, ...base, '-c', ''], env);
  const get = await run('smbclient', [share, ...base, '-c', `get ${FILE} /dev/null`], env);
  if (!empty.ok || !get.ok) throw new Error(`smbclient failed: ${(get.stderr || get.stdout).trim()}`);
  return { mbs: size / MB / Math.max(1e-3, get.secs - empty.secs) };
}

// The relay in a process of its own; resolves with its port and a stop function.
function startRelay(srv, link) {
  const cli = path.join(source, 'test/fixtures/relay/cli.js');
  const p = spawn(process.execPath, [cli, `${srv.host}:${srv.port}`, String(link.latencyMs), String(link.rate),
    String(link.jitterMs)], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: p.stdout });
  return new Promise((resolve, reject) => {
    p.once('error', reject);
    p.once('exit', (code) => reject(new Error(`relay exited with ${code}`)));
    lines.once('line', (line) => {
      const info = JSON.parse(line);
      resolve({
        port: info.port,
        address: info.address,
        stop: () => new Promise((done) => {
          p.removeAllListeners('exit');
          p.once('exit', done);
          p.stdin.end();
        }),
      });
    });
  });
}

function writeFile(file, size) {
  const block = Buffer.allocUnsafe(16 * MiB);
  for (let i = 0; i < block.length; i++) block[i] = (i * 131 + 7) & 0xff;
  const fd = fs.openSync(file, 'w');
  try {
    for (let off = 0; off < size; off += block.length) fs.writeSync(fd, block, 0, Math.min(block.length, size - off), off);
  } finally {
    fs.closeSync(fd);
  }
  // read back, so the page cache serves every run alike
  const rd = fs.openSync(file, 'r');
  try {
    while (fs.readSync(rd, block) > 0);
  } finally {
    fs.closeSync(rd);
  }
}

const load = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');

async function main() {
  const opt = options();
  const samba = require(path.join(source, 'test/fixtures/samba'));
  const size = opt.sizeMiB * MiB;
  const srv = await samba.start('default');
  const authDir = fs.mkdtempSync(path.join(os.tmpdir(), 'smb-links-'));
  const auth = path.join(authDir, 'auth');
  fs.writeFileSync(auth, `username = ${srv.user.name}\npassword = ${srv.user.password}\n`, { mode: 0o600 });
  const results = {};
  const loadStart = load();
  try {
    writeFile(path.join(srv.dirs.scratch, FILE), size);
    for (const key of opt.links) {
      const link = LINKS[key];
      const relay = link.rate ? await startRelay(srv, link) : null;
      const address = relay ? relay.address : srv.address;
      const port = relay ? relay.port : srv.port;
      const runs = { smbclient: [] };
      for (const p of PATTERNS) runs[p.key] = [];
      try {
        // ours and smbclient take turns in each round, so a busy spell slows them alike
        for (let i = 0; i < opt.rounds; i++) {
          for (const p of PATTERNS) {
            runs[p.key].push((await child('--stream', address, srv, [String(p.chunk), String(p.inFlight)])).mbs);
          }
          runs.smbclient.push((await smbclientGet(srv, port, auth, size)).mbs);
        }
        runs.seek = await child('--seek', address, srv);
      } finally {
        await relay?.stop();
      }
      results[key] = runs;
      const cells = [...PATTERNS.map((p) => p.key), 'smbclient'].map((k) => `${k} ${median(runs[k]).toFixed(1)} ` +
        `(${runs[k].map((x) => x.toFixed(1)).join(', ')})`);
      console.log(`${link.name}: ${cells.join('; ')}; fresh read ${runs.seek.fresh.toFixed(1)} ms, ` +
        `after a seek ${runs.seek.seek.toFixed(1)} ms; load ${load()}`);
    }
  } finally {
    fs.rmSync(authDir, { recursive: true, force: true });
    await srv.stop();
  }

  // the table: MB/s (10^6 bytes), medians of the rounds, and each as a share of the link's cap
  console.log();
  console.log(`smb-links: ${opt.sizeMiB} MiB file, fresh processes, medians of ${opt.rounds} rounds; ` +
    `first read after a seek and a fresh read of ${SEEK_READ / KiB} KiB: medians of ${SEEK_RUNS}`);
  const head = ['link', ...PATTERNS.map((p) => `ours, ${p.label}`), 'smbclient', 'fresh read', 'read after a seek'];
  const rows = [head];
  for (const key of opt.links) {
    const link = LINKS[key];
    const r = results[key];
    const mbs = (k) => {
      const x = median(r[k]);
      return link.rate ? `${x.toFixed(1)} (${((x * MB * 100) / link.rate).toFixed(0)}%)` : x.toFixed(0);
    };
    const title = link.rate ? `${link.name}, ${link.latencyMs} ms each way, ${link.rate / MB} MB/s` : link.name;
    rows.push([title, ...PATTERNS.map((p) => mbs(p.key)), mbs('smbclient'), `${r.seek.fresh.toFixed(1)} ms`,
      `${r.seek.seek.toFixed(1)} ms (${(r.seek.seek / r.seek.fresh).toFixed(2)}x)`]);
  }
  const w = head.map((_, i) => Math.max(...rows.map((row) => row[i].length)));
  for (const row of rows) console.log(row.map((c, i) => c.padEnd(w[i])).join('  '));
  console.log(`load average at start: ${loadStart}; at end: ${load()}`);

  const met = (ok) => (ok ? 'met' : 'NOT MET');
  for (const key of opt.links) {
    const link = LINKS[key];
    const r = results[key];
    const ours = median(r.k256x1);
    const theirs = median(r.smbclient);
    const checks = [];
    if (link.rate) {
      checks.push(`256 KiB x 1 not below smbclient ${met(ours >= theirs)}`);
      if (key !== 'lan') checks.push(`>= 95% of the cap ${met(ours * MB >= 0.95 * link.rate)}`);
      checks.push(`seek <= 1.2x fresh ${met(r.seek.seek <= 1.2 * r.seek.fresh)}`);
    } else {
      checks.push(`256 KiB x 1 >= 0.9x smbclient ${met(ours >= 0.9 * theirs)}`);
    }
    console.log(`targets, ${link.name}: ${checks.join(', ')}`);
    console.log(['SUMMARY', `smb-links ${key} readAt 256 KiB x 1`, `${ours.toFixed(1)} MB/s`,
      `${theirs.toFixed(1)} MB/s (smbclient)`, (ours / theirs).toFixed(2)].join('\t'));
    if (link.rate) {
      console.log(['SUMMARY', `smb-links ${key} first read after a seek`, `${r.seek.seek.toFixed(1)} ms`,
        `${r.seek.fresh.toFixed(1)} ms (fresh read)`, (r.seek.seek / r.seek.fresh).toFixed(2)].join('\t'));
    }
  }
}

const mode = process.argv[2];
const work = mode === '--stream' ? () => streamChild(Number(process.argv[6]), Number(process.argv[7]))
  : mode === '--seek' ? seekChild
    : null;
if (work) {
  work().then((out) => process.stdout.write(`${JSON.stringify(out)}\n`), (e) => {
    process.stderr.write(`${e.stack || e.message}\n`);
    process.exit(1);
  });
} else {
  main().catch((e) => {
    console.error(`smb-links bench: ${e.stack || e.message}`);
    process.exit(1);
  });
}

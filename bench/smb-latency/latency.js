'use strict';
// Each browsing call of the addon through the relay fixture at 10 ms each way, in milliseconds and
// round trips. The main figures are a fresh node process's first calls, as a player's first browse
// after start; the warm figures (median of repeated calls in one process) stand beside them, and
// smbclient through the same relay beside both. A 10,000-entry folder is listed on plain loopback.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFile } = require('node:child_process');

const source = process.env.VANTREL_SOURCE_DIR;
const smb = require(path.join(source, 'native/smb'));
const samba = require(path.join(source, 'test/fixtures/samba'));
const relayFixture = require(path.join(source, 'test/fixtures/relay'));

const ONE_WAY_MS = 10;
const RTT = 2 * ONE_WAY_MS;
const FRESH_RUNS = 5;
const WARM_RUNS = 9;
const BIG = 10000;
const SMALL_FOLDER = 'five';
const SMALL_FILE = `${SMALL_FOLDER}/track-1.flac`;
const BIG_FOLDER = 'ten-thousand';

const now = () => process.hrtime.bigint();
const ms = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
// other work on the machine only ever adds time, so round trips are counted from the best run
const best = (xs) => Math.min(...xs);

async function timed(fn) {
  const t = now();
  const value = await fn();
  return { ms: ms(t), value };
}

// One user's first browse: every call once, in the order a file browser makes them.
async function browse(options, share) {
  const out = {};
  const c = await timed(() => smb.connect(options));
  const s = c.value;
  out.connect = c.ms;
  out.listShares1 = (await timed(() => s.listShares())).ms;
  out.listShares2 = (await timed(() => s.listShares())).ms;
  out.firstOnShare = (await timed(() => s.stat(share, ''))).ms;
  const l = await timed(() => s.listDirectory(share, SMALL_FOLDER));
  if (l.value.length !== 5) throw new Error(`listed ${l.value.length} entries of ${SMALL_FOLDER}, not 5`);
  out.listDirectory = l.ms;
  out.stat = (await timed(() => s.stat(share, SMALL_FILE))).ms;
  const o = await timed(() => s.openReader(share, SMALL_FILE));
  out.openReader = o.ms;
  const r = await timed(() => o.value.readAt(0, 65536));
  if (r.value.length !== 65536) throw new Error('short 64 KiB read');
  out.readAt = r.ms;
  await o.value.close();
  await s.close();
  return out;
}

// A fresh process's first listing of the big folder, on loopback.
async function bigListing(options, share) {
  const s = await smb.connect(options);
  await s.stat(share, '');
  const l = await timed(() => s.listDirectory(share, BIG_FOLDER));
  if (l.value.length !== BIG) throw new Error(`listed ${l.value.length} of ${BIG} entries`);
  await s.close();
  return { big: l.ms };
}

// Children run asynchronously: the relay lives in this process and must keep forwarding.
function spawn(file, args, env) {
  return new Promise((resolve) => {
    execFile(file, args, { encoding: 'utf8', env, maxBuffer: 64 * 1024 * 1024 }, (error, stdout, stderr) =>
      resolve({ status: error ? (error.code ?? 1) : 0, stdout, stderr }));
  });
}

async function fresh(mode, address, srv) {
  const r = await spawn(process.execPath, [__filename, mode, address, srv.user.name, srv.shares.scratch],
    { ...process.env, SMB_BENCH_PASSWORD: srv.user.password });
  if (r.status !== 0) throw new Error(`fresh process failed: ${r.stderr}`);
  return JSON.parse(r.stdout);
}

// Repeated calls in this process, through `relay`: the best time of each, and the exchanges the
// relay counted for it (round trips whatever the machine's load).
async function warm(options, share, relay) {
  const runs = {};
  const exchanges = {};
  const measure = async (k, fn) => {
    const e = relay.exchanges;
    const r = await timed(fn);
    (runs[k] ??= []).push(r.ms);
    exchanges[k] = relay.exchanges - e;
    return r.value;
  };
  for (let i = 0; i < WARM_RUNS; i++) await (await measure('connect', () => smb.connect(options))).close();
  const s = await smb.connect(options);
  await measure('listShares1', () => s.listShares());
  await s.stat(share, '');
  for (let i = 0; i < WARM_RUNS; i++) {
    await measure('listShares2', () => s.listShares());
    await measure('listDirectory', () => s.listDirectory(share, SMALL_FOLDER));
    await measure('stat', () => s.stat(share, SMALL_FILE));
    const o = await measure('openReader', () => s.openReader(share, SMALL_FILE));
    await measure('readAt', () => o.readAt(0, 65536));
    await o.close();
  }
  await s.close();
  const out = {};
  for (const [k, v] of Object.entries(runs)) out[k] = { ms: best(v), exchanges: exchanges[k] };
  return out;
}

// smbclient's time for a run, best of three; figures below subtract a run that only starts, signs in
// and connects the share (IPC$ for -L).
async function smbclient(srv, port, auth, args) {
  let best = Infinity;
  for (let i = 0; i < 3; i++) {
    const t = now();
    const r = await spawn('smbclient', [...args, '-p', String(port), '--authentication-file', auth], samba.toolEnv());
    const took = ms(t);
    if (r.status !== 0) throw new Error(`smbclient ${args.join(' ')} failed: ${(r.stderr || r.stdout).trim()}`);
    best = Math.min(best, took);
  }
  return best;
}

async function peerFigures(srv, port, auth) {
  const share = `//127.0.0.1/${srv.shares.scratch}`;
  const base = await smbclient(srv, port, auth, [share, '-c', '']);
  const ls = (n) => smbclient(srv, port, auth, [share, '-c', Array(n).fill(`ls ${SMALL_FOLDER}/*`).join('; ')]);
  const once = await ls(1);
  const thrice = await ls(3);
  return {
    base,
    shares: (await smbclient(srv, port, auth, ['-L', '127.0.0.1'])) -
      (await smbclient(srv, port, auth, ['//127.0.0.1/IPC$', '-c', ''])),
    ls: once - base,
    lsEach: (thrice - once) / 2,
  };
}

function makeFolders(dir) {
  fs.mkdirSync(path.join(dir, SMALL_FOLDER));
  for (let i = 1; i <= 5; i++) fs.writeFileSync(path.join(dir, SMALL_FOLDER, `track-${i}.flac`), Buffer.alloc(128 * 1024, i));
  fs.mkdirSync(path.join(dir, BIG_FOLDER));
  for (let i = 0; i < BIG; i++) fs.writeFileSync(path.join(dir, BIG_FOLDER, `song ${String(i).padStart(5, '0')}.mp3`), '');
}

async function main() {
  const srv = await samba.start('default');
  const relay = await relayFixture.start({ host: srv.host, port: srv.port }, { latencyMs: ONE_WAY_MS });
  const authDir = fs.mkdtempSync(path.join(os.tmpdir(), 'smb-latency-'));
  const auth = path.join(authDir, 'auth');
  // credentials from a private file, not the command line
  fs.writeFileSync(auth, `username = ${srv.user.name}\npassword = ${srv.user.password}\n`, { mode: 0o600 });
  try {
    makeFolders(srv.dirs.scratch);
    const share = srv.shares.scratch;
    const options = { address: relay.address, username: srv.user.name, password: srv.user.password };
    const runs = [];
    for (let i = 0; i < FRESH_RUNS; i++) runs.push(await fresh('--fresh', relay.address, srv));
    const first = {};
    for (const k of Object.keys(runs[0])) first[k] = best(runs.map((r) => r[k]));
    const hot = await warm(options, share, relay);
    const peer = await peerFigures(srv, relay.port, auth);

    const rt = (x) => x / RTT;
    const cell = (x) => (x === undefined ? '—' : `${x.toFixed(0)} ms = ${rt(x).toFixed(2)} rt`);
    const rows = [
      ['connect', 'connect', 'connect', undefined],
      ['listShares, first of the session', 'listShares1', 'listShares1', ['-L, beyond sign-in and IPC$', peer.shares]],
      ['listShares, second of the session', 'listShares2', 'listShares2', undefined],
      ['first call on a share (stat "")', 'firstOnShare', undefined, undefined],
      [`listDirectory, 5 entries`, 'listDirectory', 'listDirectory', ['ls, first', peer.ls]],
      ['stat', 'stat', 'stat', ['ls, each further', peer.lsEach]],
      ['openReader', 'openReader', 'openReader', undefined],
      ['readAt 64 KiB', 'readAt', 'readAt', undefined],
    ];
    console.log(`smb-latency: through the relay at ${ONE_WAY_MS} ms each way (round trip, rt, = ${RTT} ms); ` +
      `fresh process: best of ${FRESH_RUNS}; warm: best of ${WARM_RUNS} in one process`);
    const w = [36, 22, 30, 40];
    console.log(['call', 'fresh process', 'warm', 'smbclient, same relay'].map((h, i) => h.padEnd(w[i])).join(' '));
    for (const [name, f, h, p] of rows) {
      const warmCell = h ? `${cell(hot[h].ms)} (${hot[h].exchanges} x)` : '—';
      console.log([name, cell(first[f]), warmCell, p ? `${p[0]}: ${cell(p[1])}` : '—']
        .map((c, i) => c.padEnd(w[i])).join(' '));
    }
    console.log(`x: exchanges the relay counted (the client spoke after an answer); smbclient start, sign-in ` +
      `and tree connect (subtracted above): ${cell(peer.base)}`);

    // the big folder on plain loopback
    const bigRuns = [];
    for (let i = 0; i < 3; i++) bigRuns.push((await fresh('--fresh-big', srv.address, srv)).big);
    const s = await smb.connect({ address: srv.address, username: srv.user.name, password: srv.user.password });
    await s.stat(share, '');
    const bigWarm = [];
    for (let i = 0; i < 5; i++) bigWarm.push((await timed(() => s.listDirectory(share, BIG_FOLDER))).ms);
    await s.close();
    const lsBig = (await smbclient(srv, srv.port, auth, [`//127.0.0.1/${share}`, '-c', `ls ${BIG_FOLDER}/*`])) -
      (await smbclient(srv, srv.port, auth, [`//127.0.0.1/${share}`, '-c', '']));
    console.log(`listDirectory of ${BIG} entries on loopback: fresh process ${median(bigRuns).toFixed(1)} ms ` +
      `(median; runs: ${bigRuns.map((x) => x.toFixed(1)).join(', ')}), warm ${median(bigWarm).toFixed(1)} ms; ` +
      `smbclient ls beyond its sign-in ${lsBig.toFixed(1)} ms`);
    console.log(`load average at end: ${os.loadavg().map((x) => x.toFixed(2)).join(' ')}`);

    const met = (ok) => (ok ? 'met' : 'NOT MET');
    console.log(`targets (fresh process): listDirectory <= 1.5 rt ${met(rt(first.listDirectory) <= 1.5)}, ` +
      `stat <= 1.2 rt ${met(rt(first.stat) <= 1.2)}, listShares <= 5 rt cold ${met(rt(first.listShares1) <= 5)} ` +
      `and <= 1.5 rt warm ${met(rt(first.listShares2) <= 1.5)}, connect <= 3.5 rt ${met(rt(first.connect) <= 3.5)}`);
    const summary = (what, mine, peerText, ratio) => console.log(['SUMMARY', what, mine, peerText, ratio].join('\t'));
    const rts = (x) => `${rt(x).toFixed(2)} rt`;
    summary('smb-latency connect (20 ms rt)', rts(first.connect), 'target 3.5 rt', (rt(first.connect) / 3.5).toFixed(2));
    summary('smb-latency listShares cold (20 ms rt)', rts(first.listShares1), `${rts(peer.shares)} (smbclient -L)`,
      (first.listShares1 / peer.shares).toFixed(2));
    summary('smb-latency listShares warm (20 ms rt)', rts(first.listShares2), 'target 1.5 rt', (rt(first.listShares2) / 1.5).toFixed(2));
    summary('smb-latency listDirectory 5 entries (20 ms rt)', rts(first.listDirectory), `${rts(peer.ls)} (smbclient ls)`,
      (first.listDirectory / peer.ls).toFixed(2));
    summary('smb-latency stat (20 ms rt)', rts(first.stat), 'target 1.2 rt', (rt(first.stat) / 1.2).toFixed(2));
    summary(`smb-latency listDirectory ${BIG} entries (loopback)`, `${median(bigRuns).toFixed(1)} ms`,
      `${lsBig.toFixed(1)} ms (smbclient ls)`, (median(bigRuns) / lsBig).toFixed(2));
  } finally {
    fs.rmSync(authDir, { recursive: true, force: true });
    await relay.stop();
    await srv.stop();
  }
}

async function child(mode) {
  const [address, username, share] = process.argv.slice(3);
  const options = { address, username, password: process.env.SMB_BENCH_PASSWORD };
  const out = mode === '--fresh' ? await browse(options, share) : await bigListing(options, share);
  process.stdout.write(`${JSON.stringify(out)}\n`);
}

(process.argv[2] === '--fresh' || process.argv[2] === '--fresh-big' ? child(process.argv[2]) : main()).catch((e) => {
  console.error(`smb-latency bench: ${e.stack || e.message}`);
  process.exit(1);
});

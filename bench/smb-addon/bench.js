'use strict';
// Measures the addon from node and prints it beside the client library and smbclient. The main
// streaming figures are those of fresh processes, as a player opens a track. Every session with a
// key signs, so smbclient is asked to sign as well (--client-protection=sign); its unsigned figure
// stands beside it for what signing costs.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { GiB, writeBigFile } = require('./big-file');
const cpuUse = require('./cpu-use');

const source = process.env.VANTREL_SOURCE_DIR;
const smb = require(path.join(source, 'native/smb'));
const samba = require(path.join(source, 'test/fixtures/samba'));

const CHUNK = 16 * 1024 * 1024;
const SMALL = 64 * 1024;
const RANDOM_READS = 2000;
const RUNS = 3;  // best of three: other work on the machine only ever slows a run down
// Fresh-process rounds: ours with one and four in flight and smbclient take turns in each round,
// so a busy spell on the machine slows all three alike; medians are compared.
const ROUNDS = 5;

async function stream(reader, inFlight) {
  const started = process.hrtime.bigint();
  let next = 0;
  let total = 0;
  const worker = async () => {
    while (next < reader.size) {
      const off = next;
      next += CHUNK;
      const got = (await reader.readAt(off, CHUNK)).length;
      total += got;
    }
  };
  await Promise.all(Array.from({ length: inFlight }, worker));
  const secs = Number(process.hrtime.bigint() - started) / 1e9;
  if (total !== reader.size) throw new Error(`read ${total} of ${reader.size} bytes`);
  return reader.size / (1024 * 1024) / secs;
}

async function randomReads(reader) {
  const lat = [];
  let seed = 12345;
  const rand = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648; };
  for (let i = 0; i < RANDOM_READS; i++) {
    const off = Math.floor(rand() * (reader.size - SMALL));
    const t = process.hrtime.bigint();
    const b = await reader.readAt(off, SMALL);
    lat.push(Number(process.hrtime.bigint() - t) / 1e6);
    if (b.length !== SMALL) throw new Error('short random read');
  }
  lat.sort((a, b) => a - b);
  return { p50: lat[Math.floor(lat.length * 0.5)], p99: lat[Math.floor(lat.length * 0.99)] };
}

// smbclient's credentials from a private file, not the command line; `done()` removes it.
function smbclientAuth(srv) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'smb-bench-'));
  const file = path.join(dir, 'auth');
  fs.writeFileSync(file, `username = ${srv.user.name}\npassword = ${srv.user.password}\n`, { mode: 0o600 });
  return { file, done: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

// One `smbclient get` of the file, a fresh process like ours: MiB/s, or the reason it failed.
function smbclientOnce(srv, name, auth, args = []) {
  const t = process.hrtime.bigint();
  const r = spawnSync('smbclient', [`//127.0.0.1/${srv.shares.scratch}`, '-p', String(srv.port), ...args,
    '--authentication-file', auth.file, '-c', `get ${name} /dev/null`], { encoding: 'utf8' });
  const secs = Number(process.hrtime.bigint() - t) / 1e9;
  if (r.status !== 0) return `failed: ${(r.stderr || r.stdout).trim().split('\n').pop()}`;
  return GiB / (1024 * 1024) / secs;
}

// Plain loopback TCP between two processes, 1 GiB, when its program is built: MiB/s.
function loopbackTcp() {
  const program = path.join(process.env.VANTREL_BUILD_DIR, 'native/smb/smb_loopback_tcp_bench');
  if (!fs.existsSync(program)) return null;
  const r = spawnSync(program, [], { encoding: 'utf8' });
  if (r.status !== 0) return `failed: ${r.stderr.trim()}`;
  return Number(r.stdout.trim().split(/\s+/)[0]);
}

// The client library read the same way without node and the addon, when its program is built.
function libraryFigures(srv, name) {
  const program = path.join(process.env.VANTREL_BUILD_DIR, 'native/smb/smb_addon_lib_bench');
  if (!fs.existsSync(program)) return null;
  const r = spawnSync(program, [srv.address, srv.user.name, srv.shares.scratch, name],
    { encoding: 'utf8', env: { ...process.env, SMB_BENCH_PASSWORD: srv.user.password } });
  if (r.status !== 0) return { error: `failed: ${r.stderr.trim()}` };
  const [one, four] = r.stdout.trim().split(/\s+/).map(Number);
  return { one, four };
}

// A player's stream: a fresh node process that connects, opens the file and streams it once
// with `inFlight` reads ahead, nothing warmed up. Runs in the child; prints its MiB/s.
async function freshStream(inFlight) {
  const [address, username, share, name] = process.argv.slice(4);
  const s = await smb.connect({ address, username, password: process.env.SMB_BENCH_PASSWORD });
  const r = await s.openReader(share, name);
  const mibs = await stream(r, inFlight);
  await r.close();
  await s.close();
  process.stdout.write(`${mibs}\n`);
}

function freshProcessStream(srv, name, inFlight) {
  const r = spawnSync(process.execPath, [__filename, '--fresh-stream', String(inFlight), srv.address, srv.user.name,
    srv.shares.scratch, name], { encoding: 'utf8', env: { ...process.env, SMB_BENCH_PASSWORD: srv.user.password } });
  if (r.status !== 0) throw new Error(`fresh stream failed: ${r.stderr}`);
  return Number(r.stdout.trim());
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const srv = await samba.start('default');
  const file = path.join(srv.dirs.scratch, 'big.bin');
  try {
    writeBigFile(file);
    // fresh processes first: ours with one and with four in flight and smbclient taking turns
    // with the CPU each stream cost smbd and the client process
    const fresh = { 1: [], 4: [] };
    const theirs = [];
    const unsigned = [];
    const cpu = { 1: [], 4: [], theirs: [] };
    const tcp = [];
    const auth = smbclientAuth(srv);
    try {
      for (let i = 0; i < ROUNDS; i++) {
        for (const n of [1, 4]) {
          const m = cpuUse.measure(srv.smbdPid, () => freshProcessStream(srv, 'big.bin', n));
          fresh[n].push(m.result);
          cpu[n].push(m);
        }
        const m = cpuUse.measure(srv.smbdPid, () => smbclientOnce(srv, 'big.bin', auth, ['--client-protection=sign']));
        theirs.push(m.result);
        cpu.theirs.push(m);
        unsigned.push(smbclientOnce(srv, 'big.bin', auth));
        tcp.push(loopbackTcp());
      }
    } finally {
      auth.done();
    }
    const failed = theirs.find((x) => typeof x !== 'number');
    const client = failed ?? median(theirs);
    const s = await smb.connect({ address: srv.address, username: srv.user.name, password: srv.user.password });
    const r = await s.openReader(srv.shares.scratch, 'big.bin');
    await stream(r, 4);  // warm-up: the server's page cache and our allocator
    const one = Math.max(...await sequence(RUNS, () => stream(r, 1)));
    const four = Math.max(...await sequence(RUNS, () => stream(r, 4)));
    const rnd = await randomReads(r);
    await r.close();
    await s.close();

    const lib = libraryFigures(srv, 'big.bin');

    const mb = (x) => (typeof x === 'number' ? `${x.toFixed(0)} MiB/s` : x);
    const row = (name, x) => console.log(`${name.padEnd(40)} ${mb(x).padStart(14)}`);
    console.log(`${''.padEnd(40)} ${'throughput'.padStart(14)}`);
    for (const n of [1, 4]) {
      row(`fresh process, first stream, ${n} in flight`, median(fresh[n]));
      console.log(`${''.padEnd(40)} ${`(runs: ${fresh[n].map((x) => x.toFixed(0)).join(', ')})`.padStart(14)}`);
    }
    row('addon readAt 16 MiB, 1 in flight', one);
    row('client library 16 MiB, 1 in flight', lib ? (lib.error ?? lib.one) : 'not built');
    row('addon readAt 16 MiB, 4 in flight', four);
    row('client library 16 MiB, 4 in flight', lib ? (lib.error ?? lib.four) : 'not built');
    row('smbclient get, signed, fresh process', client);
    if (!failed) console.log(`${''.padEnd(40)} ${`(runs: ${theirs.map((x) => x.toFixed(0)).join(', ')})`.padStart(14)}`);
    const plainFailed = unsigned.find((x) => typeof x !== 'number');
    row('smbclient get, unsigned, fresh process', plainFailed ?? median(unsigned));
    console.log(`addon random 64 KiB reads (${RANDOM_READS}): p50 ${rnd.p50.toFixed(3)} ms, p99 ${rnd.p99.toFixed(3)} ms`);
    console.log(`file: 1 GiB on loopback; fresh processes: median of ${ROUNDS} rounds, ours and smbclient's taking turns; ` +
      `warm: best of ${RUNS}; load average at end: ${os.loadavg().map((x) => x.toFixed(2)).join(' ')}`);
    if (lib && !lib.error) {
      const within = (a, b) => (a >= b * 0.9 ? 'met' : 'NOT MET');
      console.log(`target: addon within 10% of the library: 1 in flight ${within(one, lib.one)}, ` +
        `4 in flight ${within(four, lib.four)}`);
    }
    console.log(`target: 64 KiB p50 under 0.5 ms: ${rnd.p50 < 0.5 ? 'met' : 'NOT MET'}`);
    // one line each for the summary that bench/run prints at its end
    const summary = (what, mine, peer, theirs) => console.log(['SUMMARY', what, `${mine.toFixed(0)} MiB/s`,
      typeof theirs === 'number' ? `${theirs.toFixed(0)} MiB/s (${peer})` : `${theirs} (${peer})`,
      typeof theirs === 'number' ? (mine / theirs).toFixed(2) : '-'].join('\t'));
    summary('smb-addon readAt 16 MiB, 4 in flight', four, 'smbclient signed', client);
    if (lib && !lib.error) summary('smb-addon readAt 16 MiB, 1 in flight', one, 'client library', lib.one);
    // How close each pair runs to what this machine can carry: CPU seconds per GiB (the file is
    // 1 GiB) of smbd and of the whole client process, and the rate at which that work fills every core.
    const costs = (ms) => ({ server: median(ms.map((m) => m.server)), client: median(ms.map((m) => m.client)) });
    const ceilingRow = (name, ms) => {
      const c = costs(ms);
      const top = cpuUse.ceiling(c.server, c.client);
      console.log(`ceiling: ${name.padEnd(28)} CPU per GiB: smbd ${c.server.toFixed(2)} s, client ${c.client.toFixed(2)} s; ` +
        `all ${top.cores} cores busy at ${top.mibs.toFixed(0)} MiB/s`);
      return { ...c, ...top };
    };
    ceilingRow('ours, 1 in flight', cpu[1]);
    ceilingRow('ours, 4 in flight', cpu[4]);
    const peer = failed ? null : ceilingRow('smbclient signed', cpu.theirs);
    const tcpRates = tcp.filter((x) => typeof x === 'number');
    if (tcpRates.length) {
      console.log(`ceiling: plain loopback TCP, 1 GiB in 1 MiB writes, nothing else: ${median(tcpRates).toFixed(0)} MiB/s ` +
        `(runs: ${tcpRates.map((x) => x.toFixed(0)).join(', ')})`);
    }
    if (peer) {
      // smbclient writes to /dev/null, the lightest client here: its pair's ceiling is about the most any client reaches
      console.log(`ceiling: 1.5x smbclient is ${(1.5 * client).toFixed(0)} MiB/s; a client as light as smbclient ` +
        `fills all ${peer.cores} cores at ${peer.mibs.toFixed(0)} MiB/s`);
    }
    if (typeof client === 'number') {
      const f1 = median(fresh[1]);
      const f4 = median(fresh[4]);
      console.log(`target: fresh-process signed streams at least 1.5x smbclient signed: 1 in flight ${f1 >= 1.5 * client ? 'met' : 'NOT MET'}, ` +
        `4 in flight ${f4 >= 1.5 * client ? 'met' : 'NOT MET'}; 4 in flight not slower than 1: ${f4 >= f1 ? 'met' : 'NOT MET'}`);
      summary('smb-addon fresh process, 1 in flight', f1, 'smbclient signed', client);
      summary('smb-addon fresh process, 4 in flight', f4, 'smbclient signed', client);
    }
  } finally {
    fs.rmSync(file, { force: true });
    await srv.stop();
  }
}

(process.argv[2] === '--fresh-stream' ? freshStream(Number(process.argv[3])) : main()).catch((e) => {
  console.error(`smb-addon bench: ${e.stack || e.message}`);
  process.exit(1);
});

async function sequence(n, fn) {
  const out = [];
  for (let i = 0; i < n; i++) out.push(await fn());
  return out;
}

'use strict';
// Sealed streaming through the addon as a player streams: each figure is a fresh node process
// that connects, opens the 1 GiB file and reads it with readAt of 16 MiB, one in flight. Beside
// it, in the same run: the same stream from a server that does not encrypt (signed, as every
// session with a key is), and smbclient -e.
// The three take turns in each round, so a busy spell on the machine slows them alike; the
// figures are medians of the rounds.
// Targets: sealed AES-128-GCM at least 1.5x smbclient -e and at least 60% of the signed stream.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { GiB, writeBigFile } = require('./big-file');
const { freshStream } = require('./fresh-stream');
const cpuUse = require('./cpu-use');

const source = process.env.VANTREL_SOURCE_DIR;
const ROUNDS = 5;

function smbclientSealed(srv, auth) {
  const t = process.hrtime.bigint();
  const r = spawnSync('smbclient', [`//127.0.0.1/${srv.shares.scratch}`, '-p', String(srv.port), '--client-protection=encrypt',
    '--authentication-file', auth, '-c', 'get big.bin /dev/null'], { encoding: 'utf8', env: samba.toolEnv() });
  if (r.status !== 0) throw new Error(`smbclient -e: ${(r.stderr || r.stdout).trim().split('\n').pop()}`);
  return GiB / (1024 * 1024) / (Number(process.hrtime.bigint() - t) / 1e9);
}

let samba;

async function withServers(profiles, fn) {
  const servers = [];
  try {
    for (const profile of profiles) {
      const srv = await samba.start(profile);
      servers.push(srv);
      writeBigFile(path.join(srv.dirs.scratch, 'big.bin'), { readBack: true });
    }
    return await fn(...servers);
  } finally {
    for (const srv of servers) {
      fs.rmSync(path.join(srv.dirs.scratch, 'big.bin'), { force: true });
      await srv.stop();
    }
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  samba = require(path.join(source, 'test/fixtures/samba'));
  const runs = { sealed: [], theirs: [], clear: [] };
  const cpu = { sealed: [], theirs: [], clear: [] };  // what each stream cost smbd and the client
  const take = (what, srv, fn) => {
    const m = cpuUse.measure(srv.smbdPid, fn);
    runs[what].push(m.result);
    cpu[what].push(m);
  };
  await withServers(['aes-128-gcm', 'default'], (sealedSrv, clearSrv) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'smb-bench-'));
    const auth = path.join(dir, 'auth');
    fs.writeFileSync(auth, `username = ${sealedSrv.user.name}\npassword = ${sealedSrv.user.password}\n`, { mode: 0o600 });
    try {
      for (let i = 0; i < ROUNDS; i++) {
        take('sealed', sealedSrv, () => freshStream(sealedSrv));
        take('theirs', sealedSrv, () => smbclientSealed(sealedSrv, auth));
        take('clear', clearSrv, () => freshStream(clearSrv));
      }
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
  const sealed = median(runs.sealed);
  const theirs = median(runs.theirs);
  const clear = median(runs.clear);
  const fig = (x, all) => `${x.toFixed(0).padStart(5)} MiB/s   (runs: ${all.map((v) => v.toFixed(0)).join(', ')})`;
  const vsThem = sealed / theirs;
  const vsClear = sealed / clear;
  console.log(`addon sealed aes-128-gcm, fresh process, 16 MiB, 1 in flight  ${fig(sealed, runs.sealed)}`);
  console.log(`smbclient -e get                                              ${fig(theirs, runs.theirs)}`);
  console.log(`addon signed, not sealed, fresh process, 16 MiB, 1 in flight  ${fig(clear, runs.clear)}`);
  console.log(`target: sealed >= 1.5x smbclient -e: ${vsThem.toFixed(2)} ${vsThem >= 1.5 ? 'met' : 'NOT MET'}; ` +
    `sealed >= 60% of signed: ${(vsClear * 100).toFixed(0)}% ${vsClear >= 0.6 ? 'met' : 'NOT MET'}`);
  // How close each pair runs to what this machine can carry: CPU seconds per GiB (the file is
  // 1 GiB) of smbd and of the whole client process, and the rate at which that work fills every core.
  const ceilings = {};
  for (const [what, name] of [['sealed', 'ours sealed'], ['theirs', 'smbclient -e'], ['clear', 'ours signed']]) {
    const server = median(cpu[what].map((m) => m.server));
    const client = median(cpu[what].map((m) => m.client));
    ceilings[what] = cpuUse.ceiling(server, client);
    console.log(`ceiling: ${name.padEnd(16)} CPU per GiB: smbd ${server.toFixed(2)} s, client ${client.toFixed(2)} s; ` +
      `all ${ceilings[what].cores} cores busy at ${ceilings[what].mibs.toFixed(0)} MiB/s`);
  }
  // smbclient writes to /dev/null, the lightest client here: its pair's ceiling is about the most any client reaches
  console.log(`ceiling: 1.5x smbclient -e is ${(1.5 * theirs).toFixed(0)} MiB/s; a client as light as smbclient -e ` +
    `fills all ${ceilings.theirs.cores} cores at ${ceilings.theirs.mibs.toFixed(0)} MiB/s`);
  console.log(`medians of ${ROUNDS} rounds, each a fresh process; load average at end: ` +
    os.loadavg().map((x) => x.toFixed(2)).join(' '));
  console.log(['SUMMARY', 'smb-addon sealed aes-128-gcm, fresh process', `${sealed.toFixed(0)} MiB/s`,
    `${theirs.toFixed(0)} MiB/s (smbclient -e)`, vsThem.toFixed(2)].join('\t'));
}

main().catch((e) => {
  console.error(`smb-addon sealed bench: ${e.stack || e.message}`);
  process.exit(1);
});

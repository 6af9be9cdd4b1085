'use strict';
// Signed and sealed streaming through the addon as a player streams: each figure is a fresh node
// process that connects, opens the 1 GiB file and reads it with readAt of 16 MiB, one in flight,
// beside smbclient asked for the same protection from the same server in the same round. Rows: a
// server with Samba's defaults (this client signs every session with a key; smbclient is asked to
// sign), one that requires signing, one limited to SMB 3.0.2 (signing with AES-CMAC), one that
// requires sealing (AES-128-GCM; smbclient -e). Ours and smbclient take turns in each round, so a
// busy spell on the machine slows them alike; the figures are medians of the rounds.
// Targets: signed streams at least 1.5x smbclient's and not slower than our sealed one; sealed at
// least 1.5x smbclient -e; AES-CMAC at least 1.2x smbclient.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { GiB, writeBigFile } = require('./big-file');
const { freshStream } = require('./fresh-stream');

const source = process.env.VANTREL_SOURCE_DIR;
const ROUNDS = Number(process.env.SMB_BENCH_ROUNDS || 5);

const ROWS = [
  // Samba 4.17 picks AES-CMAC on 3.1.1 too, though AES-GMAC is offered first
  { name: 'default server, signed (AES-CMAC)', profile: 'default', args: ['--client-protection=sign'], target: 1.5 },
  { name: 'signing required (AES-CMAC)', profile: 'signing', args: [], target: 1.5 },
  { name: 'SMB 3.0.2, signed (AES-CMAC)', profile: 'smb302', args: ['--client-protection=sign'], target: 1.2 },
  { name: 'SMB 2.0.2, signed (HMAC-SHA256)', profile: 'smb2', args: ['--client-protection=sign'] },
  { name: 'sealed (AES-128-GCM)', profile: 'aes-128-gcm', args: ['--client-protection=encrypt'], target: 1.5 },
];

function theirs(samba, srv, auth, args) {
  const t = process.hrtime.bigint();
  const r = spawnSync('smbclient', [`//127.0.0.1/${srv.shares.scratch}`, '-p', String(srv.port), ...args,
    '--authentication-file', auth, '-c', 'get big.bin /dev/null'], { encoding: 'utf8', env: samba.toolEnv() });
  if (r.status !== 0) throw new Error(`smbclient ${args.join(' ')}: ${(r.stderr || r.stdout).trim().split('\n').pop()}`);
  return GiB / (1024 * 1024) / (Number(process.hrtime.bigint() - t) / 1e9);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const samba = require(path.join(source, 'test/fixtures/samba'));
  const only = process.env.SMB_BENCH_ROWS ? process.env.SMB_BENCH_ROWS.split(',') : null;
  const rows = ROWS.filter((r) => !only || only.includes(r.profile));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'smb-bench-'));
  const servers = [];
  try {
    for (const row of rows) {
      const srv = await samba.start(row.profile);
      servers.push(srv);
      writeBigFile(path.join(srv.dirs.scratch, 'big.bin'), { readBack: true });
      row.srv = srv;
      row.ours = [];
      row.theirs = [];
    }
    const auth = path.join(dir, 'auth');
    fs.writeFileSync(auth, `username = ${servers[0].user.name}\npassword = ${servers[0].user.password}\n`, { mode: 0o600 });
    for (let i = 0; i < ROUNDS; i++) {
      for (const row of rows) {
        row.ours.push(freshStream(row.srv));
        row.theirs.push(theirs(samba, row.srv, auth, row.args));
      }
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
    for (const srv of servers) {
      fs.rmSync(path.join(srv.dirs.scratch, 'big.bin'), { force: true });
      await srv.stop();
    }
  }
  const sealed = rows.find((r) => r.profile === 'aes-128-gcm');
  const sealedFigure = sealed ? median(sealed.ours) : 0;
  const runs = (all) => all.map((v) => v.toFixed(0)).join(', ');
  for (const row of rows) {
    const a = median(row.ours);
    const b = median(row.theirs);
    const ratio = a / b;
    let verdict = '';
    if (row.target) verdict += ` target >= ${row.target}x: ${ratio >= row.target ? 'met' : 'NOT MET'}`;
    if (sealed && row !== sealed && row.profile !== 'smb302' && row.target) verdict += `; not slower than sealed: ${a >= sealedFigure ? 'met' : 'NOT MET'}`;
    console.log(`${row.name.padEnd(34)} ours ${a.toFixed(0).padStart(5)} MiB/s (runs: ${runs(row.ours)})  ` +
      `smbclient ${b.toFixed(0).padStart(5)} MiB/s (runs: ${runs(row.theirs)})  ${ratio.toFixed(2)}x${verdict}`);
    console.log(['SUMMARY', `smb-addon ${row.name}, fresh process`, `${a.toFixed(0)} MiB/s`,
      `${b.toFixed(0)} MiB/s (smbclient)`, ratio.toFixed(2)].join('\t'));
  }
  console.log(`medians of ${ROUNDS} rounds, each a fresh process; load average at end: ` +
    os.loadavg().map((x) => x.toFixed(2)).join(' '));
}

main().catch((e) => {
  console.error(`smb-addon protected bench: ${e.stack || e.message}`);
  process.exit(1);
});

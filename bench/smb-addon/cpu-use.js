'use strict';
// CPU time that one stream costs the Samba server and the client, read from /proc: the server's
// figure is smbd's own time plus that of the children it has reaped (each connection is served
// by a child that ends with it), the client's that of the benchmark's own finished children
// (a fresh client process is waited for before it is counted). Beside a stream's rate, these
// show how close the pair runs to what the machine's cores can carry.
const fs = require('node:fs');
const os = require('node:os');

const HZ = 100;  // USER_HZ, the unit of /proc/<pid>/stat times on Linux

function times(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  // fields after the command name, which may hold spaces: utime is the 14th field of the line
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return { own: (Number(f[11]) + Number(f[12])) / HZ, reaped: (Number(f[13]) + Number(f[14])) / HZ };
}

function children(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim();
  } catch {
    return '';
  }
}

const sleep = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);

// Runs `fn` (which starts a client process and waits for it) and returns its result with the CPU
// seconds the server and the client spent meanwhile.
function measure(smbdPid, fn) {
  const idle = children(smbdPid);
  const s0 = times(smbdPid);
  const c0 = times('self');
  const result = fn();
  // the child that served the connection counts once smbd has reaped it
  for (let i = 0; i < 200 && children(smbdPid) !== idle; i++) sleep(10);
  const s1 = times(smbdPid);
  const c1 = times('self');
  return {
    result,
    server: s1.own + s1.reaped - s0.own - s0.reaped,
    client: c1.reaped - c0.reaped,
  };
}

// What both sides cost per GiB streamed, and the rate at which that work would fill every core of
// this machine: no pair can stream faster than that here, whatever its latency.
function ceiling(serverPerGiB, clientPerGiB) {
  const cores = os.cpus().length;
  return { cores, mibs: (cores / (serverPerGiB + clientPerGiB)) * 1024 };
}

module.exports = { measure, ceiling };

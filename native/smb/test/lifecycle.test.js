'use strict';
// What happens to native state: close's share disconnects and log-off, collection without close (also with
// calls in flight), and the event loop while calls are in flight.
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const path = require('node:path');
const { spawnSync, spawn } = require('node:child_process');
const { smb, sourceDir, rejectsWith, startServer, options, collectGarbage, toolEnv } = require('./helpers');

const relayFixture = require(path.join(sourceDir, 'test/fixtures/relay'));

// The server's own view of our connections: sessions and connected shares.
function serverState(srv) {
  const r = spawnSync('smbstatus', ['-s', srv.conf, '--json'], { encoding: 'utf8', env: toolEnv() });
  assert.equal(r.status, 0, r.stderr);
  const j = JSON.parse(r.stdout);
  return { sessions: Object.keys(j.sessions || {}).length, tcons: Object.values(j.tcons || {}).map((t) => t.service) };
}

const { tcpSockets } = require(path.join(sourceDir, 'test/fixtures/daemon.js'));

// This process's established TCP connections to the server's port: other processes on the
// machine (a fixture's readiness probe among them) may connect there too.
function connectionsTo(port) {
  return tcpSockets().filter((s) => s.remotePort === port && s.state === '01').length;
}

// Generous: a loaded machine can take a while to end a server process.
async function waitFor(what, check) {
  for (let i = 0; i < 400; i++) {
    if (check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`timed out waiting for ${what}`);
}

describe('lifecycle', () => {
  let srv;
  before(async () => {
    srv = await startServer('default');
  });
  after(async () => { await srv?.stop(); });

  test('close disconnects every cached share, then logs off; an open reader keeps the connection', async () => {
    await waitFor('no sessions', () => serverState(srv).sessions === 0);
    const s = await smb.connect(options(srv));
    await s.listDirectory('media', '');
    await s.listDirectory('scratch', '');
    // the share-listing pipe stays open on IPC$ for the next listing, and goes with the session
    await s.listShares();
    await s.listShares();
    const r = await s.openReader('media', 'small.bin');
    assert.deepEqual(serverState(srv).tcons.sort(), ['IPC$', 'media', 'scratch']);
    assert.equal(connectionsTo(srv.port), 1);
    await s.close();
    await waitFor('share disconnects', () => serverState(srv).tcons.length === 0);
    // the session is gone from the server while its connection still stands: a LOGOFF ended it
    await waitFor('the log-off', () => serverState(srv).sessions === 0);
    assert.equal(connectionsTo(srv.port), 1, 'the reader still holds the connection');
    await rejectsWith(r.readAt(0, 10), 'unreachable');
    await r.close();
    await collectGarbage();
    await waitFor('the connection to go', () => connectionsTo(srv.port) === 0);
  });

  test('sessions and readers collected without close release their connections', async () => {
    await waitFor('no sessions', () => serverState(srv).sessions === 0);
    await (async () => {
      for (let i = 0; i < 3; i++) {
        const s = await smb.connect(options(srv));
        const r = await s.openReader('media', 'medium.bin');
        await r.readAt(0, 1000);
      }
    })();
    assert.equal(serverState(srv).sessions, 3);
    await collectGarbage(20);
    await waitFor('the connections to go', () => serverState(srv).sessions === 0);
  });

  test('a reader collected while it fetches ahead releases its connection', async () => {
    await waitFor('no sessions', () => serverState(srv).sessions === 0);
    await (async () => {
      const s = await smb.connect(options(srv));
      const r = await s.openReader('media', 'medium.bin');
      // two reads in order: the range after them is being fetched when the objects are let go
      await r.readAt(0, 1024 * 1024);
      await r.readAt(1024 * 1024, 1024 * 1024);
    })();
    await collectGarbage(20);
    await waitFor('the connection to go', () => serverState(srv).sessions === 0);
  });

  test('a reader closed while it fetches ahead over a slow link resolves and leaves nothing behind', async () => {
    await waitFor('no sessions', () => serverState(srv).sessions === 0);
    const relay = await relayFixture.start({ host: srv.host, port: srv.port },
      { latencyMs: 10, rateBytesPerSec: 8e6 });
    try {
      await (async () => {
        const s = await smb.connect(options(srv, { address: relay.address }));
        const r = await s.openReader('media', 'medium.bin');
        // reads in order: requests for the ranges after them are on the link when close comes
        for (let i = 0; i < 6; i++) await r.readAt(i * 128 * 1024, 128 * 1024);
        assert.equal(await r.close(), undefined);
        await rejectsWith(r.readAt(6 * 128 * 1024, 128 * 1024), 'closed', 'reader closed');
        await s.close();
      })();
      await collectGarbage(20);
      // the relay's connection to the server goes once the client lets go of it
      await waitFor('the connection to go', () => connectionsTo(srv.port) === 0);
    } finally {
      await relay.stop();
    }
  });

  test('a call in flight outlives the collection of its object', async () => {
    let s = await smb.connect(options(srv));
    let r = await s.openReader('media', 'medium.bin');
    const reads = [r.readAt(0, 4 * 1024 * 1024), r.readAt(4096, 100)];
    const listing = s.listDirectory('media', '');
    s = null;
    r = null;
    await collectGarbage(20);
    const [whole, part] = await Promise.all(reads);
    assert.equal(whole.length, 4 * 1024 * 1024);
    assert.equal(part.length, 100);
    assert.equal(part[0], (4096 * 7 + 3) % 256);
    assert.ok((await listing).length > 0);
    await collectGarbage(20);
    await waitFor('the connection to go', () => serverState(srv).sessions === 0);
  });

  test('many forgotten objects and buffers: no crash, later calls still work', async () => {
    for (let round = 0; round < 5; round++) {
      const s = await smb.connect(options(srv));
      const r = await s.openReader('media', 'small.bin');
      const pending = [];
      for (let i = 0; i < 20; i++) pending.push(r.readAt(i * 10, 500));
      // neither closed nor awaited here: the host simply drops them
      void pending;
      await collectGarbage(2);
    }
    await collectGarbage(20);
    const s = await smb.connect(options(srv));
    assert.equal((await s.stat('media', 'small.bin')).size, 1000);
    await s.close();
  });

  // A child process shows whether the addon holds the event loop open.
  const child = (script, env = {}) => new Promise((resolve) => {
    const p = spawn(process.execPath, ['-e', `const smb = require(${JSON.stringify(path.join(__dirname, '..'))});\n${script}`],
      { env: { ...process.env, ...env } });
    let out = '';
    let err = '';
    p.stdout.on('data', (d) => { out += d; });
    p.stderr.on('data', (d) => { err += d; });
    const timer = setTimeout(() => p.kill('SIGKILL'), 30000);
    p.on('exit', (code, signal) => { clearTimeout(timer); resolve({ code, signal, out: out.trim(), err }); });
  });

  test('a slow call keeps the process alive until it settles', async () => {
    const sockets = new Set();
    const silent = net.createServer((c) => { sockets.add(c); c.on('error', () => {}); });
    await new Promise((r) => silent.listen(0, '127.0.0.1', r));
    try {
      const r = await child(`smb.connect({ address: '127.0.0.1:${silent.address().port}', username: 'u', password: 'p',
        timeoutMs: 1000 }).catch((e) => console.log(e.message.split('|')[0]));`);
      assert.equal(r.signal, null, 'the child exited on its own');
      assert.equal(r.out, 'unreachable', r.err);
    } finally {
      for (const c of sockets) c.destroy();
      silent.close();
    }
  });

  test('open sessions and readers left unclosed do not keep the process alive', async () => {
    const r = await child(`(async () => {
      const s = await smb.connect(${JSON.stringify(options(srv))});
      const r = await s.openReader('media', 'small.bin');
      console.log((await r.readAt(0, 10)).length);
    })();`);
    assert.equal(r.signal, null, 'the child exited on its own');
    assert.equal(r.code, 0, r.err);
    assert.equal(r.out, '10');
  });

  // Requests fetched ahead are still on the slow link when the environment ends: its teardown
  // must end them, not crash on them, in a process that exits and in a worker that ends or is
  // terminated while the process goes on.
  describe('an environment that ends while read-ahead is on the wire', () => {
    let relay;
    before(async () => {
      relay = await relayFixture.start({ host: srv.host, port: srv.port }, { latencyMs: 10 });
    });
    after(async () => { await relay?.stop(); });

    const readInOrder = () => `const s = await smb.connect(${JSON.stringify(options(srv, { address: relay.address }))});
      const r = await s.openReader('media', 'medium.bin');
      await r.readAt(0, 65536);
      await r.readAt(65536, 65536);`;

    test('a process exits on its own', async () => {
      const runs = await Promise.all([1, 2, 3].map(() => child(`(async () => {
        ${readInOrder()}
        console.log('read');
      })();`)));
      for (const r of runs) {
        assert.equal(r.signal, null, `the child exited on its own: ${r.err}`);
        assert.equal(r.code, 0, r.err);
        assert.equal(r.out, 'read');
      }
    });

    test('workers end and are terminated, and the process goes on', async () => {
      const r = await child(`const { Worker } = require('node:worker_threads');
        const body = ${JSON.stringify(`const smb = require(${JSON.stringify(path.join(__dirname, '..'))});
          const { parentPort, workerData } = require('node:worker_threads');
          (async () => {
            ${readInOrder()}
            if (workerData === 'terminated') {
              r.readAt(131072, 1 << 20);
              s.listDirectory('media', '');
            }
            parentPort.postMessage('read');
          })();`)};
        (async () => {
          for (const mode of ['ends', 'terminated', 'ends', 'terminated']) {
            const w = new Worker(body, { eval: true, workerData: mode });
            w.on('message', () => { if (mode === 'terminated') w.terminate(); });
            await new Promise((resolve, reject) => { w.on('error', reject); w.on('exit', resolve); });
          }
          const s = await smb.connect(${JSON.stringify(options(srv))});
          console.log((await s.stat('media', 'small.bin')).size);
          await s.close();
        })();`);
      assert.equal(r.signal, null, `the child exited on its own: ${r.err}`);
      assert.equal(r.code, 0, r.err);
      assert.equal(r.out, '1000');
    });
  });
});


'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const {
  nowPlaying, controlPath, system, snapshot, settle, collectGarbage, targetCounts, assertCleared,
} = require('./helpers');

const ONE_EACH = [1, 1, 1, 1, 1, 1];

function published(title) {
  const info = system.info();
  return info !== null && info.MPMediaItemPropertyTitle.value === title;
}

test('lifecycle: created, publishing, cleared and disposed bridges', async (t) => {
  // Each row starts from a fresh bridge brought into its state, then makes one call.
  const enter = {
    created: () => nowPlaying.create(() => {}),
    publishing: () => {
      const b = nowPlaying.create(() => {});
      b.update(snapshot({ title: 'before' }));
      return b;
    },
    cleared: () => {
      const b = nowPlaying.create(() => {});
      b.update(snapshot({ title: 'before' }));
      b.clear();
      return b;
    },
    disposed: () => {
      const b = nowPlaying.create(() => {});
      b.update(snapshot({ title: 'before' }));
      b.dispose();
      return b;
    },
  };
  const rows = [
    ['created', 'update', (b) => b.update(snapshot({ title: 'after' })), () => {
      assert.ok(published('after'));
      assert.deepEqual(targetCounts(), ONE_EACH, 'handlers installed by the first update');
    }],
    ['created', 'clear', (b) => b.clear(), () => assertCleared(assert, 'clear before any update')],
    ['created', 'dispose', (b) => b.dispose(), () => assertCleared(assert, 'dispose before any update')],
    ['publishing', 'update', (b) => b.update(snapshot({ title: 'after' })), () => {
      assert.ok(published('after'));
      assert.deepEqual(targetCounts(), ONE_EACH, 'handlers stay installed, once');
    }],
    ['publishing', 'clear', (b) => b.clear(), () => assertCleared(assert, 'clear')],
    ['publishing', 'dispose', (b) => b.dispose(), () => assertCleared(assert, 'dispose')],
    ['cleared', 'update', (b) => b.update(snapshot({ title: 'after' })), () => {
      assert.ok(published('after'));
      assert.deepEqual(targetCounts(), ONE_EACH, 'handlers installed again');
    }],
    ['cleared', 'clear', (b) => b.clear('ignored', 1), () => assertCleared(assert, 'a second clear')],
    ['cleared', 'dispose', (b) => b.dispose(), () => assertCleared(assert, 'dispose after clear')],
    ['disposed', 'update', (b) => {
      assert.equal(b.update(snapshot({ title: 'after' })), undefined);
      assert.throws(() => b.update(snapshot({ title: '' })), { name: 'TypeError', message: 'Invalid native Now Playing snapshot' });
    }, () => assertCleared(assert, 'update after dispose publishes nothing')],
    ['disposed', 'clear', (b) => assert.equal(b.clear(), undefined), () => assertCleared(assert, 'clear after dispose')],
    ['disposed', 'dispose', (b) => assert.equal(b.dispose('ignored'), undefined), () => assertCleared(assert, 'second dispose')],
  ];
  for (const [state, call, act, check] of rows) {
    await t.test(`${state}: ${call}`, () => {
      const bridge = enter[state]();
      try {
        act(bridge);
        check();
      } finally {
        bridge.dispose();
      }
    });
  }
});

test('a collected bridge is disposed by its finaliser', async () => {
  const commands = [];
  let bridge = nowPlaying.create((c) => commands.push(c));
  bridge.update(snapshot({ title: 'forgotten' }));
  assert.deepEqual(targetCounts(), ONE_EACH);
  bridge = null;
  await collectGarbage();
  assertCleared(assert, 'after collection');
  assert.equal(system.send('togglePlayPause'), null, 'no handler left to reach');
  await settle();
  assert.deepEqual(commands, []);
});

test('a bridge does not keep the process alive, even with commands waiting', () => {
  const script = `
    const nowPlaying = require(${JSON.stringify(path.join(__dirname, '..'))});
    const control = require(${JSON.stringify(controlPath)});
    const bridge = nowPlaying.create((c) => console.log('command', c.type));
    bridge.update(${JSON.stringify(snapshot())});
    control.mediaPlayer.send('pause');
  `;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 20000 });
  assert.equal(child.error, undefined, 'the child exits by itself');
  assert.equal(child.status, 0, child.stderr);
});

test('the host thread counts as main and publishes inline', async () => {
  const bridge = nowPlaying.create(() => {});
  try {
    const before = system.changesOffMain();
    bridge.update(snapshot());
    assert.equal(system.lastChangeThread(), 'first');
    assert.equal(system.changesOffMain(), before);
  } finally {
    bridge.dispose();
  }
});

const WORKER = `
  const { parentPort, workerData } = require('node:worker_threads');
  const nowPlaying = require(workerData.addon);
  const control = require(workerData.control);
  const system = control.mediaPlayer;
  const commands = [];
  const bridge = nowPlaying.create((c) => {
    commands.push(c);
    if (commands.length === 2) parentPort.postMessage({ commands });
  });
  bridge.update(workerData.snapshot);
  parentPort.postMessage({ published: system.info().MPMediaItemPropertyTitle.value, thread: system.lastChangeThread() });
  parentPort.on('message', (m) => {
    if (m === 'clear') { bridge.clear(); parentPort.postMessage({ cleared: system.info() === null, thread: system.lastChangeThread() }); }
    if (m === 'update') { bridge.update(workerData.snapshot); parentPort.postMessage({ updated: true }); }
    // With the port closed nothing keeps the worker: the bridge must not, so it ends by itself.
    if (m === 'exit') parentPort.close();
  });
`;

test('a worker_threads host publishes through the main queue, and its teardown disposes', async () => {
  for (const ending of ['terminate', 'exit']) {
    const before = system.changesOffMain();
    const worker = new Worker(WORKER, {
      eval: true,
      workerData: { addon: path.join(__dirname, '..'), control: controlPath, snapshot: snapshot({ title: 'from a worker', playing: false }) },
    });
    const messages = [];
    const errors = [];
    worker.on('message', (m) => messages.push(m));
    worker.on('error', (e) => errors.push(e));
    const exited = new Promise((resolve) => worker.once('exit', resolve));
    const next = async (what) => {
      const end = Date.now() + 10000;
      while (messages.length === 0) {
        if (errors.length) throw errors[0];
        if (Date.now() > end) throw new Error(`no ${what} from the worker`);
        await settle();
      }
      return messages.shift();
    };
    assert.deepEqual(await next('publication'), { published: 'from a worker', thread: 'main-queue' });
    // Commands sent from MediaPlayer's thread reach the worker's callback on the worker's thread.
    assert.equal(system.send('play'), 0);
    assert.equal(system.send('changePlaybackPosition', 3.5), 0);
    assert.deepEqual(await next('commands'), { commands: [{ type: 'play' }, { type: 'seek', position: 3.5 }] });
    worker.postMessage('clear');
    assert.deepEqual(await next('clear'), { cleared: true, thread: 'main-queue' });
    worker.postMessage('update');
    assert.deepEqual(await next('update'), { updated: true });
    assert.deepEqual(targetCounts(), [1, 1, 1, 1, 1, 1]);
    if (ending === 'terminate') {
      await worker.terminate();
    } else {
      worker.postMessage('exit');
    }
    await exited;
    assertCleared(assert, `after the worker's ${ending}`);
    assert.equal(system.changesOffMain(), before, 'no MediaPlayer change off the main thread');
  }
});

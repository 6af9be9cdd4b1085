'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const { audioOutput, control, system, delay, until, drain, builtInSpeaker, counter } = require('./helpers');

const WATCH_TYPE_ERROR = { name: 'TypeError', message: 'watch(callback) needs a function' };

// Runs fn with a watch whose calls are counted, and always stops the watch.
async function withWatch(fn) {
  const { fn: callback, calls } = counter();
  const unwatch = audioOutput.watch(callback);
  try {
    await fn(calls, unwatch);
  } finally {
    unwatch();
  }
}

async function expectCalls(calls, expected, what) {
  await until(() => calls.length >= expected, what);
  await drain();
  assert.equal(calls.length, expected, what);
}

let speaker;
let usb;
test.beforeEach(() => {
  system.reset();
  speaker = builtInSpeaker();
  usb = system.addDevice({ uid: 'usb', transport: 'usb ', rate: 44100, rates: [[8000, 192000]] });
  system.setDefaultOutput(speaker);
});

test('watch() wants a function and returns its unwatch function', () => {
  for (const args of [[], [42], ['fn'], [null], [{}]]) {
    assert.throws(() => audioOutput.watch(...args), WATCH_TYPE_ERROR, String(args[0]));
  }
  assert.equal(system.listenerCount(), 0, 'a refused watch registers nothing');
  const unwatch = audioOutput.watch(() => {});
  assert.equal(typeof unwatch, 'function');
  assert.equal(unwatch.name, 'unwatch');
  assert.equal(unwatch(), undefined);
  assert.equal(unwatch('ignored'), undefined, 'a second unwatch() does nothing');
});

test('a watch listens to the system object and to every device, input-only ones too', () => {
  system.addDevice({ uid: 'mic', output: 0, input: 1 });
  const unwatch = audioOutput.watch(() => {});
  assert.equal(system.listenerCount(), 2 + 3 * 2);
  unwatch();
  assert.equal(system.listenerCount(), 0, 'unwatch removes every listener');
});

test('each notification calls the callback once, without arguments or this', async () => {
  await withWatch(async (calls) => {
    const steps = [
      ['a rate changed by another application', () => system.setRate(usb, 96000), 1],
      ['a rate changed through setRate', () => audioOutput.setRate(usb, 48000), 1],
      ['headphones plugged in', () => system.setDataSource(speaker, 'hdpn'), 1],
      ['the default output switched', () => system.setDefaultOutput(usb), 1],
      ['a device added', () => system.addDevice({ uid: 'airplay', transport: 'airp' }), 1],
      ['a device removed', () => system.removeDevice(speaker), 1],
      ['the default device removed', () => system.removeDevice(usb), 2],
      ['a notification about several properties', () => system.notify(1, [['dOut', 'glob'], ['dev#', 'glob']]), 1],
    ];
    let expected = 0;
    for (const [what, change, count] of steps) {
      change();
      expected += count;
      await expectCalls(calls, expected, what);
    }
    for (const call of calls) {
      assert.equal(call.self, undefined);
      assert.deepEqual(call.args, []);
    }
  });
});

test('a device added after watch() reports its own changes', async () => {
  await withWatch(async (calls) => {
    const before = system.listenerCount();
    const late = system.addDevice({ uid: 'late', transport: 'bltn', dataSource: 'ispk', rates: [44100, 48000] });
    await expectCalls(calls, 1, 'the device list change');
    assert.equal(system.listenerCount(), before + 2, 'rate and data-source listeners on the new device');
    system.setRate(late, 44100);
    await expectCalls(calls, 2, 'the new device switching rate');
    system.setDataSource(late, 'hdpn');
    await expectCalls(calls, 3, 'the new device changing data source');
    assert.equal(audioOutput.setRate(late, 48000), 48000);
    await expectCalls(calls, 4, 'the new device switched by setRate');
  });
});

test('a property whose listener cannot be added stays silent, the others still report', async () => {
  system.fail(usb, 'nsrt', 'glob', 'add', -66680);
  await withWatch(async (calls) => {
    assert.equal(system.listenerCount(), 2 + 2 * 2 - 1);
    system.setRate(usb, 96000);
    await drain();
    assert.equal(calls.length, 0);
    system.setDataSource(usb, 'hdpn');
    await expectCalls(calls, 1, 'the data source of the same device');
  });
});

test('unwatch() is final, even for calls already queued', async () => {
  const other = counter();
  const otherUnwatch = audioOutput.watch(other.fn);
  const { fn, calls } = counter();
  const unwatch = audioOutput.watch(fn);
  try {
    for (let i = 0; i < 20; i++) system.setRate(usb, i % 2 ? 48000 : 96000);
    // Every listener block has run: the 20 calls of both watches wait on this thread.
    system.settle();
    unwatch();
    await expectCalls(other.calls, 20, 'the other watch');
    assert.equal(calls.length, 0);
    system.setRate(usb, 44100);
    await expectCalls(other.calls, 21, 'the other watch after unwatch');
    assert.equal(calls.length, 0);
  } finally {
    unwatch();
    otherUnwatch();
  }
});

test('unwatch() from inside the callback stops the calls that follow', async () => {
  let calls = 0;
  const unwatch = audioOutput.watch(() => {
    calls++;
    unwatch();
  });
  for (let i = 0; i < 5; i++) system.setDataSource(speaker, i % 2 ? 'ispk' : 'hdpn');
  system.settle();
  await until(() => calls > 0, 'the first call');
  await drain();
  assert.equal(calls, 1);
  assert.equal(system.listenerCount(), 0);
});

test('two watches are independent', async () => {
  const a = counter();
  const b = counter();
  const stopA = audioOutput.watch(a.fn);
  const stopB = audioOutput.watch(b.fn);
  try {
    system.setRate(speaker, 44100);
    system.setDefaultOutput(usb);
    await expectCalls(a.calls, 2, 'first watch');
    await expectCalls(b.calls, 2, 'second watch');
    stopA();
    system.setDataSource(speaker, 'hdpn');
    await expectCalls(b.calls, 3, 'second watch after the first stopped');
    assert.equal(a.calls.length, 2);
    assert.equal(system.listenerCount(), 2 + 2 * 2, 'only the second watch listens');
  } finally {
    stopA();
    stopB();
  }
});

test('a callback that throws does not stop the watch', async () => {
  const errors = [];
  const onError = (error) => errors.push(error);
  process.on('uncaughtException', onError);
  let calls = 0;
  const unwatch = audioOutput.watch(() => {
    calls++;
    throw new Error('host callback failed');
  });
  try {
    system.setRate(usb, 96000);
    await until(() => calls === 1, 'the first call');
    system.setRate(usb, 48000);
    await until(() => calls === 2, 'the second call');
  } finally {
    unwatch();
    await delay(10);
    process.off('uncaughtException', onError);
  }
  for (const error of errors) assert.equal(error.message, 'host callback failed');
});

async function collectGarbage(rounds = 10) {
  for (let i = 0; i < rounds; i++) {
    global.gc();
    await new Promise(setImmediate);
  }
}

test('a stopped watch is freed once its unwatch function is collected', async () => {
  await collectGarbage();
  assert.ok(control.dispatch.waitIdle());
  const baseline = control.dispatch.liveQueues();
  let unwatch = audioOutput.watch(() => {});
  assert.equal(control.dispatch.liveQueues(), baseline + 1);
  await collectGarbage();
  assert.equal(control.dispatch.liveQueues(), baseline + 1, 'kept while unwatch can still be called');
  unwatch();
  unwatch = null;
  await collectGarbage();
  // the queue ends with its drainer thread, a moment after the watch released it
  assert.ok(control.dispatch.waitIdle());
  assert.equal(control.dispatch.liveQueues(), baseline);
});

test('a listener that CoreAudio failed to remove stays harmless after the watch is freed', async () => {
  system.fail(usb, 'nsrt', 'glob', 'remove', -1);
  const { fn, calls } = counter();
  let unwatch = audioOutput.watch(fn);
  unwatch();
  unwatch = null;
  await collectGarbage();
  assert.equal(system.listenerCount(), 1, 'the listener CoreAudio kept');
  system.setRate(usb, 96000);
  await drain();
  assert.equal(calls.length, 0);
  system.reset();
});

test('a running watch whose unwatch function is collected keeps reporting', async () => {
  const { fn, calls } = counter();
  audioOutput.watch(fn);
  await collectGarbage();
  system.setRate(usb, 96000);
  await expectCalls(calls, 1, 'a change after the collection');
  // Only the environment's teardown stops it now; drop its listeners for the tests that follow.
  system.reset();
});

test('a watch does not keep the process alive', () => {
  const script = `
    const audioOutput = require(${JSON.stringify(path.join(__dirname, '..'))});
    const control = require(${JSON.stringify(path.join(__dirname, '..', '..', '..', 'platform', 'control'))});
    const id = control.coreAudio.addDevice({ uid: 'd', rates: [44100, 48000] });
    let calls = 0;
    audioOutput.watch(() => { calls++; });
    control.coreAudio.setRate(id, 44100);
    setTimeout(() => console.log('calls', calls), 200);
  `;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 20000 });
  assert.equal(child.error, undefined, 'the child exits by itself');
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stdout.trim(), 'calls 1');
});

test('the teardown of an environment stops its watches', async () => {
  const workerScript = `
    const { parentPort, workerData } = require('node:worker_threads');
    const audioOutput = require(workerData.addon);
    const control = require(workerData.control);
    let calls = 0;
    audioOutput.watch(() => { calls++; });
    audioOutput.watch(() => { calls++; });
    control.coreAudio.setRate(workerData.device, 96000);
    const report = () => parentPort.postMessage({ calls, listeners: control.coreAudio.listenerCount() });
    const timer = setInterval(() => { if (calls === 2) { clearInterval(timer); report(); } }, 2);
    if (workerData.stayAlive) setInterval(() => {}, 1000);
  `;
  for (const mode of ['exits by itself', 'is terminated']) {
    system.reset();
    const device = system.addDevice({ uid: 'd', rates: [[8000, 192000]] });
    assert.ok(control.dispatch.waitIdle());
    const queues = control.dispatch.liveQueues();
    const worker = new Worker(workerScript, {
      eval: true,
      workerData: {
        addon: path.join(__dirname, '..'),
        control: path.join(__dirname, '..', '..', '..', 'platform', 'control'),
        device,
        stayAlive: mode === 'is terminated',
      },
    });
    const exited = new Promise((resolve, reject) => {
      worker.once('exit', resolve);
      worker.once('error', reject);
    });
    const report = await new Promise((resolve, reject) => {
      worker.once('message', resolve);
      worker.once('error', reject);
    });
    assert.deepEqual(report, { calls: 2, listeners: 2 * (2 + 2) }, mode);
    if (mode === 'is terminated') await worker.terminate();
    await exited;
    assert.equal(system.listenerCount(), 0, `listeners left after the worker ${mode}`);
    assert.ok(control.dispatch.waitIdle(), `queues still draining after the worker ${mode}`);
    assert.equal(control.dispatch.liveQueues(), queues, `watch records left after the worker ${mode}`);
    // Changes after the teardown reach no one and break nothing.
    system.setRate(device, 48000);
    system.addDevice({ uid: 'e' });
    system.settle();
  }
});

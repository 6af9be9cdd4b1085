'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { scaler, vt, surfaces, until, reset, flat } = require('./helpers');

const error = (message) => ({ name: 'Error', message });

test.beforeEach(reset);
test.after(reset);

test('the module exports the five functions in order', () => {
  assert.deepEqual(Object.keys(scaler), ['status', 'start', 'process', 'release', 'stop']);
});

test('status tells why the scaler cannot run', () => {
  assert.deepEqual(scaler.status(), { available: true, reason: null });
  vt.setSupported(false);
  assert.deepEqual(scaler.status(), { available: false, reason: 'unsupported' });
  process.env.VANTREL_TEST_SYSTEM_VERSION = '15.7';
  assert.deepEqual(scaler.status(), { available: false, reason: 'needs-macos-26' });
  vt.setSupported(true);
  assert.deepEqual(scaler.status(), { available: false, reason: 'needs-macos-26' });
  process.env.VANTREL_TEST_SYSTEM_VERSION = '26.0';
  assert.deepEqual(scaler.status(), { available: true, reason: null });
});

test('start checks availability, then busy, then the size and factors', async () => {
  vt.setSupported(false);
  assert.throws(() => scaler.start(1, 1, []), error('not available'));
  vt.setSupported(true);
  process.env.VANTREL_TEST_SYSTEM_VERSION = '25.9';
  assert.throws(() => scaler.start(640, 360, [2]), error('not available'));
  delete process.env.VANTREL_TEST_SYSTEM_VERSION;

  const pending = scaler.start(640, 360, [2]);
  assert.throws(() => scaler.start(1, 1, []), error('busy'));
  await pending;

  const refused = [
    [95, 720, [2]],
    [1281, 720, [2]],
    [640, 95, [2]],
    [640, 1281, [2]],
    [640, 360, [3, 1.25]],
    [640, 360, [0, 0, 0, 0, 2]],
    [640, 360, []],
    [640, 360, 2],
    [640, 360, ['2']],
    ['640', 360, [2]],
    [640, undefined, [2]],
    [NaN, 360, [2]],
  ];
  for (const args of refused) {
    assert.throws(() => scaler.start(...args), error('invalid size or scale'), JSON.stringify(args));
  }
  // A refused call leaves the open session alone.
  assert.deepEqual(await scaler.process(flat(640, 360), 640, 360, 'I420').then((r) => r.slot), 0);
});

test('the accepted sides run from 96 to 1280 and the factor list is read in order', async () => {
  const cases = [
    [[96, 96, [2]], { outputWidth: 192, outputHeight: 192, scale: 2 }],
    [[1280, 1280, [1.5]], { outputWidth: 1920, outputHeight: 1920, scale: 1.5 }],
    [[853, 480, [1.5]], { outputWidth: 1280, outputHeight: 720, scale: 1.5 }],
    [[641, 361, [3, 2, 4]], { outputWidth: 1282, outputHeight: 722, scale: 2 }],
    [[320.9, 180, [7, 4]], { outputWidth: 1280, outputHeight: 720, scale: 4 }],
  ];
  for (const [args, expected] of cases) {
    const result = await scaler.start(...args);
    assert.deepEqual(Object.keys(result), ['outputWidth', 'outputHeight', 'scale', 'startMs']);
    const { startMs, ...size } = result;
    assert.deepEqual(size, expected, JSON.stringify(args));
    assert.ok(startMs >= 0 && startMs < 10000, `startMs ${startMs}`);
  }
});

test('a factor the system refuses falls through to the next, or rejects', async () => {
  vt.refuseScale(4);
  assert.equal((await scaler.start(640, 360, [4, 2])).scale, 2);
  vt.refuseScale(2);
  await assert.rejects(scaler.start(640, 360, [4, 2]), error('no-scale-factor'));
  // The session that was open has ended anyway.
  assert.throws(() => scaler.process(flat(640, 360), 640, 360, 'I420'), error('not started'));
});

test('a failed start leaves nothing open', async () => {
  const cases = [
    ['no-buffers', () => vt.failBuffers(0)],
    ['no-buffers', () => vt.failBuffers(4)],
    ['start-failed', () => vt.fail('start')],
  ];
  for (const [message, arrange] of cases) {
    await scaler.start(320, 180, [2]);
    vt.reset();
    arrange();
    await assert.rejects(scaler.start(640, 360, [2]), error(message));
    assert.throws(() => scaler.process(flat(640, 360), 640, 360, 'I420'), error('not started'));
    assert.equal(vt.liveBuffers(), 0, message);
    assert.equal(surfaces.liveCount(), 0, message);
    vt.reset();
  }
});

test('a second start ends the first session and numbers the new one', async () => {
  await scaler.start(320, 180, [2]);
  const first = await scaler.process(flat(320, 180), 320, 180, 'I420');
  assert.ok(surfaces.isLive(first.ioSurface));
  assert.equal(surfaces.liveCount(), 7);
  await scaler.start(640, 360, [2]);
  // The first session's seven buffers are gone; a handle of it may name a new surface by chance.
  assert.equal(surfaces.liveCount(), 7);
  assert.equal(vt.liveBuffers(), 7);
  const second = await scaler.process(flat(640, 360), 640, 360, 'I420');
  assert.equal(second.session, first.session + 1);
  assert.equal(second.slot, 0);
  // A failed start does not count as a session.
  vt.fail('start');
  await assert.rejects(scaler.start(640, 360, [2]), error('start-failed'));
  vt.fail('start', false);
  await scaler.start(640, 360, [2]);
  const third = await scaler.process(flat(640, 360), 640, 360, 'I420');
  assert.equal(third.session, second.session + 1);
});

test('stop during a start rejects it with "stopped" and leaves the scaler stopped', async () => {
  vt.hold('start');
  const pending = scaler.start(640, 360, [2]);
  await until(() => vt.waiting('start') === 1, 'the start to reach the framework');
  assert.equal(scaler.stop(), undefined);
  assert.throws(() => scaler.start(640, 360, [2]), error('busy'));
  vt.hold('start', false);
  await assert.rejects(pending, error('stopped'));
  assert.throws(() => scaler.process(flat(640, 360), 640, 360, 'I420'), error('not started'));
  assert.equal(vt.liveBuffers(), 0);

  // Stop right after the call, before the worker has run, does the same.
  const queued = scaler.start(640, 360, [2]);
  scaler.stop();
  await assert.rejects(queued, error('stopped'));
});

test('a start that fails anyway keeps its own message when stopped', async () => {
  vt.hold('start');
  vt.fail('start');
  const pending = scaler.start(640, 360, [2]);
  await until(() => vt.waiting('start') === 1, 'the start to reach the framework');
  scaler.stop();
  vt.hold('start', false);
  await assert.rejects(pending, error('start-failed'));
});

test('stop with nothing running does nothing visible', async () => {
  assert.equal(scaler.stop(), undefined);
  assert.equal(scaler.stop(), undefined);
  assert.deepEqual(scaler.status(), { available: true, reason: null });
  const result = await scaler.start(640, 360, [2]);
  assert.equal(result.outputWidth, 1280);
  scaler.stop();
  assert.equal(vt.liveBuffers(), 0);
  assert.equal(surfaces.liveCount(), 0);
});

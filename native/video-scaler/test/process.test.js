'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { scaler, vt, surfaces, until, reset, half, i420, toNV12, flat } = require('./helpers');

const error = (message) => ({ name: 'Error', message });

test.beforeEach(reset);
test.after(reset);

async function startAt(width, height, scales = [2]) {
  return scaler.start(width, height, scales);
}

// Lends every slot, keeping the results.
async function lendAll(width, height) {
  const results = [];
  for (let i = 0; i < 6; i++) results.push(await scaler.process(flat(width, height), width, height, 'I420'));
  return results;
}

test('process checks, in order: started, busy, planes, size, format, length', async () => {
  assert.throws(() => scaler.process(flat(641, 361), 641, 361, 'I420'), error('not started'));
  await startAt(641, 361);
  const frame = flat(641, 361);
  const pending = scaler.process(frame, 641, 361, 'I420');
  assert.throws(() => scaler.process([], 1, 1, 'bad'), error('busy'));
  await pending;

  for (const planes of [Array.from(frame), new Uint8ClampedArray(frame), new Int8Array(frame.length), 'abc', null]) {
    assert.throws(() => scaler.process(planes, 1, 1, 'bad'), error('planes must be a Uint8Array'));
  }
  for (const [width, height] of [[640, 361], [641, 360], ['641', 361], [641, undefined]]) {
    assert.throws(() => scaler.process(frame, width, height, 'bad'), error('frame size changed'));
  }
  for (const format of ['i420', 'I420 ', 'nv12', 'YUY2', 'I420NV12', undefined, 42]) {
    assert.throws(() => scaler.process(new Uint8Array(0), 641, 361, format), error('unsupported pixel format'));
  }
  // 641 x 361 + 2 x 321 x 181 = 347,603 bytes.
  assert.equal(frame.length, 347603);
  for (const format of ['I420', 'NV12']) {
    assert.throws(() => scaler.process(frame.subarray(0, 347602), 641, 361, format), error('frame too small'));
  }
  const bigger = new Uint8Array(frame.length + 100);
  bigger.set(frame);
  assert.equal((await scaler.process(bigger, 641, 361, 'NV12')).slot, 1);
  // A Buffer is a Uint8Array too.
  assert.equal((await scaler.process(Buffer.from(frame), 641, 361, 'I420')).slot, 2);

  scaler.stop();
  assert.throws(() => scaler.process(frame, 641, 361, 'I420'), error('not started'));
});

test('during a start, process is "not started" until a session is open, "busy" while one is replaced', async () => {
  const frame = flat(320, 180);
  const processNow = () => scaler.process(frame, 320, 180, 'I420');
  // The addon's first start, held inside the framework: no session is open yet.
  vt.hold('start');
  const first = scaler.start(320, 180, [2]);
  await until(() => vt.waiting('start') === 1, 'the start to reach the framework');
  assert.throws(processNow, error('not started'));
  vt.hold('start', false);
  await first;
  // A start over an open session: that session is open until the start replaces it.
  const second = scaler.start(320, 180, [2]);
  assert.throws(processNow, error('busy'));
  await second;
  // After stop, a start that has not reached its worker yet: again no session open.
  scaler.stop();
  const third = scaler.start(320, 180, [2]);
  assert.throws(processNow, error('not started'));
  await third;
  assert.equal((await processNow()).slot, 0);
});

test('the result names the slot surface, the session and the time taken', async () => {
  await startAt(320, 180);
  const result = await scaler.process(flat(320, 180), 320, 180, 'I420');
  assert.deepEqual(Object.keys(result), ['ioSurface', 'slot', 'session', 'scaleMs']);
  assert.ok(Buffer.isBuffer(result.ioSurface));
  assert.equal(result.ioSurface.length, 8);
  assert.equal(result.slot, 0);
  assert.ok(result.scaleMs >= 0 && result.scaleMs < 10000);
  const surface = surfaces.read(result.ioSurface);
  assert.equal(surface.width, 640);
  assert.equal(surface.height, 360);
});

// Blocks of 16 luma pixels (8 chroma samples) with values that differ from block to block and
// between Cb and Cr: a copy that ignores the row stride, swaps Cb and Cr or takes I420 for NV12
// moves or mixes them. Each block's centre is far enough from its edges to come out unchanged.
test('I420 and NV12 frames are copied into place', async () => {
  const width = 161;
  const height = 97;
  const lumaOf = (bx, by) => 20 + ((bx * 37 + by * 91) % 200);
  const cbOf = (bx, by) => 30 + ((bx * 53 + by * 17) % 190);
  const crOf = (bx, by) => 40 + ((bx * 29 + by * 71) % 180);
  const frame = i420(
    width,
    height,
    (x, y) => lumaOf(x >> 4, y >> 4),
    (x, y) => cbOf(x >> 3, y >> 3),
    (x, y) => crOf(x >> 3, y >> 3),
  );
  await startAt(width, height);
  for (const [format, planes] of [['I420', frame], ['NV12', toNV12(frame, width, height)]]) {
    const result = await scaler.process(planes, width, height, format);
    const out = surfaces.read(result.ioSurface);
    assert.equal(out.luma.length, 322 * 194);
    assert.equal(out.chroma.length, 2 * 161 * 97);
    for (let by = 0; by < 6; by++) {
      for (let bx = 0; bx < 10; bx++) {
        const luma = out.luma[(by * 32 + 16) * 322 + bx * 32 + 16];
        assert.ok(Math.abs(luma - lumaOf(bx, by)) <= 2, `${format} luma block ${bx},${by}: ${luma}`);
        const at = ((by * 16 + 8) * half(322) + bx * 16 + 8) * 2;
        assert.ok(Math.abs(out.chroma[at] - cbOf(bx, by)) <= 2, `${format} Cb block ${bx},${by}`);
        assert.ok(Math.abs(out.chroma[at + 1] - crOf(bx, by)) <= 2, `${format} Cr block ${bx},${by}`);
      }
    }
    scaler.release(result.slot, result.session);
  }
});

test('six slots are lent, then frames are dropped until one comes back', async () => {
  await startAt(320, 180);
  await startAt(320, 180);
  const lent = await lendAll(320, 180);
  assert.deepEqual(lent.map((r) => r.slot), [0, 1, 2, 3, 4, 5]);
  const session = lent[0].session;
  const seen = vt.framesSeen();
  assert.equal(await scaler.process(flat(320, 180), 320, 180, 'I420'), null);
  assert.equal(vt.framesSeen(), seen, 'a dropped frame never reaches the processor');
  // A dropped frame is not even checked for its length.
  assert.equal(await scaler.process(new Uint8Array(1), 320, 180, 'NV12'), null);

  for (const [slot, from] of [[0, session - 1], [6, session], [-1, session], ['0', session], [0, undefined]]) {
    assert.equal(scaler.release(slot, from), undefined);
    assert.equal(await scaler.process(flat(320, 180), 320, 180, 'I420'), null, `release(${slot}, ${from})`);
  }
  scaler.release(3, session);
  scaler.release(0, session);
  assert.equal((await scaler.process(flat(320, 180), 320, 180, 'I420')).slot, 0);
  assert.equal((await scaler.process(flat(320, 180), 320, 180, 'I420')).slot, 3);
  assert.equal(await scaler.process(flat(320, 180), 320, 180, 'I420'), null);
});

test('each slot keeps its surface for the whole session', async () => {
  await startAt(320, 180);
  const first = await lendAll(320, 180);
  const handles = first.map((r) => r.ioSurface.toString('hex'));
  assert.equal(new Set(handles).size, 6);
  for (const r of first) scaler.release(r.slot, r.session);
  const again = await lendAll(320, 180);
  assert.deepEqual(again.map((r) => r.ioSurface.toString('hex')), handles);
});

test('a failed frame rejects and leaves its slot free', async () => {
  await startAt(320, 180);
  assert.equal((await scaler.process(flat(320, 180), 320, 180, 'I420')).slot, 0);
  vt.fail('process');
  await assert.rejects(scaler.process(flat(320, 180), 320, 180, 'I420'), error('process failed'));
  vt.fail('process', false);
  assert.equal((await scaler.process(flat(320, 180), 320, 180, 'I420')).slot, 1);
});

test('stop during a frame rejects it and ends the session', async () => {
  await startAt(320, 180);
  const kept = await scaler.process(flat(320, 180), 320, 180, 'I420');
  vt.hold('process');
  const pending = scaler.process(flat(320, 180), 320, 180, 'I420');
  await until(() => vt.waiting('process') === 1, 'the frame to reach the processor');
  assert.equal(scaler.stop(), undefined);
  assert.throws(() => scaler.process(flat(320, 180), 320, 180, 'I420'), error('busy'));
  // release during the frame only clears a flag.
  scaler.release(kept.slot, kept.session);
  vt.hold('process', false);
  await assert.rejects(pending, error('process failed'));
  assert.throws(() => scaler.process(flat(320, 180), 320, 180, 'I420'), error('not started'));
  assert.equal(surfaces.isLive(kept.ioSurface), false);
  assert.equal(vt.liveBuffers(), 0);
});

test('frames are timed at frameIndex/30 s, counted per session, failures included', async () => {
  await startAt(320, 180);
  for (let i = 0; i < 3; i++) {
    const r = await scaler.process(flat(320, 180), 320, 180, 'I420');
    scaler.release(r.slot, r.session);
    assert.deepEqual(vt.lastFrameTime(), { value: i, timescale: 30 });
  }
  vt.fail('process');
  await assert.rejects(scaler.process(flat(320, 180), 320, 180, 'I420'), error('process failed'));
  assert.deepEqual(vt.lastFrameTime(), { value: 3, timescale: 30 });
  vt.fail('process', false);
  await scaler.process(flat(320, 180), 320, 180, 'I420');
  assert.deepEqual(vt.lastFrameTime(), { value: 4, timescale: 30 });
  await startAt(320, 180);
  await scaler.process(flat(320, 180), 320, 180, 'I420');
  assert.deepEqual(vt.lastFrameTime(), { value: 0, timescale: 30 });
});

test('"601" tags BT.601 with SMPTE C primaries; anything else BT.709', async () => {
  await startAt(320, 180);
  const bt601 = { matrix: 'ITU_R_601_4', primaries: 'SMPTE_C', transfer: 'ITU_R_709_2' };
  const bt709 = { matrix: 'ITU_R_709_2', primaries: 'ITU_R_709_2', transfer: 'ITU_R_709_2' };
  const cases = [
    ['601', bt601],
    [undefined, bt709],
    ['709', bt709],
    ['601 ', bt709],
    ['6011', bt709],
    [601, bt709],
    ['601', bt601],
  ];
  for (const [matrix, expected] of cases) {
    const args = [flat(320, 180), 320, 180, 'I420'];
    if (matrix !== undefined) args.push(matrix);
    const r = await scaler.process(...args);
    const { matrix: m, primaries, transfer } = surfaces.read(r.ioSurface);
    assert.deepEqual({ matrix: m, primaries, transfer }, expected, `matrix ${JSON.stringify(matrix)}`);
    scaler.release(r.slot, r.session);
  }
});

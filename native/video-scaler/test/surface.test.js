'use strict';
// video_scaler/surface: views of lent surfaces are the surfaces' own memory, end with the loan,
// and never reach memory that a released slot or an ended session gives up.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { scaler, surfaces, reset, i420 } = require('./helpers');
const { view } = require('../surface.js');

test.beforeEach(reset);
test.after(reset);

const W = 320;
const H = 180;
const gradient = () => i420(W, H, (x, y) => (x + 2 * y) & 0xff, (x) => 64 + (x & 63), (x, y) => 128 + (y & 63));

async function lend(matrix) {
  return scaler.process(gradient(), W, H, 'I420', matrix);
}

// The picture without row padding, as the control addon copies it out.
function packed(surfaceView) {
  return surfaceView.planes.map(({ data, width, height, bytesPerRow }, p) => {
    const rowBytes = p === 0 ? width : 2 * width;
    const out = new Uint8Array(rowBytes * height);
    for (let y = 0; y < height; y++) out.set(data.subarray(y * bytesPerRow, y * bytesPerRow + rowBytes), y * rowBytes);
    return out;
  });
}

test('a view describes the lent surface and its bytes are the surface\'s own', async () => {
  await scaler.start(W, H, [2]);
  for (const [matrix, tags] of [['601', ['ITU_R_601_4', 'SMPTE_C']], [undefined, ['ITU_R_709_2', 'ITU_R_709_2']]]) {
    const lent = await lend(matrix);
    const v = view(lent.ioSurface);
    assert.deepEqual(Object.keys(v), ['width', 'height', 'pixelFormat', 'planes', 'matrix', 'primaries', 'transfer']);
    assert.deepEqual([v.width, v.height, v.pixelFormat], [640, 360, '420v']);
    assert.deepEqual([v.matrix, v.primaries, v.transfer], [...tags, 'ITU_R_709_2']);
    assert.deepEqual(v.planes.map(({ width, height }) => [width, height]), [[640, 360], [320, 180]]);
    for (const plane of v.planes) {
      assert.ok(plane.bytesPerRow >= 640, 'a row of luma, or of Cb/Cr pairs');
      assert.equal(plane.data.byteLength, plane.bytesPerRow * plane.height);
    }
    const copied = surfaces.read(lent.ioSurface);
    const [luma, chroma] = packed(v);
    assert.deepEqual([Buffer.compare(luma, copied.luma), Buffer.compare(chroma, copied.chroma)], [0, 0]);

    // Not a copy: a byte written through the view is in the surface, and a second view of the
    // same loan shares the memory.
    const again = view(lent.ioSurface);
    assert.equal(again.planes[0].data.buffer, v.planes[0].data.buffer);
    v.planes[0].data[0] ^= 0xff;
    assert.equal(surfaces.read(lent.ioSurface).luma[0], v.planes[0].data[0]);
    assert.equal(again.planes[0].data[0], v.planes[0].data[0]);
  }
});

test('every view is detached when its loan ends, and the surface then gives null', async () => {
  const ends = {
    'the slot is released': (lent) => scaler.release(lent.slot, lent.session),
    'the session stops': () => scaler.stop(),
    'a new start replaces the session': () => scaler.start(W, H, [2]),
  };
  for (const [what, end] of Object.entries(ends)) {
    await reset();
    await scaler.start(W, H, [2]);
    const lent = await lend();
    const other = await lend();
    const views = [view(lent.ioSurface), view(lent.ioSurface)];
    const otherView = view(other.ioSurface);
    const ending = end(lent);
    // At once, before the call that ended the loan has returned to the host's next line
    for (const v of views) for (const plane of v.planes) assert.equal(plane.data.byteLength, 0, what);
    assert.equal(view(lent.ioSurface), null, what);
    const otherEnded = what !== 'the slot is released';
    assert.equal(otherView.planes[0].data.byteLength === 0, otherEnded, `${what}: the other slot's view`);
    assert.equal(view(other.ioSurface) === null, otherEnded, what);
    await ending;
  }
});

test('a slot lent again gives a fresh view of the new frame', async () => {
  await scaler.start(W, H, [2]);
  const first = await lend();
  const old = view(first.ioSurface);
  scaler.release(first.slot, first.session);
  const second = await scaler.process(i420(W, H, () => 200, () => 128, () => 128), W, H, 'I420');
  assert.equal(second.slot, first.slot);
  assert.equal(old.planes[0].data.byteLength, 0);
  const fresh = view(second.ioSurface);
  assert.equal(fresh.planes[0].data[fresh.planes[0].bytesPerRow * 100 + 100], 200);
});

test('a stale, forged or malformed reference gives null', async () => {
  await scaler.start(W, H, [2]);
  const lent = await lend();
  const stale = Buffer.from(lent.ioSurface);
  scaler.stop();
  const live = new Uint8Array(64);
  const cases = [stale, Buffer.alloc(8), Buffer.from([1, 2, 3, 4, 5, 6, 7, 8]), new Uint8Array(live.buffer, 8, 8),
    Buffer.alloc(7), Buffer.alloc(16), new Uint8ClampedArray(stale), new BigUint64Array(1), [...stale],
    stale.readBigUInt64LE(0), null, undefined, 'ioSurface'];
  for (const reference of cases) assert.equal(view(reference), null, String(reference));
  assert.equal(view(), null);
});

test('views dropped or kept leave no surface behind once the session ends', async () => {
  const before = surfaces.liveCount();
  await scaler.start(W, H, [2]);
  const kept = view((await lend()).ioSurface);
  for (let i = 0; i < 5; i++) view((await lend()).ioSurface);
  for (let i = 0; i < 4; i++) {
    global.gc();
    await new Promise(setImmediate);
  }
  scaler.stop();
  assert.equal(kept.planes[1].data.byteLength, 0);
  assert.equal(surfaces.liveCount(), before);
});

test('a worker\'s views are detached on its own thread when the host thread ends the loan', async () => {
  await scaler.start(W, H, [2]);
  const lent = await lend();
  const worker = new Worker(`
    const { parentPort } = require('node:worker_threads');
    const { view } = require(${JSON.stringify(path.join(__dirname, '..', 'surface.js'))});
    let held;
    parentPort.on('message', async (message) => {
      if (message.reference) {
        held = view(message.reference);
        parentPort.postMessage({ bytes: held.planes[0].data.byteLength });
      } else {
        // Woken on its own thread: wait for its turn to come, without a timer
        while (held.planes[0].data.byteLength !== 0) await new Promise(setImmediate);
        parentPort.postMessage({ bytes: 0, gone: view(message.again) === null });
      }
    });
  `, { eval: true });
  const answer = () => new Promise((resolve) => worker.once('message', resolve));
  worker.postMessage({ reference: lent.ioSurface });
  assert.ok((await answer()).bytes > 0);
  scaler.release(lent.slot, lent.session);
  worker.postMessage({ again: lent.ioSurface });
  assert.deepEqual(await answer(), { bytes: 0, gone: true });
  // A worker that ends while it holds a view of a surface lent now leaves it in order
  const next = await lend();
  worker.postMessage({ reference: next.ioSurface });
  await answer();
  await worker.terminate();
  scaler.release(next.slot, next.session);
  scaler.stop();
  assert.equal(surfaces.liveCount(), 0);
});

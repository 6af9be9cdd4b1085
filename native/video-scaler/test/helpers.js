'use strict';
// Shared test setup: the addon through index.js, the control addon that plays the system, frame
// makers and a reset that leaves no session, hold or failure behind.
const path = require('node:path');

const scaler = require('..');
const control = require(path.join(__dirname, '..', '..', '..', 'platform', 'control'));
const vt = control.videoToolbox;
const surfaces = control.ioSurface;

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Waits until pred() holds; fails the test after a while instead of hanging.
async function until(pred, what = 'condition', ms = 10000) {
  const end = Date.now() + ms;
  while (!pred()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await delay(2);
  }
}

// Ends whatever a test left running: holds are lifted first so a waiting worker can finish.
async function reset() {
  vt.reset();
  delete process.env.VANTREL_TEST_SYSTEM_VERSION;
  // process says "not started" during a start that opens the first session too, so an idle
  // scaler is one whose start refuses the size rather than being busy.
  const idle = () => {
    try {
      scaler.start(0, 0, []);
    } catch (error) {
      return error.message === 'invalid size or scale';
    }
    return false;
  };
  for (let i = 0; i < 100; i++) {
    try {
      scaler.stop();
      scaler.process(new Uint8Array(0), 0, 0, 'I420');
    } catch (error) {
      if (error.message === 'not started' && idle()) return;
    }
    await delay(5);
  }
  throw new Error('the scaler did not stop');
}

const half = (n) => (n + 1) >> 1;

// An I420 frame of the given size with luma, Cb and Cr from functions of the plane position.
function i420(width, height, luma, cb, cr) {
  const cw = half(width);
  const ch = half(height);
  const frame = new Uint8Array(width * height + 2 * cw * ch);
  for (let y = 0; y < height; y++) for (let x = 0; x < width; x++) frame[y * width + x] = luma(x, y);
  for (let y = 0; y < ch; y++) {
    for (let x = 0; x < cw; x++) {
      frame[width * height + y * cw + x] = cb(x, y);
      frame[width * height + cw * ch + y * cw + x] = cr(x, y);
    }
  }
  return frame;
}

// The same picture as NV12: Cb and Cr interleaved.
function toNV12(frame, width, height) {
  const cw = half(width);
  const ch = half(height);
  const out = new Uint8Array(frame.length);
  out.set(frame.subarray(0, width * height));
  for (let i = 0; i < cw * ch; i++) {
    out[width * height + 2 * i] = frame[width * height + i];
    out[width * height + 2 * i + 1] = frame[width * height + cw * ch + i];
  }
  return out;
}

const flat = (width, height, y = 120, cb = 90, cr = 160) =>
  i420(width, height, () => y, () => cb, () => cr);

module.exports = { scaler, control, vt, surfaces, delay, until, reset, half, i420, toNV12, flat };

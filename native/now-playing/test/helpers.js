'use strict';
// Shared test setup: the addon through index.js, and the control addon that plays the system.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const nowPlaying = require('..');
const controlPath = path.join(__dirname, '..', '..', '..', 'platform', 'control');
const control = require(controlPath);
const system = control.mediaPlayer;

const COMMANDS = ['play', 'pause', 'togglePlayPause', 'previousTrack', 'nextTrack', 'changePlaybackPosition'];
const STOPPED = 3;

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(pred, what = 'condition', ms = 5000) {
  const end = Date.now() + ms;
  while (!pred()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await delay(2);
  }
}

// A valid snapshot of a playing track, with fields replaced or (undefined in `changes` with
// `remove`) taken out.
function snapshot(changes = {}, remove = []) {
  const s = {
    title: 'Blue in Green',
    artist: 'Miles Davis',
    album: 'Kind of Blue',
    duration: 337.5,
    position: 12.25,
    playing: true,
    canPrevious: true,
    canNext: true,
    canPlay: true,
    canPause: true,
    canSeek: true,
    ...changes,
  };
  for (const key of remove) delete s[key];
  return s;
}

// A bridge whose commands are recorded; disposed when fn ends.
async function withBridge(fn) {
  const commands = [];
  const calls = [];
  const bridge = nowPlaying.create(function (...args) {
    calls.push({ self: this, args });
    commands.push(args[0]);
  });
  try {
    await fn(bridge, commands, calls);
  } finally {
    bridge.dispose();
  }
}

// Lets commands queued for this thread arrive.
const settle = () => delay(20);

async function collectGarbage(rounds = 10) {
  for (let i = 0; i < rounds; i++) {
    global.gc();
    await new Promise(setImmediate);
  }
}

function enabledStates() {
  const all = system.commands();
  return Object.fromEntries(COMMANDS.map((c) => [c, all[c].enabled]));
}

function targetCounts() {
  const all = system.commands();
  return COMMANDS.map((c) => all[c].targets);
}

// Nothing published and nothing a remote command could reach.
function assertCleared(assert, what) {
  assert.equal(system.info(), null, `${what}: no information`);
  assert.equal(system.playbackState(), STOPPED, `${what}: stopped`);
  assert.deepEqual(targetCounts(), [0, 0, 0, 0, 0, 0], `${what}: no handlers`);
  assert.ok(Object.values(enabledStates()).every((e) => e === false), `${what}: every command disabled`);
}

// An uncompressed 24-bit BMP of the given size, which stb_image reads.
function bmp(width, height) {
  const row = Math.ceil((width * 3) / 4) * 4;
  const size = 54 + row * height;
  const b = Buffer.alloc(size, 0x40);
  b.write('BM', 0, 'latin1');
  b.writeUInt32LE(size, 2);
  b.writeUInt32LE(0, 6);
  b.writeUInt32LE(54, 10);
  b.writeUInt32LE(40, 14);
  b.writeInt32LE(width, 18);
  b.writeInt32LE(height, 22);
  b.writeUInt16LE(1, 26);
  b.writeUInt16LE(24, 28);
  b.writeUInt32LE(0, 30);
  b.writeUInt32LE(row * height, 34);
  b.writeInt32LE(2835, 38);
  b.writeInt32LE(2835, 42);
  b.writeUInt32LE(0, 46);
  b.writeUInt32LE(0, 50);
  return b;
}

// A scratch folder for image files, inside the build tree so that a killed run leaves nothing
// elsewhere; each run starts it afresh and removes it when the process exits.
function imageFolder() {
  const base = process.env.VANTREL_BUILD_DIR || os.tmpdir();
  const dir = path.join(base, 'test-scratch', `now-playing-${path.basename(require.main?.filename ?? 'node', '.js')}`);
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

module.exports = {
  nowPlaying, control, controlPath, system, COMMANDS, STOPPED, delay, until, snapshot, withBridge, settle,
  collectGarbage, enabledStates, targetCounts, assertCleared, bmp, imageFolder,
};

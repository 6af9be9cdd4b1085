'use strict';
// Shared test setup: the addon through index.js, and the control addon that plays the audio system.
const path = require('node:path');

const audioOutput = require('..');
const control = require(path.join(__dirname, '..', '..', '..', 'platform', 'control'));
const system = control.coreAudio;

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Waits until pred() holds; fails the test after a while instead of hanging.
async function until(pred, what = 'condition', ms = 5000) {
  const end = Date.now() + ms;
  while (!pred()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await delay(2);
  }
}

// Lets every notification delivered so far reach the host callbacks: the listener blocks have run
// once settle() returns, and their calls are then waiting on the host thread.
async function drain() {
  system.settle();
  await delay(30);
}

function builtInSpeaker(extra = {}) {
  return system.addDevice({
    uid: 'BuiltInSpeakerDevice',
    name: 'MacBook Pro Speakers',
    transport: 'bltn',
    dataSource: 'ispk',
    rate: 48000,
    rates: [44100, 48000, 88200, 96000],
    ...extra,
  });
}

function counter() {
  const calls = [];
  const fn = function (...args) {
    calls.push({ self: this, args });
  };
  return { fn, calls };
}

module.exports = { audioOutput, control, system, delay, until, drain, builtInSpeaker, counter };

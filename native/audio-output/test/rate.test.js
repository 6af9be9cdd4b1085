'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { audioOutput, system, drain, until, counter } = require('./helpers');

const BAD_ARGUMENTS = {
  name: 'TypeError',
  message: 'setRate(id, hz) needs a device id and a rate between 8 and 768 kHz',
};
const NO_DEVICE = { name: 'Error', message: 'setRate: no such output device' };

let dac;
test.beforeEach(() => {
  system.reset();
  dac = system.addDevice({ id: 73, uid: 'dac', transport: 'usb ', rate: 44100, rates: [[8000, 768000]] });
});

test('setRate checks its arguments before anything else', () => {
  const cases = [
    [],
    [73],
    [73, '48000'],
    ['73', 48000],
    [73, null],
    [null, 48000],
    [73, 7999.9],
    [73, 768000.1],
    [73, NaN],
    [73, -48000],
    [73, Infinity],
    [0, 7999],
    [73, 48000n],
  ];
  for (const args of cases) {
    assert.throws(() => audioOutput.setRate(...args), BAD_ARGUMENTS, `setRate(${args.map(String).join(', ')})`);
  }
  assert.equal(audioOutput.setRate(73, 8000), 8000);
  assert.equal(audioOutput.setRate(73, 768000), 768000);
  assert.equal(audioOutput.setRate(73, 96000, 'ignored'), 96000);
});

test('setRate refuses ids that do not name an output device', () => {
  const inputOnly = system.addDevice({ uid: 'mic', output: 0, input: 1, rates: [[8000, 768000]] });
  const cases = [0, -1, -73, 0.9, NaN, -Infinity, inputOnly, 4242, 2 ** 32 + 73, Infinity];
  for (const id of cases) {
    assert.throws(() => audioOutput.setRate(id, 48000), NO_DEVICE, `id ${id}`);
  }
  system.fail(dac, 'stm#', 'outp', 'size', -1);
  assert.throws(() => audioOutput.setRate(dac, 48000), NO_DEVICE, 'stream list unreadable');
});

test('a fractional id addresses the device it truncates to', () => {
  assert.equal(audioOutput.setRate(73.9, 48000), 48000);
  assert.equal(audioOutput.device('dac').rate, 48000);
});

test('the highest id saturates instead of wrapping round', () => {
  system.reset();
  system.addDevice({ id: 4294967295, uid: 'last', rates: [[8000, 768000]] });
  assert.equal(audioOutput.setRate(2 ** 40, 88200), 88200);
  assert.equal(audioOutput.device('last').rate, 88200);
});

test('a refused rate reports the status, with its sign', () => {
  system.fail(dac, 'nsrt', 'glob', 'set', -50);
  assert.throws(() => audioOutput.setRate(dac, 48000), {
    name: 'Error',
    message: 'setRate: Core Audio refused the rate (OSStatus -50)',
  });
  system.fail(dac, 'nsrt', 'glob', 'set', 0);
  system.reset();
  const picky = system.addDevice({ uid: 'picky', rate: 44100, rates: [44100, 48000] });
  // The device decides: a rate it does not offer comes back as its own status.
  assert.throws(() => audioOutput.setRate(picky, 96000), {
    name: 'Error',
    message: 'setRate: Core Audio refused the rate (OSStatus 560226676)',
  });
  assert.equal(audioOutput.device('picky').rate, 44100);
});

test('setRate returns the rate the device reports right after the request', async () => {
  assert.equal(audioOutput.setRate(dac, 44100.5), 44100.5, 'the rate is written unchanged');
  system.fail(dac, 'nsrt', 'glob', 'get', -1);
  assert.equal(audioOutput.setRate(dac, 96000), 0, 'unreadable after a successful write');
  system.fail(dac, 'nsrt', 'glob', 'get', 0);
  assert.equal(audioOutput.device('dac').rate, 96000);

  // A device that switches later still reports its old rate; a watch tells when it switches.
  const slow = system.addDevice({ uid: 'slow', rate: 44100, rates: [44100, 48000], deferRateChanges: true });
  const { fn, calls } = counter();
  const unwatch = audioOutput.watch(fn);
  try {
    assert.equal(audioOutput.setRate(slow, 48000), 44100);
    await drain();
    assert.equal(calls.length, 0);
    system.setRate(slow, 48000);
    await until(() => calls.length === 1, 'the switch to be reported');
    assert.equal(audioOutput.device('slow').rate, 48000);
  } finally {
    unwatch();
  }
});

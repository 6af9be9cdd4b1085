'use strict';
// audio_output on a real sound server: a private PipeWire daemon (test/fixtures/pipewire) with null
// sinks and no session manager. The stand-in picks its backend on the process's first call, so the
// daemon is up, and this process pointed at it, before the addon is first used.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const pipewire = require('../../../test/fixtures/pipewire');

const REFUSED = { name: 'Error', message: 'setRate: Core Audio refused the rate (OSStatus 560226676)' };  // '!dat'
const NO_DEVICE = { name: 'Error', message: 'setRate: no such output device' };

let pw;
let audioOutput;
let coreAudio;

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(pred, what, ms = 5000) {
  const end = Date.now() + ms;
  while (!pred()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await delay(5);
  }
}

function serialOf(name) {
  return Number(pw.node(name).info.props['object.serial']);
}

test.before(async () => {
  pw = await pipewire.start();
  process.env.XDG_RUNTIME_DIR = pw.runtimeDir;
  delete process.env.PIPEWIRE_REMOTE;
  delete process.env.VANTREL_AUDIO_BACKEND;
  audioOutput = require('..');
  coreAudio = require(path.join(__dirname, '..', '..', '..', 'platform', 'control')).coreAudio;
});

test.after(() => pipewire.stop(pw));

// Each test leaves the daemon as it found it: no forced rate, no default named.
test.afterEach(() => {
  if (!pw.child) return;
  pw.setSetting('clock.force-rate', 0);
  pw.setDefault(null);
});

test('the stand-in runs on the daemon and reports each sink', () => {
  assert.equal(coreAudio.backend(), 'pipewire');
  const expected = {
    'studio-monitors': { name: 'Studio Monitors', rate: 48000, rates: [44100, 48000, 88200, 96000] },
    // opens at 44100 only: the one allowed rate it accepts, and the rate it would open at
    'desk-dac': { name: 'Desk DAC', rate: 44100, rates: [44100] },
  };
  for (const [uid, want] of Object.entries(expected)) {
    const record = audioOutput.device(uid);
    assert.deepEqual(record, { id: serialOf(uid), uid, name: want.name, transport: 'virtual', rate: want.rate,
      rates: want.rates }, uid);
    assert.deepEqual(Object.keys(record), ['id', 'uid', 'name', 'transport', 'rate', 'rates'], 'no data source');
  }
  assert.equal(audioOutput.device('no-such-sink'), null);
});

test('current() is the default sink: the one named in the default metadata, else the highest priority', async () => {
  assert.equal(audioOutput.current().uid, 'desk-dac', 'priority.session 1000 beats 900');
  pw.setDefault('studio-monitors');
  await until(() => audioOutput.current()?.uid === 'studio-monitors', 'the named default');
  assert.deepEqual(audioOutput.current(), audioOutput.device('studio-monitors'));
  pw.setDefault('gone-sink');
  await until(() => audioOutput.current()?.uid === 'desk-dac', 'the fallback when the named sink is missing');
});

test('setRate switches the running graph to an allowed rate', async () => {
  const tone = await pw.playInto('studio-monitors');
  try {
    const id = audioOutput.device('studio-monitors').id;
    await until(() => pw.formatRate('studio-monitors') === 48000, 'the sink running');
    await until(() => audioOutput.device('studio-monitors').rate === 48000, 'the rate of its format');
    // the graph switches a few milliseconds after the request: either rate may be read right after it
    assert.ok([48000, 96000].includes(audioOutput.setRate(id, 96000)));
    assert.equal(pw.setting('clock.force-rate'), '96000');
    await until(() => pw.formatRate('studio-monitors') === 96000, 'the running sink\'s format at 96 kHz');
    await until(() => audioOutput.device('studio-monitors').rate === 96000, 'the new rate read back');
  } finally {
    await tone.stop();
  }
});

test('setRate on an idle sink reads the new rate at once; refused rates write nothing', () => {
  const monitors = audioOutput.device('studio-monitors').id;
  assert.equal(audioOutput.setRate(monitors, 88200), 88200);
  assert.equal(pw.setting('clock.force-rate'), '88200');
  const desk = audioOutput.device('desk-dac').id;
  for (const [id, hz, what] of [[monitors, 22050, 'not an allowed rate'], [monitors, 44100.5, 'not a whole rate'],
    [desk, 96000, 'allowed, but the sink cannot open at it']]) {
    assert.throws(() => audioOutput.setRate(id, hz), REFUSED, what);
    assert.equal(pw.setting('clock.force-rate'), '88200', `${what}: nothing written`);
  }
  assert.throws(() => audioOutput.setRate(999999, 48000), NO_DEVICE);
});

test('a watch sees sinks come and go, the default change and the rate change', async () => {
  const calls = [];
  const unwatch = audioOutput.watch(() => calls.push(Date.now()));
  try {
    const step = async (what, change, done) => {
      const before = calls.length;
      await change();
      await until(() => calls.length > before && done(), what);
    };
    await step('a sink added', () => pw.createSink('usb-dac', { description: 'USB DAC' }),
      () => audioOutput.device('usb-dac') !== null);
    const first = audioOutput.device('usb-dac');
    assert.deepEqual(first, { id: serialOf('usb-dac'), uid: 'usb-dac', name: 'USB DAC', transport: 'virtual',
      rate: 48000, rates: [44100, 48000, 88200, 96000] });
    await step('the default changed', () => pw.setDefault('usb-dac'), () => audioOutput.current()?.uid === 'usb-dac');
    await step('the rate changed by another application', () => pw.setSetting('clock.force-rate', 96000),
      () => audioOutput.device('usb-dac').rate === 96000);
    await step('the default sink removed', () => pw.destroy('usb-dac'),
      () => audioOutput.device('usb-dac') === null && audioOutput.current()?.uid === 'desk-dac');
    // made again, it is another device: PipeWire reuses the global id, not the serial
    await step('the sink made again', () => pw.createSink('usb-dac'), () => audioOutput.device('usb-dac') !== null);
    assert.notEqual(audioOutput.device('usb-dac').id, first.id);
    await pw.destroy('usb-dac');
    await until(() => audioOutput.device('usb-dac') === null, 'the sink gone');
  } finally {
    unwatch();
  }
  const after = calls.length;
  pw.setSetting('clock.force-rate', 44100);
  await delay(200);
  assert.equal(calls.length, after, 'no call after unwatch()');
});

test('a fresh process picks the model when no daemon is reachable or the model is asked for', () => {
  const empty = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-no-pipewire-'));
  try {
    const cases = [
      ['no pipewire-0 in XDG_RUNTIME_DIR', { XDG_RUNTIME_DIR: empty }, 'model', null],
      ['no XDG_RUNTIME_DIR', { XDG_RUNTIME_DIR: undefined }, 'model', null],
      ['PIPEWIRE_REMOTE names no daemon', { XDG_RUNTIME_DIR: empty, PIPEWIRE_REMOTE: `${empty}/nothing` }, 'model', null],
      ['VANTREL_AUDIO_BACKEND=model beside a daemon', { VANTREL_AUDIO_BACKEND: 'model' }, 'model', null],
      ['the daemon reachable', {}, 'pipewire', 'desk-dac'],
    ];
    const script = `const a = require(${JSON.stringify(path.join(__dirname, '..'))});
      const c = require(${JSON.stringify(path.join(__dirname, '..', '..', '..', 'platform', 'control'))}).coreAudio;
      const current = a.current();
      console.log(JSON.stringify({ backend: c.backend(), current: current && current.uid }));`;
    for (const [what, extra, backend, current] of cases) {
      const env = { ...process.env, ...extra };
      for (const [k, v] of Object.entries(extra)) if (v === undefined) delete env[k];
      const r = spawnSync(process.execPath, ['-e', script], { env, encoding: 'utf8', timeout: 20000 });
      assert.equal(r.status, 0, `${what}: ${r.stderr}`);
      assert.deepEqual(JSON.parse(r.stdout), { backend, current }, what);
    }
  } finally {
    fs.rmSync(empty, { recursive: true, force: true });
  }
});

// Last: it takes the daemon down.
test('the daemon killed under a running watch: no devices, then the devices of a restarted daemon', async () => {
  const calls = [];
  const unwatch = audioOutput.watch(() => calls.push(Date.now()));
  try {
    const desk = audioOutput.device('desk-dac').id;
    pw.kill();
    await until(() => calls.length > 0 && audioOutput.current() === null, 'the devices gone');
    assert.equal(audioOutput.device('desk-dac'), null);
    assert.throws(() => audioOutput.setRate(desk, 44100), NO_DEVICE);

    const before = calls.length;
    await pw.restart();
    await until(() => calls.length > before && audioOutput.device('desk-dac') !== null, 'the devices back', 10000);
    assert.equal(audioOutput.current().uid, 'desk-dac');
    // the restarted daemon counts its serials from the start again: its sinks are new devices all the
    // same, and the running watch follows them
    assert.notEqual(audioOutput.device('desk-dac').id, desk);
    const seen = calls.length;
    pw.setSetting('clock.force-rate', 88200);
    await until(() => calls.length > seen && audioOutput.device('studio-monitors').rate === 88200,
      'a rate change after the restart');
  } finally {
    unwatch();
  }
});

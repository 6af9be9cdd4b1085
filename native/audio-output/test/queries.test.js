'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { audioOutput, control, system, builtInSpeaker } = require('./helpers');

test.beforeEach(() => system.reset());

test('the binary exports four functions as non-enumerable, read-only properties; the package as plain ones', () => {
  const binding = require(path.resolve(process.env.VANTREL_ADDON_DIR, 'audio_output.node'));
  assert.deepEqual(Object.keys(binding), []);
  for (const name of ['current', 'device', 'setRate', 'watch']) {
    const descriptor = Object.getOwnPropertyDescriptor(binding, name);
    assert.equal(typeof descriptor.value, 'function', name);
    assert.equal(descriptor.enumerable, false, name);
    assert.equal(descriptor.writable, false, name);
    assert.equal(descriptor.configurable, false, name);
  }
  // The package's exports: the same functions, enumerable for spreading and ESM named imports
  assert.deepEqual(Object.keys(audioOutput), ['current', 'device', 'setRate', 'watch']);
  for (const name of Object.keys(audioOutput)) assert.equal(audioOutput[name], binding[name], name);
});

test('a record carries the device properties in a fixed key order', () => {
  const id = builtInSpeaker({ id: 73, name: 'Haut-parleurs « MacBook » 🎵', dataSource: 'hdpn' });
  system.setDefaultOutput(id);
  const record = audioOutput.current();
  assert.deepEqual(Object.keys(record), ['id', 'uid', 'name', 'transport', 'dataSource', 'rate', 'rates']);
  assert.deepEqual(record, {
    id: 73,
    uid: 'BuiltInSpeakerDevice',
    name: 'Haut-parleurs « MacBook » 🎵',
    transport: 'built-in',
    dataSource: 'headphones',
    rate: 48000,
    rates: [44100, 48000, 88200, 96000],
  });
  const usb = system.addDevice({ uid: 'usb-1', name: 'DAC', transport: 'usb ', rate: 96000, rates: [96000] });
  assert.deepEqual(Object.keys(audioOutput.device('usb-1')), ['id', 'uid', 'name', 'transport', 'rate', 'rates']);
  assert.equal(audioOutput.device('usb-1').id, usb);
});

test('transport codes map to transport classes', () => {
  const cases = [
    ['airp', 'airplay'],
    ['blea', 'bluetooth'],
    ['bltn', 'built-in'],
    ['blue', 'bluetooth'],
    ['fgrp', 'aggregate'],
    ['grup', 'aggregate'],
    ['usb ', 'usb'],
    ['virt', 'virtual'],
    ['pci ', 'other'],
    ['1394', 'other'],
    ['hdmi', 'other'],
    ['dprt', 'other'],
    ['thun', 'other'],
    ['eavb', 'other'],
    ['USB ', 'other'],
    [0, 'other'],
  ];
  for (const [code, expected] of cases) {
    system.reset();
    system.addDevice({ uid: 'd', transport: code });
    assert.equal(audioOutput.device('d').transport, expected, `transport ${code}`);
  }
  system.reset();
  const id = system.addDevice({ uid: 'd', transport: 'bltn', dataSource: 'ispk' });
  system.fail(id, 'tran', 'glob', 'get', -1);
  const record = audioOutput.device('d');
  assert.equal(record.transport, 'other');
  assert.equal('dataSource' in record, false, 'no data source unless the transport reads as built-in');
});

test('the data source is reported for built-in devices only', () => {
  const cases = [
    { transport: 'bltn', dataSource: 'hdpn', expected: 'headphones' },
    { transport: 'bltn', dataSource: 'ispk', expected: 'speaker' },
    { transport: 'bltn', dataSource: 'lspk', expected: 'other' },
    { transport: 'bltn', dataSource: 0, expected: 'other' },
    { transport: 'bltn', expected: undefined },
    { transport: 'usb ', dataSource: 'hdpn', expected: undefined },
    { transport: 'blue', dataSource: 'ispk', expected: undefined },
  ];
  for (const { expected, ...spec } of cases) {
    system.reset();
    system.addDevice({ uid: 'd', ...spec });
    const record = audioOutput.device('d');
    assert.equal(record.dataSource, expected, JSON.stringify(spec));
    assert.equal('dataSource' in record, expected !== undefined, JSON.stringify(spec));
  }
  system.reset();
  const id = system.addDevice({ uid: 'd', transport: 'bltn', dataSource: 'hdpn' });
  system.fail(id, 'ssrc', 'outp', 'get', 560947818);
  assert.equal('dataSource' in audioOutput.device('d'), false);
});

test('listed rates turn ranges into distinct ascending rates', () => {
  const cases = [
    { rates: [44100, 48000], expected: [44100, 48000] },
    { rates: [48000, 44100], expected: [44100, 48000] },
    { rates: [[8000, 192000]], expected: [44100, 48000, 88200, 96000, 176400, 192000] },
    { rates: [[44100, 48000]], expected: [44100, 48000] },
    { rates: [[44100.4, 767999.6]], expected: [44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000, 705600, 768000] },
    { rates: [[44100.6, 767999.4]], expected: [48000, 88200, 96000, 176400, 192000, 352800, 384000, 705600] },
    { rates: [44100, 44100.5], expected: [44100] },
    { rates: [[44100, 44100.9]], expected: [44100] },
    { rates: [22050], expected: [22050] },
    { rates: [[8000, 50000], [44100, 96000], 48000], expected: [44100, 48000, 88200, 96000] },
    { rates: [[8000, 32000], 32000, 11025], expected: [11025, 32000] },
    { rates: [], expected: [] },
  ];
  for (const { rates, expected } of cases) {
    system.reset();
    system.addDevice({ uid: 'd', rates });
    assert.deepEqual(audioOutput.device('d').rates, expected, JSON.stringify(rates));
  }
});

test('failed reads degrade to fixed values', () => {
  const cases = [
    { fail: ['uid ', 'glob', 'get'], field: 'uid', expected: '' },
    { fail: ['lnam', 'glob', 'get'], field: 'name', expected: '' },
    { fail: ['nsrt', 'glob', 'get'], field: 'rate', expected: 0 },
    { fail: ['nsr#', 'glob', 'size'], field: 'rates', expected: [] },
    { fail: ['nsr#', 'glob', 'get'], field: 'rates', expected: [] },
  ];
  for (const { fail, field, expected } of cases) {
    system.reset();
    const id = builtInSpeaker();
    system.setDefaultOutput(id);
    system.fail(id, ...fail, -10851);
    assert.deepEqual(audioOutput.current()[field], expected, fail.join(' '));
  }
  system.reset();
  system.setDefaultOutput(builtInSpeaker({ uid: null, name: null }));
  assert.equal(audioOutput.current().uid, '');
  assert.equal(audioOutput.current().name, '');
});

test('current() is null without a usable default output device', () => {
  assert.equal(audioOutput.current(), null, 'no device at all');
  const speaker = builtInSpeaker();
  assert.equal(audioOutput.current(), null, 'default output 0');
  system.setDefaultOutput(speaker);
  assert.equal(audioOutput.current().id, speaker);
  system.fail(1, 'dOut', 'glob', 'get', -1);
  assert.equal(audioOutput.current(), null, 'default output unreadable');
  system.fail(1, 'dOut', 'glob', 'get', 0);
  const microphone = system.addDevice({ uid: 'mic', output: 0, input: 1 });
  system.setDefaultOutput(microphone);
  assert.equal(audioOutput.current(), null, 'default device without output streams');
  system.setDefaultOutput(4242);
  assert.equal(audioOutput.current(), null, 'default device that does not exist');
  system.setDefaultOutput(speaker);
  system.fail(speaker, 'stm#', 'outp', 'size', -1);
  assert.equal(audioOutput.current(), null, 'stream list unreadable');
});

test('device() only looks up strings and never throws', () => {
  builtInSpeaker();
  for (const args of [[], [42], [{}], [null], [undefined], [Symbol('x')], [['BuiltInSpeakerDevice']]]) {
    assert.equal(audioOutput.device(...args), null, String(args.length ? typeof args[0] : 'no argument'));
  }
  assert.equal(audioOutput.device('BuiltInSpeakerDevice', 'extra', 1).uid, 'BuiltInSpeakerDevice');
});

test('device() matches the UID exactly, first output device in list order', () => {
  const first = system.addDevice({ uid: 'Same', name: 'first' });
  system.addDevice({ uid: 'Same', name: 'second' });
  system.addDevice({ uid: 'Kopfhörer', name: 'umlaut' });
  const inputOnly = system.addDevice({ uid: 'Mic', output: 0, input: 2 });
  system.setDefaultOutput(inputOnly);
  assert.equal(audioOutput.device('Same').id, first);
  assert.equal(audioOutput.device('same'), null, 'case-sensitive');
  assert.equal(audioOutput.device('Sam'), null, 'no prefix match');
  assert.equal(audioOutput.device('Same\0'), null, 'same length required');
  assert.equal(audioOutput.device('Kopfhörer').name, 'umlaut');
  assert.equal(audioOutput.device('Mic'), null, 'input-only devices are invisible');
  assert.equal(audioOutput.device('missing'), null);
  assert.equal(audioOutput.device(''), null, 'every UID is readable');
});

test('device("") finds the first output device whose UID cannot be read', () => {
  system.addDevice({ uid: 'a' });
  system.addDevice({ uid: null, output: 0, input: 1 });
  const nullUid = system.addDevice({ uid: null, name: 'null uid' });
  const failing = system.addDevice({ uid: 'b', name: 'failing' });
  system.fail(failing, 'uid ', 'glob', 'get', -50);
  assert.equal(audioOutput.device('').id, nullUid);
  system.removeDevice(nullUid);
  assert.equal(audioOutput.device('').id, failing);
});

test('device() finds nothing when the device list cannot be read', () => {
  builtInSpeaker();
  for (const op of ['size', 'get']) {
    system.fail(1, 'dev#', 'glob', op, -1);
    assert.equal(audioOutput.device('BuiltInSpeakerDevice'), null, op);
    system.fail(1, 'dev#', 'glob', op, 0);
  }
  assert.notEqual(audioOutput.device('BuiltInSpeakerDevice'), null);
});

test('queries release every string they read', () => {
  system.setDefaultOutput(builtInSpeaker());
  system.addDevice({ uid: 'usb', name: 'DAC' });
  const before = control.coreFoundation.liveObjects();
  for (let i = 0; i < 50; i++) {
    audioOutput.current();
    audioOutput.device('usb');
    audioOutput.device('nothing');
  }
  assert.equal(control.coreFoundation.liveObjects(), before);
});

'use strict';
const audioOutput = require('../../native/audio-output');
const system = require('../../platform/control').coreAudio;

if (system.backend() === 'pipewire') {
  // A PipeWire daemon is running: the real sinks, read only (a rate change would move the whole graph).
  console.log('PipeWire is running; current device:', audioOutput.current());
  const timer = setTimeout(() => console.log('no change reported in 2 s'), 2000);
  const unwatch = audioOutput.watch(() => {
    console.log('the output setup changed; current device:', audioOutput.current());
    unwatch();
    clearTimeout(timer);
  });
  return;
}

// No sound server here: the control addon plays the audio system.
const speakers = system.addDevice({
  uid: 'BuiltInSpeakerDevice', name: 'MacBook Pro Speakers', transport: 'bltn', dataSource: 'ispk',
  rate: 48000, rates: [44100, 48000, 88200, 96000],
});
system.addDevice({ uid: 'AppleUSBAudioEngine:DAC', name: 'USB DAC', transport: 'usb ', rate: 44100, rates: [[8000, 192000]] });
system.setDefaultOutput(speakers);

console.log('current device:', audioOutput.current());
console.log('USB DAC:', audioOutput.device('AppleUSBAudioEngine:DAC'));
console.log('setRate(speakers, 96000) ->', audioOutput.setRate(speakers, 96000));

// A watch never keeps the process alive, so the demo waits for the change with a timer.
const timer = setTimeout(() => console.log('no change reported'), 2000);
const unwatch = audioOutput.watch(() => {
  console.log('headphones plugged in; current device:', audioOutput.current());
  unwatch();
  clearTimeout(timer);
});
system.setDataSource(speakers, 'hdpn');

'use strict';
// The output device for the page: what audio_output says of the default device, again whenever
// its watch fires, and the device's rate set to the track's where the device offers it.
const path = require('node:path');

const audio = require(path.join(__dirname, '..', '..', 'native/audio-output'));

class Devices {
  constructor(onChange) {
    this.wanted = null;
    this.unwatch = audio.watch(() => onChange(this.describe()));
  }

  describe() {
    const device = audio.current();
    if (!device) return { device: null, wanted: this.wanted };
    const { name, uid, transport, rate, rates } = device;
    return { device: { name, uid, transport, rate, rates }, wanted: this.wanted };
  }

  // The track's rate: set when the device offers it; otherwise the device keeps its own.
  follow(rate) {
    this.wanted = rate || null;
    const device = audio.current();
    if (!device || !rate || device.rate === rate || !device.rates.includes(rate)) return;
    audio.setRate(device.id, rate);
  }

  stop() {
    this.unwatch();
  }
}

module.exports = { Devices };

// Standard MIDI files from timed notes. Times are seconds: the file runs at a fixed 120 BPM with
// 480 ticks to the quarter, so a tick is 1/960 s and the song's own tempo lives in the note times
// (tempo drift included), not in tempo events.
'use strict';

const TICKS_PER_QUARTER = 480;
const TICKS_PER_SECOND = 960;

function varLength(n) {
  const bytes = [n & 0x7f];
  for (n >>>= 7; n > 0; n >>>= 7) bytes.unshift((n & 0x7f) | 0x80);
  return bytes;
}

function chunk(id, body) {
  const head = Buffer.alloc(8);
  head.write(id, 0, 'latin1');
  head.writeUInt32BE(body.length, 4);
  return Buffer.concat([head, Buffer.from(body)]);
}

// One track per channel. `notes`: {time, duration, channel, key, velocity}; `programs`: channel ->
// General MIDI program (0-based); channel 9 is the drum kit.
function midiFile(notes, programs) {
  const tempo = [0x00, 0xff, 0x51, 0x03, 0x07, 0xa1, 0x20]; // 500000 µs a quarter
  const tracks = [chunk('MTrk', [...tempo, 0x00, 0xff, 0x2f, 0x00])];
  const channels = [...new Set(notes.map((n) => n.channel))].sort((a, b) => a - b);
  for (const channel of channels) {
    const events = [];
    for (const n of notes.filter((x) => x.channel === channel)) {
      const on = Math.max(0, Math.round(n.time * TICKS_PER_SECOND));
      const off = Math.max(on + 1, Math.round((n.time + n.duration) * TICKS_PER_SECOND));
      const velocity = Math.max(1, Math.min(127, Math.round(n.velocity)));
      // Offs sort before ons at the same tick, so a repeated key is not cut by its own last note.
      events.push({ tick: on, order: 1, bytes: [0x90 | channel, n.key, velocity] });
      events.push({ tick: off, order: 0, bytes: [0x80 | channel, n.key, 0] });
    }
    events.sort((a, b) => a.tick - b.tick || a.order - b.order || a.bytes[1] - b.bytes[1]);
    const body = [];
    if (programs[channel] !== undefined) body.push(0x00, 0xc0 | channel, programs[channel]);
    let last = 0;
    for (const e of events) {
      body.push(...varLength(e.tick - last), ...e.bytes);
      last = e.tick;
    }
    body.push(0x00, 0xff, 0x2f, 0x00);
    tracks.push(chunk('MTrk', body));
  }
  const header = [0, 1, 0, tracks.length, TICKS_PER_QUARTER >> 8, TICKS_PER_QUARTER & 0xff];
  return Buffer.concat([chunk('MThd', header), ...tracks]);
}

module.exports = { midiFile };

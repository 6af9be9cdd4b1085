// A synthesised singer for the band dev set: each note of the lead is a syllable that espeak-ng
// speaks in one of its voices, moved to the note's pitch and stretched to its length by sox, with
// a singer's vibrato and a soft attack and release. Not a good singer, but a voice with formants,
// consonants and a pitch that moves, which sampled "oohs" lack.
'use strict';

const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { readWav } = require('./beat-metrics');

const RATE = 44100;
const SYLLABLES = ['la', 'na', 'da', 'oh', 'yeah', 'hey', 'lo', 'ma', 'no', 'day', 'way', 'love', 'go', 'see', 'you', 'my'];
// Part of the render cache key.
const SINGER_RECIPE = 'espeak-ng -s 100, sox pitch/tempo -s, vibrato 5.5 Hz 0.35 st after 0.15 s';

function run(command, args) {
  const done = spawnSync(command, args, { encoding: 'utf8', maxBuffer: 64 << 20 });
  if (done.status !== 0) throw new Error(`${command} ${args.join(' ')} failed: ${done.stderr || done.error}`);
}

// Fundamental of a voiced stretch by autocorrelation (70-500 Hz), over the loudest part.
function pitchOf(samples, rate) {
  const length = Math.min(samples.length, Math.round(0.08 * rate));
  let best = 0;
  let bestAt = 0;
  for (let start = 0; start + length <= samples.length; start += Math.round(length / 2)) {
    let energy = 0;
    for (let i = start; i < start + length; ++i) energy += samples[i] * samples[i];
    if (energy > best) {
      best = energy;
      bestAt = start;
    }
  }
  const frame = samples.subarray(bestAt, bestAt + length);
  let lag = 0;
  let top = -Infinity;
  for (let l = Math.floor(rate / 500); l <= Math.ceil(rate / 70); ++l) {
    let sum = 0;
    for (let i = 0; i + l < frame.length; ++i) sum += frame[i] * frame[i + l];
    sum /= frame.length - l;
    if (sum > top) {
      top = sum;
      lag = l;
    }
  }
  return rate / lag;
}

// The syllable without the silence espeak-ng puts around it.
function trimmed(samples) {
  const floor = 0.01;
  let from = 0;
  let to = samples.length;
  while (from < to && Math.abs(samples[from]) < floor) ++from;
  while (to > from && Math.abs(samples[to - 1]) < floor) --to;
  return samples.subarray(from, to);
}

// 16-bit PCM, the same samples in each channel.
function writeWav(file, samples, rate, channels) {
  const data = Buffer.alloc(samples.length * 2 * channels);
  for (let i = 0; i < samples.length; ++i) {
    const v = Math.max(-32767, Math.min(32767, Math.round(samples[i] * 32767)));
    for (let c = 0; c < channels; ++c) data.writeInt16LE(v, 2 * (i * channels + c));
  }
  const head = Buffer.alloc(44);
  head.write('RIFF', 0, 'latin1');
  head.writeUInt32LE(36 + data.length, 4);
  head.write('WAVEfmt ', 8, 'latin1');
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(1, 20);
  head.writeUInt16LE(channels, 22);
  head.writeUInt32LE(rate, 24);
  head.writeUInt32LE(rate * 2 * channels, 28);
  head.writeUInt16LE(2 * channels, 32);
  head.writeUInt16LE(16, 34);
  head.write('data', 36, 'latin1');
  head.writeUInt32LE(data.length, 40);
  fs.writeFileSync(file, Buffer.concat([head, data]));
}

// Sings `notes` ({time, duration, key}) in `voice` into a stereo WAV of `seconds` at `out`; `pick`
// gives repeatable numbers in [0, 1) for the choice of syllables. Returns the stem's RMS over the
// time it sings.
function singStem(notes, voice, seconds, work, out, pick) {
  const stem = new Float32Array(Math.ceil(seconds * RATE));
  const spoken = new Map();
  const syllable = (text) => {
    if (!spoken.has(text)) {
      const file = path.join(work, `syllable-${spoken.size}.wav`);
      run('espeak-ng', ['-v', voice, '-s', '100', '-z', '-w', file, text]);
      const audio = readWav(file);
      const voiced = trimmed(audio.samples);
      writeWav(file, voiced, audio.rate, 1);
      spoken.set(text, { file, pitch: pitchOf(voiced, audio.rate), seconds: voiced.length / audio.rate });
    }
    return spoken.get(text);
  };
  const noteFile = path.join(work, 'note.wav');
  let energy = 0;
  let voiced = 0;
  for (const note of notes) {
    const said = syllable(SYLLABLES[Math.floor(pick() * SYLLABLES.length)]);
    const target = 440 * Math.pow(2, (note.key - 69) / 12);
    const cents = Math.round(1200 * Math.log2(target / said.pitch));
    const stretch = Math.max(0.1, Math.min(10, said.seconds / note.duration));
    run('sox', [said.file, '-r', String(RATE), noteFile, 'pitch', String(cents), 'tempo', '-s', stretch.toFixed(4)]);
    const sung = readWav(noteFile).samples;
    // Vibrato: the note read at a rate that swings a third of a semitone either way, 5.5 times a
    // second, once the note has settled.
    const length = Math.min(sung.length, Math.round(note.duration * RATE));
    const start = Math.round(note.time * RATE);
    let phase = 0;
    for (let i = 0; i < length && start + i < stem.length; ++i) {
      const t = i / RATE;
      const depth = t < 0.15 ? 0 : Math.min(1, (t - 0.15) / 0.2) * 0.35;
      phase += Math.pow(2, (depth * Math.sin(2 * Math.PI * 5.5 * t)) / 12);
      const k = Math.floor(phase);
      if (k + 1 >= sung.length) break;
      const v = sung[k] + (phase - k) * (sung[k + 1] - sung[k]);
      const gain = Math.min(1, t / 0.015, (length - i) / RATE / 0.04);
      stem[start + i] += v * gain;
      energy += v * gain * v * gain;
      ++voiced;
    }
  }
  let peak = 0;
  for (const v of stem) peak = Math.max(peak, Math.abs(v));
  const scale = peak > 0 ? 0.9 / peak : 1;
  for (let i = 0; i < stem.length; ++i) stem[i] *= scale;
  writeWav(out, stem, RATE, 2);
  return voiced > 0 ? Math.sqrt(energy / voiced) * scale : 0;
}

module.exports = { singStem, SINGER_RECIPE };

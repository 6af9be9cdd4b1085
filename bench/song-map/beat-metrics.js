// Reading a render and scoring a song map's beats and bars against a known grid.
'use strict';

const fs = require('fs');

// Mono samples of a PCM or float WAV file.
function readWav(file) {
  const b = fs.readFileSync(file);
  if (b.toString('latin1', 0, 4) !== 'RIFF' || b.toString('latin1', 8, 12) !== 'WAVE') throw new Error(`${file}: not a WAV file`);
  let format = null;
  let data = null;
  for (let at = 12; at + 8 <= b.length; ) {
    const id = b.toString('latin1', at, at + 4);
    const size = b.readUInt32LE(at + 4);
    const body = b.subarray(at + 8, Math.min(b.length, at + 8 + size));
    if (id === 'fmt ') {
      let tag = body.readUInt16LE(0);
      if (tag === 0xfffe) tag = body.readUInt16LE(24);
      format = { tag, channels: body.readUInt16LE(2), rate: body.readUInt32LE(4), bits: body.readUInt16LE(14) };
    } else if (id === 'data') {
      data = body;
    }
    at += 8 + size + (size & 1);
  }
  if (!format || !data) throw new Error(`${file}: no format or no data`);
  const { tag, channels, rate, bits } = format;
  const width = bits / 8;
  const frames = Math.floor(data.length / (width * channels));
  const samples = new Float32Array(frames);
  const read =
    tag === 3 && bits === 32
      ? (o) => data.readFloatLE(o)
      : tag === 1 && bits === 16
        ? (o) => data.readInt16LE(o) / 32768
        : tag === 1 && bits === 24
          ? (o) => data.readIntLE(o, 3) / 8388608
          : tag === 1 && bits === 32
            ? (o) => data.readInt32LE(o) / 2147483648
            : null;
  if (!read) throw new Error(`${file}: unsupported sample format ${tag}/${bits}`);
  for (let i = 0; i < frames; ++i) {
    let sum = 0;
    for (let c = 0; c < channels; ++c) sum += read((i * channels + c) * width);
    samples[i] = sum / channels;
  }
  return { rate, samples, seconds: frames / rate };
}

// The span that is scored: from 5 s after the first sound to 5 s before the last (sound: 23 ms
// frames above -50 dBFS), so that a silent lead-in or tail does not count as missed beats.
function scoredSpan(audio, margin = 5) {
  const frame = 1024;
  const floor = Math.pow(10, -50 / 20);
  let first = -1;
  let last = -1;
  for (let start = 0; start + frame <= audio.samples.length; start += frame) {
    let sum = 0;
    for (let i = start; i < start + frame; ++i) sum += audio.samples[i] * audio.samples[i];
    if (Math.sqrt(sum / frame) > floor) {
      if (first < 0) first = start;
      last = start + frame;
    }
  }
  if (first < 0) return [0, 0];
  return [first / audio.rate + margin, last / audio.rate - margin];
}

// The shift of the grid (seconds, within ±80 ms) at which the audio's energy rises line up best
// with it: a check that the render's first beat really is at 0.
function gridOffset(audio, beats) {
  const hop = 128;
  const n = Math.floor(audio.samples.length / hop);
  const flux = new Float64Array(n);
  let previous = 0;
  for (let k = 0; k < n; ++k) {
    let sum = 0;
    for (let i = k * hop; i < (k + 1) * hop; ++i) sum += audio.samples[i] * audio.samples[i];
    const level = Math.log(sum + 1e-9);
    flux[k] = k > 0 ? Math.max(0, level - previous) : 0;
    previous = level;
  }
  const step = hop / audio.rate;
  let best = 0;
  let bestScore = -1;
  for (let lag = -Math.round(0.08 / step); lag <= Math.round(0.08 / step); ++lag) {
    let score = 0;
    for (const b of beats) {
      const k = Math.round(b / step) + lag;
      if (k >= 0 && k < n) score += flux[k];
    }
    if (score > bestScore) {
      bestScore = score;
      best = lag * step;
    }
  }
  return best;
}

const inside = (list, [lo, hi]) => list.filter((t) => t >= lo && t <= hi);

// F-measure with one-to-one matches within ±window seconds, with its precision and recall.
function matches(truth, found, window = 0.07) {
  if (truth.length === 0 || found.length === 0) return { f: 0, precision: 0, recall: 0 };
  let hits = 0;
  let j = 0;
  for (const t of truth) {
    while (j < found.length && found[j] < t - window) ++j;
    if (j < found.length && Math.abs(found[j] - t) <= window) {
      ++hits;
      ++j;
    }
  }
  const precision = hits / found.length;
  const recall = hits / truth.length;
  return { f: hits === 0 ? 0 : (2 * precision * recall) / (precision + recall), precision, recall };
}

const fMeasure = (truth, found, window) => matches(truth, found, window).f;

const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : 0;
};
const intervals = (v) => v.slice(1).map((t, i) => t - v[i]);

// McKinney's P-score: pairs within a fifth of the beat period, over the larger count.
function pScore(truth, found) {
  if (truth.length < 2 || found.length === 0) return 0;
  const w = 0.2 * median(intervals(truth));
  let pairs = 0;
  for (const t of truth) for (const f of found) if (Math.abs(f - t) <= w) ++pairs;
  return pairs / Math.max(truth.length, found.length);
}

// Share of true beats that are met continuously: a found beat within 17.5% of the beat period,
// the previous true beat met too, and the found interval within 17.5% of the true one.
function continuity(truth, found) {
  if (truth.length < 2 || found.length < 2) return 0;
  const nearest = (t) => {
    let best = -1;
    for (let j = 0; j < found.length; ++j) if (best < 0 || Math.abs(found[j] - t) < Math.abs(found[best] - t)) best = j;
    return best;
  };
  let correct = 0;
  for (let i = 1; i < truth.length; ++i) {
    const period = truth[i] - truth[i - 1];
    const j = nearest(truth[i]);
    const k = nearest(truth[i - 1]);
    if (j <= 0 || k < 0 || j === k) continue;
    const ok =
      Math.abs(found[j] - truth[i]) <= 0.175 * period &&
      Math.abs(found[k] - truth[i - 1]) <= 0.175 * period &&
      Math.abs(found[j] - found[j - 1] - period) <= 0.175 * period;
    if (ok) ++correct;
  }
  return correct / Math.max(truth.length, found.length);
}

// The same, allowing the metrical levels a listener may tap: double, half (either phase), off-beat.
function allowedContinuity(truth, found) {
  const mids = intervals(truth).map((d, i) => truth[i] + d / 2);
  const double = [...truth, ...mids].sort((a, b) => a - b);
  const variants = [truth, mids, double, truth.filter((_, i) => i % 2 === 0), truth.filter((_, i) => i % 2 === 1)];
  return Math.max(...variants.map((v) => continuity(v, found)));
}

// Whether the map's structure keeps to its bars: every boundary of segments and sections but the
// first start and the last end is one of the bar times (the same number), every section edge is a
// segment edge, and every phrase lies inside one segment. Returns the faults found, [] for none.
function structureFaults(map) {
  const faults = [];
  const bars = new Set(map.bars);
  const inner = (ranges) => ranges.flatMap(([a, b], i) => [...(i > 0 ? [a] : []), ...(i < ranges.length - 1 ? [b] : [])]);
  for (const [name, ranges] of [['segment', map.segments], ['section', map.sections]])
    for (const t of inner(ranges)) if (!bars.has(t)) faults.push(`${name} edge ${t} off the bars`);
  const edges = new Set(map.segments.flat());
  for (const t of map.sections.flat()) if (!edges.has(t)) faults.push(`section edge ${t} not a segment edge`);
  for (const [a, b] of map.phrases)
    if (!map.segments.some(([s, e]) => s <= a && b <= e)) faults.push(`phrase [${a}, ${b}] across segments`);
  return faults;
}

function evaluate(truth, map, span) {
  const beats = inside(truth.beats, span);
  const bars = inside(truth.bars, span);
  const foundBeats = inside(map.beats, span);
  const foundBars = inside(map.bars, span);
  const beat = matches(beats, foundBeats);
  return {
    found: map.bpm,
    tempoError: map.bpm > 0 ? Math.abs(map.bpm - truth.bpm) / truth.bpm : 1,
    beatF: beat.f,
    beatPrecision: beat.precision,
    beatRecall: beat.recall,
    barF: fMeasure(bars, foundBars),
    pScore: pScore(beats, foundBeats),
    cmlt: continuity(beats, foundBeats),
    amlt: allowedContinuity(beats, foundBeats),
    structureFaults: structureFaults(map),
  };
}

module.exports = { readWav, scoredSpan, gridOffset, evaluate, fMeasure, structureFaults };

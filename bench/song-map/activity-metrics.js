// Where the vocals, the drums and the bass play: the truth of an arrangement from its MIDI tracks,
// and the scoring of a song map's "vocal", "drum" and "bass" spans against it on frames of a
// quarter second.
'use strict';

const INSTRUMENTS = ['vocal', 'drum', 'bass'];
const FRAME = 0.25;  // seconds
const DRUM_HIT = 0.25;  // how long a drum hit counts as playing
const BRIDGE = 1;  // gaps shorter than this within one instrument's part are part of it

const DRUM_CHANNEL = 9;
const BASS_CHANNEL = 1;
const LEAD_CHANNEL = 3;

// Sorted spans with the gaps under `bridge` closed.
function merged(spans, bridge) {
  const out = [];
  for (const [a, b] of [...spans].sort((x, y) => x[0] - y[0])) {
    if (out.length > 0 && a - out[out.length - 1][1] < bridge) out[out.length - 1][1] = Math.max(out[out.length - 1][1], b);
    else out.push([a, b]);
  }
  return out;
}

// The spans in which each instrument plays, from the notes of an arrangement (band-songs.js);
// `sung` says whether its lead is a voice.
function truthOf(notes, sung) {
  const of = (channel, length) => merged(notes.filter((n) => n.channel === channel).map((n) => [n.time, n.time + length(n)]), BRIDGE);
  return {
    vocal: sung ? of(LEAD_CHANNEL, (n) => n.duration) : [],
    drum: of(DRUM_CHANNEL, () => DRUM_HIT),
    bass: of(BASS_CHANNEL, (n) => n.duration),
  };
}

// One flag per frame: whether the frame's middle lies in one of the spans.
function frames(spans, seconds) {
  const count = Math.floor(seconds / FRAME);
  const on = new Uint8Array(count);
  for (const [a, b] of spans)
    for (let i = Math.max(0, Math.ceil(a / FRAME - 0.5)); i < count && (i + 0.5) * FRAME < b; ++i) on[i] = 1;
  return on;
}

// Frame counts of one song for each instrument: hits, false marks, misses, true silences.
function countFrames(truth, map, seconds) {
  const counts = {};
  for (const instrument of INSTRUMENTS) {
    const want = frames(truth[instrument] || [], seconds);
    const got = frames(map[instrument] || [], seconds);
    const c = { tp: 0, fp: 0, fn: 0, tn: 0 };
    for (let i = 0; i < want.length; ++i) {
      if (want[i] && got[i]) ++c.tp;
      else if (got[i]) ++c.fp;
      else if (want[i]) ++c.fn;
      else ++c.tn;
    }
    counts[instrument] = c;
  }
  return counts;
}

// Adds frame counts up (a set's figures pool its songs' frames).
function addCounts(total, counts) {
  for (const instrument of INSTRUMENTS) {
    const t = (total[instrument] ||= { tp: 0, fp: 0, fn: 0, tn: 0 });
    for (const k of ['tp', 'fp', 'fn', 'tn']) t[k] += counts[instrument][k];
  }
  return total;
}

// F-measure, precision, recall and false activity (the share of the time without the instrument
// that is marked as having it). A figure with nothing to count is NaN.
function scores(c) {
  const precision = c.tp + c.fp > 0 ? c.tp / (c.tp + c.fp) : NaN;
  const recall = c.tp + c.fn > 0 ? c.tp / (c.tp + c.fn) : NaN;
  const f = c.tp + c.fp + c.fn > 0 ? (2 * c.tp) / (2 * c.tp + c.fp + c.fn) : NaN;
  const falseActivity = c.fp + c.tn > 0 ? c.fp / (c.fp + c.tn) : NaN;
  return { f, precision, recall, falseActivity };
}

module.exports = { INSTRUMENTS, FRAME, truthOf, countFrames, addCounts, scores, merged };

// The band dev set: short arrangements for drums, bass, distorted guitars and a lead voice in the
// rhythms that mislead beat trackers (eighth and sixteenth chugs over a backbeat, half-time,
// double-time punk, blast beats, shuffles, kicks on the "and", off-beat guitars, pickups, fills,
// stops, tempo drift, 3/4, 6/8 and 12/8), played with humanised timing and velocity. Each song
// gives its notes and its exact beat grid; band-render.js turns the notes into audio.
'use strict';

// Patterns are step strings over one bar, `steps` steps to the beat: x a hit, X an accent, o a
// ghost note, . nothing.
const DRUM_KEYS = { kick: 36, snare: 38, hat: 42, open: 46, ride: 51, crash: 49, pedal: 44, rim: 37, tom1: 48, tom2: 45, tom3: 41 };

const drumPatterns = {
  rock: { kick: 'x.......x.......', snare: '....x.......x...', hat: 'X.x.X.x.X.x.X.x.' },
  rockPush: { kick: 'x.......x.x.....', snare: '....x.......x...', hat: 'X.x.X.x.X.x.X.x.' },
  rock16: { kick: 'x.....x.x.......', snare: '....x.......x...', hat: 'XxxxXxxxXxxxXxxx' },
  syncKick: { kick: '..x.......x.x...', snare: '....x.......x...', hat: 'X.x.X.x.X.x.X.x.' },
  offKick: { kick: '..x...x...x...x.', snare: '....x.......x...', hat: 'x.x.x.x.x.x.x.x.' },
  crashRide: { kick: 'x.....x...x.....', snare: '....x.......x...', crash: 'x.x.x.x.x.x.x.x.' },
  halfTime: { kick: 'x.....x...x.....', snare: '........x.......', hat: 'X.x.X.x.X.x.X.x.' },
  halfTimeRide: { kick: 'x.........x.....', snare: '........x.......', ride: 'x.x.x.x.x.x.x.x.' },
  skank: { kick: 'x...x...x...x...', snare: '..x...x...x...x.', crash: 'x...x...x...x...' },
  thrash: { kick: 'x.x.x.x.x.x.x.x.', snare: '....x.......x...', ride: 'X.x.X.x.X.x.X.x.' },
  gallop: { kick: 'x.xxx.xxx.xxx.xx', snare: '....x.......x...', ride: 'x...x...x...x...' },
  blast: { kick: 'x.x.x.x.x.x.x.x.', snare: '.x.x.x.x.x.x.x.x', crash: 'x...x...x...x...' },
  disco: { kick: 'x...x...x...x...', snare: '....x.......x...', open: '..x...x...x...x.', hat: 'x...x...x...x...' },
  funk: { kick: 'x.....x...x..x..', snare: '....x..o.o..x..o', hat: 'XxxxXxxxXxxxXxxx' },
  stop: { kick: 'x...............', crash: 'x...............' },
  // three steps to the beat
  shuffle: { kick: 'x.....x.....', snare: '...x.....x..', hat: 'X.xX.xX.xX.x' },
  slowBlues: { kick: 'x.....x..x..', snare: '...x.....x..', hat: 'XxxXxxXxxXxx' },
  sixEight: { kick: 'x.....', snare: '...x..', hat: 'Xxxxxx' },
  sixEightRock: { kick: 'x..x..', snare: '...x..', ride: 'XxxXxx' },
  // three beats, two steps to the beat
  waltz: { kick: 'x.....', snare: '..x.x.', hat: 'X.x.x.' },
  threeRock: { kick: 'x...x.', snare: '..x...', hat: 'X.x.x.' },
};

// Guitar: x a palm-muted chug, X an open chord ringing to the next hit; bass: x a root note.
const guitarPatterns = {
  chug8: 'x.x.x.x.x.x.x.x.',
  chug16: 'xxxxxxxxxxxxxxxx',
  gallop: 'x.xxx.xxx.xxx.xx',
  push: 'X.x.x.x.X.X.x.x.',
  riff332: 'X..X..X...X..X..',
  offbeat: '..X...X...X...X.',
  anticipate: 'X.....X.......X.',
  whole: 'X...............',
  half: 'X.......X.......',
  stop: 'X...............',
  shuffle: 'x.xx.xx.xx.x',
  triplets: 'xxxxxxxxxxxx',
  sixEight: 'X..x.x',
  waltz: '..X.X.',
  threeEighths: 'X.x.x.',
};
const bassPatterns = {
  eighths: 'x.x.x.x.x.x.x.x.',
  quarters: 'x...x...x...x...',
  roots: 'x.......x.......',
  sync: 'x.....x...x.....',
  sixteenths: 'xxxxxxxxxxxxxxxx',
  stop: 'x...............',
  shuffle: 'x.xx.xx.xx.x',
  blues: 'x..x..x..x..',
  sixEight: 'x..x..',
  waltz: 'x.....',
  threeEighths: 'x.x.x.',
};

// Song definitions. tempo: BPM of the beat, or [from, to] for a steady drift; beats and steps: per
// bar and per beat; sections: bars with a drum, guitar and bass pattern, fill: a drum fill in the
// last bar; chords: roots in semitones above E, one a bar; pickup: beats of drum fill before bar 1.
// A part set to null is silent for the section; a section's lead (true or false) says whether the
// lead plays all of it, in place of two bars of every four.
const songs = [
  {
    name: 'rock-backbeat-120', tempo: 120, beats: 4, steps: 4, lead: 53,
    sections: [
      { bars: 8, drums: 'rock', guitar: 'chug8', bass: 'eighths', chords: [0, 0, 5, 3], fill: true },
      { bars: 8, drums: 'rockPush', guitar: 'push', bass: 'eighths', chords: [5, 3, 0, 7], fill: true },
    ],
  },
  {
    name: 'slow-eighths-95', tempo: 95, beats: 4, steps: 4, lead: 53,
    sections: [
      { bars: 6, drums: 'rock16', guitar: 'chug8', bass: 'eighths', chords: [0, 3, 5, 3], fill: true },
      { bars: 6, drums: 'rock16', guitar: 'chug16', bass: 'eighths', chords: [0, 7, 5, 3], fill: true },
    ],
  },
  {
    name: 'metal-sixteenths-110', tempo: 110, beats: 4, steps: 4,
    sections: [
      { bars: 8, drums: 'rock', guitar: 'chug16', bass: 'sixteenths', chords: [0, 0, 1, 0], fill: true },
      { bars: 8, drums: 'gallop', guitar: 'gallop', bass: 'eighths', chords: [0, 3, 1, 0], fill: true },
    ],
  },
  {
    name: 'kick-on-the-and-100', tempo: 100, beats: 4, steps: 4, lead: 81,
    sections: [
      { bars: 12, drums: 'syncKick', guitar: 'riff332', bass: 'sync', chords: [0, 5, 7, 5], fill: true },
      { bars: 4, drums: 'offKick', guitar: 'offbeat', bass: 'eighths', chords: [0, 5], fill: true },
    ],
  },
  {
    name: 'offbeat-guitar-150', tempo: 150, beats: 4, steps: 4, lead: 53,
    sections: [
      { bars: 12, drums: 'rock', guitar: 'offbeat', bass: 'quarters', chords: [0, 5, 7, 5] },
      { bars: 8, drums: 'rockPush', guitar: 'offbeat', bass: 'eighths', chords: [3, 5, 7, 0], fill: true },
    ],
  },
  {
    name: 'crash-ride-offkick-128', tempo: 128, beats: 4, steps: 4,
    sections: [
      { bars: 8, drums: 'crashRide', guitar: 'anticipate', bass: 'sync', chords: [0, 3, 5, 10], fill: true },
      { bars: 8, drums: 'offKick', guitar: 'riff332', bass: 'eighths', chords: [0, 3, 5, 7], fill: true },
    ],
  },
  {
    name: 'half-time-chorus-150', tempo: 150, beats: 4, steps: 4, lead: 53,
    sections: [
      { bars: 8, drums: 'rock', guitar: 'chug8', bass: 'eighths', chords: [0, 5, 3, 7], fill: true },
      { bars: 8, drums: 'halfTime', guitar: 'half', bass: 'roots', chords: [0, 3, 5, 7], fill: true },
      { bars: 4, drums: 'rock', guitar: 'chug8', bass: 'eighths', chords: [0, 5, 3, 7] },
    ],
  },
  {
    name: 'half-time-breakdown-136', tempo: 136, beats: 4, steps: 4,
    sections: [
      { bars: 8, drums: 'thrash', guitar: 'chug8', bass: 'eighths', chords: [0, 0, 1, 0], fill: true },
      { bars: 8, drums: 'halfTimeRide', guitar: 'riff332', bass: 'sync', chords: [0, 1, 0, 6], fill: true },
      { bars: 4, drums: 'thrash', guitar: 'chug8', bass: 'eighths', chords: [0, 0, 1, 0] },
    ],
  },
  {
    name: 'punk-double-time-190', tempo: 190, beats: 4, steps: 4, lead: 29,
    sections: [
      { bars: 16, drums: 'skank', guitar: 'chug8', bass: 'eighths', chords: [0, 5, 7, 5], fill: true },
      { bars: 8, drums: 'rock', guitar: 'chug8', bass: 'eighths', chords: [0, 3, 5, 7], fill: true },
    ],
  },
  {
    name: 'blast-beat-180', tempo: 180, beats: 4, steps: 4,
    sections: [
      { bars: 8, drums: 'thrash', guitar: 'chug8', bass: 'eighths', chords: [0, 1, 0, 3], fill: true },
      { bars: 8, drums: 'blast', guitar: 'chug16', bass: 'quarters', chords: [0, 1, 6, 5] },
      { bars: 8, drums: 'thrash', guitar: 'push', bass: 'eighths', chords: [0, 1, 0, 3] },
    ],
  },
  {
    name: 'shuffle-112', tempo: 112, beats: 4, steps: 3, lead: 29,
    sections: [
      { bars: 12, drums: 'shuffle', guitar: 'shuffle', bass: 'shuffle', chords: [0, 0, 5, 0, 7, 5, 0, 7], fill: true },
    ],
  },
  {
    name: 'slow-blues-twelve-eight-62', tempo: 62, beats: 4, steps: 3, lead: 29,
    sections: [{ bars: 8, drums: 'slowBlues', guitar: 'triplets', bass: 'blues', chords: [0, 5, 0, 0, 5, 5, 0, 7], fill: true }],
  },
  {
    name: 'six-eight-72', tempo: 72, beats: 2, steps: 3, lead: 53,
    sections: [
      { bars: 12, drums: 'sixEight', guitar: 'sixEight', bass: 'sixEight', chords: [0, 8, 3, 10], fill: true },
      { bars: 8, drums: 'sixEightRock', guitar: 'sixEight', bass: 'sixEight', chords: [0, 8, 3, 10], fill: true },
    ],
  },
  {
    name: 'waltz-three-four-150', tempo: 150, beats: 3, steps: 2, lead: 53,
    sections: [{ bars: 24, drums: 'waltz', guitar: 'waltz', bass: 'waltz', chords: [0, 5, 7, 0], fill: true }],
  },
  {
    name: 'three-four-rock-96', tempo: 96, beats: 3, steps: 2,
    sections: [{ bars: 16, drums: 'threeRock', guitar: 'threeEighths', bass: 'threeEighths', chords: [0, 3, 5, 3], fill: true }],
  },
  {
    name: 'drift-up-124', tempo: [124, 130], beats: 4, steps: 4, lead: 81,
    sections: [
      { bars: 8, drums: 'rock', guitar: 'chug8', bass: 'eighths', chords: [0, 5, 3, 7], fill: true },
      { bars: 8, drums: 'rockPush', guitar: 'push', bass: 'eighths', chords: [0, 5, 3, 7], fill: true },
    ],
  },
  {
    name: 'drift-down-146', tempo: [146, 140], beats: 4, steps: 4,
    sections: [
      { bars: 8, drums: 'syncKick', guitar: 'riff332', bass: 'sync', chords: [0, 3, 5, 3], fill: true },
      { bars: 8, drums: 'rock', guitar: 'chug8', bass: 'eighths', chords: [0, 3, 5, 7], fill: true },
    ],
  },
  {
    name: 'pickup-and-stops-132', tempo: 132, beats: 4, steps: 4, pickup: 2, lead: 53,
    sections: [
      { bars: 8, drums: 'rock', guitar: 'chug8', bass: 'eighths', chords: [0, 5, 3, 7], fill: true },
      { bars: 4, drums: 'stop', guitar: 'stop', bass: 'stop', chords: [0, 5, 3, 7], fill: true },
      { bars: 8, drums: 'rockPush', guitar: 'push', bass: 'eighths', chords: [0, 5, 3, 7], fill: true },
    ],
  },
  {
    name: 'funk-sixteenths-96', tempo: 96, beats: 4, steps: 4, lead: 81,
    sections: [{ bars: 14, drums: 'funk', guitar: 'anticipate', bass: 'sync', chords: [0, 0, 5, 3], fill: true }],
  },
  {
    name: 'disco-rock-124', tempo: 124, beats: 4, steps: 4,
    sections: [{ bars: 16, drums: 'disco', guitar: 'offbeat', bass: 'eighths', chords: [0, 3, 5, 3], fill: true }],
  },
];

// Repeatable random numbers (mulberry32), seeded from the song's name.
function randomFrom(text) {
  let seed = 2166136261;
  for (const c of text) seed = Math.imul(seed ^ c.charCodeAt(0), 16777619) >>> 0;
  return () => {
    seed = (seed + 0x6d2b79f5) >>> 0;
    let t = seed;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function normal(random) {
  const u = Math.max(1e-9, random());
  return Math.sqrt(-2 * Math.log(u)) * Math.cos(2 * Math.PI * random());
}

// The beat times: the first beat 0.5 s in, each beat as long as the tempo at its place says.
function beatTimes(song, count) {
  const [from, to] = Array.isArray(song.tempo) ? song.tempo : [song.tempo, song.tempo];
  const times = [0.5];
  for (let i = 0; i < count; ++i) times.push(times[i] + 60 / (from + ((to - from) * i) / Math.max(1, count - 1)));
  return times;
}

// Notes and grid of a song, cut to `seconds` when given (whole bars are kept).
function arrange(song, seconds = Infinity) {
  const random = randomFrom(song.name);
  const pickup = song.pickup || 0;
  const bars = [];
  for (const section of song.sections) for (let b = 0; b < section.bars; ++b) bars.push({ section, index: b });
  const totalBeats = pickup + bars.length * song.beats;
  const beats = beatTimes(song, totalBeats);
  // Position (beats from the start, fractional) to time, between the beats around it.
  const at = (position) => {
    const i = Math.min(Math.floor(position), beats.length - 2);
    return beats[i] + (position - i) * (beats[i + 1] - beats[i]);
  };
  const notes = [];
  const add = (channel, key, position, length, velocity, jitter) => {
    const time = at(position) + jitter * normal(random) / 1000;
    const end = at(position + length);
    notes.push({ time: Math.max(0, time), duration: Math.max(0.03, end - time), channel, key, velocity: velocity + 7 * normal(random) });
  };
  const barSteps = song.beats * song.steps;
  const velocityOf = (c) => (c === 'X' ? 112 : c === 'o' ? 45 : 92);

  // The pickup: a snare and tom run into the first bar.
  for (let s = 0; s < pickup * song.steps; ++s) {
    const tom = [DRUM_KEYS.snare, DRUM_KEYS.tom1, DRUM_KEYS.tom2, DRUM_KEYS.tom3][Math.floor((4 * s) / (pickup * song.steps))];
    add(9, tom, s / song.steps, 0.2, 88 + (8 * s) / song.steps, 5);
  }
  bars.forEach(({ section, index }, b) => {
    const start = pickup + b * song.beats;
    if (seconds !== Infinity && at(start + song.beats) > seconds) return;
    const step = (s) => start + s / song.steps;
    const root = section.chords[index % section.chords.length];
    const fillFrom = section.fill && index === section.bars - 1 ? barSteps - Math.min(2, song.beats) * song.steps : barSteps;
    // Drums: the section's pattern, the last beats of a fill bar replaced by a run over the toms,
    // and a crash on the first beat of each section.
    const pattern = section.drums === null ? {} : drumPatterns[section.drums];
    for (const [part, line] of Object.entries(pattern))
      for (let s = 0; s < Math.min(fillFrom, line.length); ++s) {
        if (line[s] === '.') continue;
        let velocity = velocityOf(line[s]);
        if (part === 'hat' || part === 'ride') velocity -= 18;
        add(9, DRUM_KEYS[part], step(s), 0.2, velocity, 5);
      }
    for (let s = fillFrom; s < barSteps && section.drums !== null; ++s) {
      const run = (s - fillFrom) / (barSteps - fillFrom);
      const tom = [DRUM_KEYS.snare, DRUM_KEYS.tom1, DRUM_KEYS.tom2, DRUM_KEYS.tom3][Math.floor(4 * run)];
      add(9, tom, step(s), 0.2, 84 + 20 * run, 6);
      if (s % song.steps === 0) add(9, DRUM_KEYS.kick, step(s), 0.2, 80, 5);
    }
    if (index === 0 && section.drums !== null) add(9, DRUM_KEYS.crash, start, 1, 108, 5);
    // Guitars: power chords (root, fifth, octave) strummed a few milliseconds apart; chugs are short
    // and muted, open chords ring until the next hit.
    const guitarLine = section.guitar === null ? '' : guitarPatterns[section.guitar];
    const hits = [...guitarLine].map((c, s) => (c === '.' ? -1 : s)).filter((s) => s >= 0);
    hits.forEach((s, h) => {
      const open = guitarLine[s] === 'X';
      const next = h + 1 < hits.length ? hits[h + 1] : barSteps;
      const length = open ? (next - s) / song.steps - 0.05 : 0.45 / song.steps;
      const chord = [40 + root, 47 + root, 52 + root];
      chord.forEach((key, k) => {
        const delay = (0.004 * k * (song.tempo[0] || song.tempo)) / 60; // 4 ms a string, in beats
        add(open ? 2 : 4, key, step(s) + delay, length, open ? 104 : 96, 7);
      });
    });
    // Bass: roots an octave under the guitar, each held to the next note.
    const bassLine = section.bass === null ? '' : bassPatterns[section.bass];
    const bassHits = [...bassLine].map((c, s) => (c === '.' ? -1 : s)).filter((s) => s >= 0);
    bassHits.forEach((s, h) => {
      const next = h + 1 < bassHits.length ? bassHits[h + 1] : barSteps;
      add(1, 28 + root, step(s), (next - s) / song.steps - 0.08, 100, 8);
    });
    // Lead voice: a phrase in E minor pentatonic, notes starting on any eighth, two bars of every
    // four unless the section says whether it has the lead.
    if (song.lead !== undefined && (section.lead ?? Math.floor(b / 2) % 2 === 1)) {
      const scale = [64, 67, 69, 71, 74, 76, 79].map((k) => k + 12 * (song.leadOctave || 0));
      const halves = song.beats * 2;
      let pitch = Math.floor(random() * scale.length);
      for (let e = 0; e < halves; ) {
        const length = 1 + Math.floor(random() * 3);
        if (random() < 0.7) {
          pitch = Math.max(0, Math.min(scale.length - 1, pitch + Math.floor(random() * 5) - 2));
          add(3, scale[pitch], start + e / 2, length / 2 - 0.05, 86, 18);
        }
        e += length;
      }
    }
  });

  // The grid: every beat up to the cut, bars on the first beat of each bar after the pickup.
  const end = Math.min(seconds, at(totalBeats));
  const gridBeats = beats.filter((t) => t < end - 1e-6);
  const gridBars = gridBeats.filter((_, i) => i >= pickup && (i - pickup) % song.beats === 0);
  const intervals = gridBeats.slice(1).map((t, i) => t - gridBeats[i]).sort((a, b) => a - b);
  const bpm = 60 / intervals[Math.floor(intervals.length / 2)];
  notes.sort((a, b) => a.time - b.time || a.channel - b.channel || a.key - b.key);
  return {
    notes: notes.filter((n) => n.time < end),
    programs: { 1: 34, 2: 30, 3: song.lead === undefined ? 0 : song.lead, 4: 28 },
    grid: { bpm: Math.round(bpm * 1000) / 1000, beats: gridBeats, bars: gridBars, perBar: song.beats },
    seconds: end + 1.5,
  };
}

module.exports = { songs, arrange, randomFrom, drumPatterns, DRUM_KEYS };

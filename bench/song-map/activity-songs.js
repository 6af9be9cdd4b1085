// The activity dev set: arrangements of the band set's parts in which instruments drop out and
// come in (a drum-less intro, a bass-only breakdown, a cappella bars, an instrumental solo, a
// guitar-only start) with a sung lead in some: FluidR3's sampled voices ("Choir Aahs", "Voice
// Oohs") or the espeak-ng singer (band-singer.js) in one of its voices. The truth of where each
// instrument plays comes from the MIDI tracks (activity-metrics.js). Most put their guitars through
// an amp brighter than the band set's, as a real guitar's pick and fizz reach far above 5 kHz.
'use strict';

const OOHS = 53;
const AAHS = 52;
const OVERDRIVE = 29;
const SAWTOOTH = 81;
const FLUTE = 73;

const full = (bars, extra = {}) => ({ bars, drums: 'rock', guitar: 'chug8', bass: 'eighths', chords: [0, 5, 3, 7], fill: true, ...extra });

const songs = [
  {
    name: 'drumless-intro-oohs-104', amp: { drive: 20, top: 9000 }, tempo: 104, beats: 4, steps: 4, lead: OOHS,
    sections: [
      { bars: 4, drums: null, guitar: 'whole', bass: 'roots', chords: [0, 5, 3, 7], lead: false },
      full(8, { lead: true }),
      full(4, { guitar: 'push', lead: false }),
      full(8, { drums: 'rockPush', lead: true }),
    ],
  },
  {
    name: 'bass-breakdown-singer-96', amp: { drive: 10, top: 12000 }, tempo: 96, beats: 4, steps: 4, lead: 0, leadOctave: -1, singer: 'en+m3',
    sections: [
      full(8, { lead: true }),
      { bars: 4, drums: null, guitar: null, bass: 'eighths', chords: [0, 3, 5, 3], lead: false },
      { bars: 4, drums: 'rock16', guitar: null, bass: 'sync', chords: [0, 3, 5, 3], lead: true },
      full(8, { lead: true }),
    ],
  },
  {
    name: 'a-cappella-opening-88', amp: { drive: 24, top: 7000 }, tempo: 88, beats: 4, steps: 4, lead: 0, singer: 'en+f3',
    sections: [
      { bars: 4, drums: null, guitar: null, bass: null, chords: [0], lead: true },
      full(8, { lead: true, guitar: 'half', bass: 'roots', drums: 'halfTime' }),
      full(4, { lead: false }),
      { bars: 2, drums: null, guitar: null, bass: null, chords: [0], lead: true },
      full(6, { lead: true }),
    ],
  },
  {
    name: 'guitar-solo-132', tempo: 132, beats: 4, steps: 4, lead: OVERDRIVE,
    sections: [
      full(8, { lead: true }),
      { bars: 4, drums: 'rock', guitar: null, bass: null, chords: [0], lead: false },
      full(8, { drums: 'rockPush', guitar: 'push', lead: true }),
    ],
  },
  {
    name: 'sawtooth-lead-late-bass-140', amp: { drive: 20, top: 9000 }, tempo: 140, beats: 4, steps: 4, lead: SAWTOOTH,
    sections: [
      full(8, { bass: null, lead: true }),
      full(8, { lead: false }),
      full(8, { lead: true, guitar: 'offbeat' }),
    ],
  },
  {
    name: 'choir-ballad-72', amp: { drive: 10, top: 12000 }, tempo: 72, beats: 4, steps: 4, lead: AAHS,
    sections: [
      { bars: 2, drums: null, guitar: 'whole', bass: null, chords: [0, 5], lead: true },
      full(4, { drums: 'halfTime', guitar: 'half', bass: 'roots', lead: true }),
      full(2, { drums: 'halfTime', guitar: 'half', bass: 'roots', lead: false }),
      full(4, { drums: 'rock', guitar: 'chug8', lead: true }),
    ],
  },
  {
    name: 'drums-alone-intro-singer-150', amp: { drive: 24, top: 7000 }, tempo: 150, beats: 4, steps: 4, lead: 0, singer: 'en-us+f2',
    sections: [
      { bars: 4, drums: 'rock', guitar: null, bass: null, chords: [0], lead: false },
      full(8, { lead: true }),
      { bars: 4, drums: null, guitar: 'chug8', bass: 'eighths', chords: [0, 5, 3, 7], lead: true },
      full(8, { drums: 'thrash', lead: true }),
    ],
  },
  {
    name: 'shuffle-singer-112', tempo: 112, beats: 4, steps: 3, lead: 0, leadOctave: -1, singer: 'en+m1',
    sections: [
      { bars: 4, drums: 'shuffle', guitar: 'shuffle', bass: null, chords: [0, 0, 5, 0], lead: false },
      { bars: 8, drums: 'shuffle', guitar: 'shuffle', bass: 'shuffle', chords: [0, 0, 5, 0, 7, 5, 0, 7], lead: true, fill: true },
      { bars: 4, drums: null, guitar: 'shuffle', bass: 'shuffle', chords: [0, 5, 0, 7], lead: true },
    ],
  },
  {
    name: 'waltz-oohs-138', amp: { drive: 20, top: 9000 }, tempo: 138, beats: 3, steps: 2, lead: OOHS,
    sections: [
      { bars: 8, drums: null, guitar: 'waltz', bass: 'waltz', chords: [0, 5, 7, 0], lead: false },
      { bars: 16, drums: 'waltz', guitar: 'waltz', bass: 'waltz', chords: [0, 5, 7, 0], lead: true, fill: true },
      { bars: 8, drums: 'waltz', guitar: 'waltz', bass: null, chords: [0, 5, 7, 0], lead: false },
    ],
  },
  {
    name: 'guitar-alone-start-flute-160', amp: { drive: 10, top: 12000 }, tempo: 160, beats: 4, steps: 4, lead: FLUTE,
    sections: [
      { bars: 8, drums: null, guitar: 'chug8', bass: null, chords: [0, 0, 1, 0], lead: false },
      full(8, { drums: 'thrash', guitar: 'chug16', bass: 'sixteenths', chords: [0, 0, 1, 0], lead: false }),
      full(8, { drums: 'gallop', guitar: 'gallop', lead: true }),
      { bars: 4, drums: null, guitar: 'whole', bass: null, chords: [0], lead: false },
    ],
  },
  {
    name: 'punk-singer-drop-180', amp: { drive: 24, top: 7000 }, tempo: 180, beats: 4, steps: 4, lead: 0, singer: 'en-gb-x-rp+m7', leadOctave: -1,
    sections: [
      full(8, { drums: 'skank', lead: true }),
      { bars: 4, drums: null, guitar: null, bass: 'eighths', chords: [0, 5], lead: true },
      full(8, { lead: false }),
      full(8, { drums: 'skank', lead: true }),
    ],
  },
  {
    name: 'six-eight-aahs-66', tempo: 66, beats: 2, steps: 3, lead: AAHS,
    sections: [
      { bars: 6, drums: 'sixEight', guitar: 'sixEight', bass: null, chords: [0, 8, 3, 10], lead: true },
      { bars: 6, drums: 'sixEightRock', guitar: 'sixEight', bass: 'sixEight', chords: [0, 8, 3, 10], lead: false, fill: true },
      { bars: 6, drums: null, guitar: 'sixEight', bass: 'sixEight', chords: [0, 8, 3, 10], lead: true },
    ],
  },
  {
    name: 'guitar-intro-singer-124', amp: { drive: 22, top: 11000 }, tempo: 124, beats: 4, steps: 4, lead: 0, singer: 'en+f4',
    sections: [
      { bars: 4, drums: null, guitar: 'chug16', bass: null, chords: [0, 0, 3, 5], lead: false },
      { bars: 4, drums: null, guitar: 'chug8', bass: null, chords: [0, 0, 3, 5], lead: true },
      full(8, { drums: 'rock16', lead: true }),
      { bars: 4, drums: null, guitar: 'gallop', bass: null, chords: [0, 1], lead: false },
    ],
  },
  {
    name: 'riff-alone-break-146', amp: { drive: 18, top: 8000 }, tempo: 146, beats: 4, steps: 4, lead: OOHS,
    sections: [
      full(8, { drums: 'syncKick', guitar: 'riff332', bass: 'sync', lead: true }),
      { bars: 4, drums: null, guitar: 'riff332', bass: null, chords: [0, 3], lead: false },
      full(8, { drums: 'offKick', guitar: 'offbeat', lead: false }),
    ],
  },
  // A verse form for the songs below: four bars without the lead, eight with it, four in which one
  // part drops out, eight with everything.
  ...[
    ['violin-lead-100', 100, { lead: 40 }, 'bass', { drive: 16, top: 9000 }],
    ['alto-sax-lead-118', 118, { lead: 65 }, 'drums', { drive: 12, top: 6000 }],
    ['organ-lead-90', 90, { lead: 16 }, 'guitar', { drive: 20, top: 10000 }],
    ['piano-lead-128', 128, { lead: 0 }, 'drums', { drive: 14, top: 5000 }],
    ['trumpet-lead-140', 140, { lead: 56 }, 'bass', { drive: 22, top: 12000 }],
    ['strings-lead-76', 76, { lead: 48 }, 'guitar', { drive: 10, top: 8000 }],
    ['singer-f1-108', 108, { lead: 0, singer: 'en+f1' }, 'drums', { drive: 18, top: 11000 }],
    ['singer-m2-126', 126, { lead: 0, singer: 'en+m2', leadOctave: -1 }, 'bass', { drive: 24, top: 7000 }],
    ['singer-klatt-92', 92, { lead: 0, singer: 'en+klatt2', leadOctave: -1 }, 'guitar', { drive: 14, top: 9000 }],
    ['singer-us-f5-136', 136, { lead: 0, singer: 'en-us+f5' }, 'drums', { drive: 20, top: 5000 }],
    ['singer-m4-98', 98, { lead: 0, singer: 'en+m4', leadOctave: -1 }, 'guitar', { drive: 16, top: 10000 }],
    ['singer-f2-144', 144, { lead: 0, singer: 'en+f2' }, 'bass', { drive: 12, top: 7000 }],
    ['singer-scotland-m6-116', 116, { lead: 0, singer: 'en-gb-scotland+m6', leadOctave: -1 }, 'drums', { drive: 22, top: 9000 }],
    ['singer-klatt4-84', 84, { lead: 0, singer: 'en+klatt4' }, 'bass', { drive: 18, top: 12000 }],
    ['singer-us-m5-130', 130, { lead: 0, singer: 'en-us+m5', leadOctave: -1 }, 'guitar', { drive: 10, top: 6000 }],
    ['singer-caribbean-f4-104', 104, { lead: 0, singer: 'en-029+f4' }, 'drums', { drive: 24, top: 11000 }],
    ['singer-annie-122', 122, { lead: 0, singer: 'en+Annie' }, 'bass', { drive: 14, top: 8000 }],
    ['singer-adam-94', 94, { lead: 0, singer: 'en+adam', leadOctave: -1 }, 'drums', { drive: 20, top: 12000 }],
    ['singer-belinda-138', 138, { lead: 0, singer: 'en+belinda' }, 'guitar', { drive: 12, top: 9000 }],
    ['singer-boris-112', 112, { lead: 0, singer: 'en+boris', leadOctave: -1 }, 'bass', { drive: 24, top: 6000 }],
    ['singer-david-150', 150, { lead: 0, singer: 'en-us+david', leadOctave: -1 }, 'drums', { drive: 16, top: 10000 }],
    ['singer-linda-86', 86, { lead: 0, singer: 'en+linda' }, 'guitar', { drive: 18, top: 7000 }],
    ['aahs-verse-100', 100, { lead: AAHS }, 'drums', { drive: 16, top: 11000 }],
    ['oohs-verse-132', 132, { lead: OOHS, leadOctave: -1 }, 'bass', { drive: 22, top: 8000 }],
    ['aahs-verse-low-120', 120, { lead: AAHS, leadOctave: -1 }, 'guitar', { drive: 12, top: 6000 }],
    ['cello-lead-92', 92, { lead: 42, leadOctave: -1 }, 'drums', { drive: 14, top: 9000 }],
    ['clarinet-lead-112', 112, { lead: 71 }, 'bass', { drive: 20, top: 7000 }],
    ['harmonica-lead-124', 124, { lead: 22 }, 'guitar', { drive: 16, top: 12000 }],
    ['synth-strings-lead-104', 104, { lead: 50 }, 'drums', { drive: 24, top: 8000 }],
  ].map(([name, tempo, lead, drop, amp]) => ({
    name, amp, tempo, beats: 4, steps: 4, ...lead,
    sections: [
      full(4, { lead: false, drums: 'rock16' }),
      full(8, { lead: true, guitar: 'half', bass: 'roots', drums: 'halfTime' }),
      full(4, { lead: true, [drop]: null }),
      full(8, { lead: true, drums: 'rockPush', guitar: 'push' }),
    ],
  })),
];

// Leads that are a voice, sampled or sung: the truth of "vocal".
const VOICE_PROGRAMS = new Set([AAHS, OOHS]);
const isSung = (song) => song.singer !== undefined || VOICE_PROGRAMS.has(song.lead);

module.exports = { songs, isSung };

// Accuracy of the song map's "vocal", "drum" and "bass" spans, in two sets:
// - the activity dev set (activity-songs.js): band arrangements with drop-outs and sung leads,
//   rendered like the band set, the truth from their MIDI tracks;
// - the real guitar stems of fretsonfire-songs-muldjord (real-songs.js): real guitar alone, where
//   every instrument's figure is its false activity.
// Per instrument: F-measure, precision and recall on 0.25 s frames, and false activity (the share
// of the time without the instrument that is marked as having it), pooled over each set's songs.
'use strict';

const path = require('path');
const { spawnSync } = require('child_process');
const { songs, isSung } = require('./activity-songs');
const { cachedRender, missingTools } = require('./band-render');
const { INSTRUMENTS, truthOf, countFrames, addCounts, scores } = require('./activity-metrics');
const realSongs = require('./real-songs.js');

const targets = { drum: 0.92, bass: 0.88, vocal: 0.85 };
const falseActivityTarget = 0.05;

const columns = ['song', ...INSTRUMENTS.flatMap((i) => [`${i} F`, 'P / R', 'false'])];
const widths = [38, ...INSTRUMENTS.flatMap(() => [8, 11, 7])];
const row = (cells) => cells.map((c, i) => (i === 0 ? String(c).padEnd(widths[i]) : String(c).padStart(widths[i]))).join(' ');
const f2 = (x) => (Number.isFinite(x) ? x.toFixed(2) : '-');
const pct = (x) => (Number.isFinite(x) ? `${(100 * x).toFixed(1)}%` : '-');

function printCounts(name, counts) {
  console.log(
    row([
      name,
      ...INSTRUMENTS.flatMap((i) => {
        const s = scores(counts[i]);
        return [f2(s.f), `${f2(s.precision)} / ${f2(s.recall)}`, pct(s.falseActivity)];
      }),
    ]),
  );
}

function seconds(file) {
  const run = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', file], { encoding: 'utf8' });
  const value = Number(run.stdout.trim());
  if (run.status !== 0 || !Number.isFinite(value)) throw new Error(`ffprobe cannot read ${file}: ${run.stderr}`);
  return value;
}

function devSet({ songMap, only, bandCache }) {
  const chosen = songs.filter((s) => !only || only.has(s.name));
  const missing = [...new Set(chosen.flatMap((s) => missingTools(s)))];
  if (missing.length > 0) {
    console.log(`activity dev set: missing ${missing.join(', ')} (sudo apt-get install fluidsynth fluid-soundfont-gm sox espeak-ng)`);
    return null;
  }
  let total = {};
  for (const song of chosen) {
    const { wav, arranged } = cachedRender(song, bandCache);
    const counts = countFrames(truthOf(arranged.notes, isSung(song)), songMap(wav, arranged.seconds), arranged.seconds);
    printCounts(song.name, counts);
    total = addCounts(total, counts);
  }
  return chosen.length > 0 ? total : null;
}

function guitarStems({ songMap, only, fetch }) {
  const found = realSongs.realSongs({ fetch });
  if (!found) {
    console.log(`real guitar stems: ${realSongs.missingReason()}`);
    return null;
  }
  let total = {};
  const none = { vocal: [], drum: [], bass: [] };
  const chosen = found.filter((s) => !only || only.has(s.name));
  for (const song of chosen) {
    const length = seconds(song.guitar);
    const counts = countFrames(none, songMap(song.guitar, length), length);
    printCounts(`${song.name} (${path.basename(song.guitar)})`, counts);
    total = addCounts(total, counts);
  }
  return chosen.length > 0 ? total : null;
}

// Prints both sets' tables; returns the lines that say which targets are met.
function activityReport(options) {
  const summaries = [];
  console.log('\nactivity dev set (band arrangements with drop-outs and sung leads)');
  console.log(row(columns));
  const dev = devSet(options);
  if (dev) {
    printCounts('pooled', dev);
    summaries.push(
      'activity: ' +
        INSTRUMENTS.map((i) => `${i} F ≥ ${targets[i]}: ${scores(dev[i]).f >= targets[i] ? 'met' : 'NOT MET'}`).join('; '),
    );
  }
  console.log('\nreal guitar stems (no vocals, drums or bass: every mark is false activity)');
  console.log(row(columns));
  const stems = guitarStems(options);
  if (stems) {
    printCounts('pooled', stems);
    summaries.push(
      'guitar stems: ' +
        INSTRUMENTS.map((i) => {
          const fa = scores(stems[i]).falseActivity;
          return `${i} false activity ≤ ${pct(falseActivityTarget)}: ${fa <= falseActivityTarget ? 'met' : 'NOT MET'}`;
        }).join('; '),
    );
  }
  return summaries;
}

module.exports = { activityReport };

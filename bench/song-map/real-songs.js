// The real dev set: the four songs of Debian's fretsonfire-songs-muldjord (metal band recordings,
// CC BY-SA 3.0), whose charts give the beat grid. Each song comes as a backing track (song.ogg) and
// its guitar alone (guitar.ogg); the two mixed are the recording a listener hears.
//
// Everything lives in a cache outside the repository (the audio is never committed):
//   ~/.cache/vantrel/debs/fretsonfire-songs-muldjord_*_all.deb    the package (apt-get download)
//   ~/.cache/vantrel/real-songs/muldjord/NAME/                     song.ogg, guitar.ogg, notes.mid,
//                                                                  song.ini, and mix.wav (the two
//                                                                  stems summed, 32-bit float)
// VANTREL_DEBS and VANTREL_REAL_SONGS move the two folders.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');

const PACKAGE = 'fretsonfire-songs-muldjord';
const cacheRoot = path.join(os.homedir(), '.cache', 'vantrel');
const debs = process.env.VANTREL_DEBS || path.join(cacheRoot, 'debs');
const songsRoot = path.join(process.env.VANTREL_REAL_SONGS || path.join(cacheRoot, 'real-songs'), 'muldjord');
const PACKAGED_SONGS = 'usr/share/games/fretsonfire/data/songs/muldjord';

function run(command, args, options = {}) {
  const done = spawnSync(command, args, { encoding: 'utf8', maxBuffer: 64 << 20, ...options });
  if (done.status !== 0) throw new Error(`${command} ${args.join(' ')} failed: ${done.stderr || done.error}`);
  return done.stdout;
}

// The package's file in the cache, or null.
function cachedDeb() {
  if (!fs.existsSync(debs)) return null;
  const found = fs.readdirSync(debs).filter((f) => f.startsWith(`${PACKAGE}_`) && f.endsWith('.deb')).sort();
  return found.length > 0 ? path.join(debs, found[found.length - 1]) : null;
}

function fetchDeb() {
  fs.mkdirSync(debs, { recursive: true });
  process.stderr.write(`fetching ${PACKAGE}...\n`);
  run('apt-get', ['download', '-q', PACKAGE], { cwd: debs });
  return cachedDeb();
}

// Unpacks the package's songs into the cache unless they are there. A half-made unpack never
// stands in for a whole one: it is made beside the cache and moved in whole.
function unpack(deb) {
  if (fs.existsSync(songsRoot)) return;
  fs.mkdirSync(path.dirname(songsRoot), { recursive: true });
  const work = fs.mkdtempSync(path.join(path.dirname(songsRoot), '.unpack-'));
  try {
    run('dpkg-deb', ['-x', deb, work]);
    const copyright = path.join(work, 'usr/share/doc', PACKAGE, 'copyright');
    if (fs.existsSync(copyright)) fs.copyFileSync(copyright, path.join(work, PACKAGED_SONGS, 'copyright'));
    try {
      fs.renameSync(path.join(work, PACKAGED_SONGS), songsRoot);
    } catch (e) {
      if (!fs.existsSync(songsRoot)) throw e;  // another process unpacked it first
    }
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

// The backing track and the guitar summed as they are (no halving: the charts' mix), in float so
// that peaks above full scale are kept rather than clipped.
function mix(dir) {
  const out = path.join(dir, 'mix.wav');
  if (fs.existsSync(out)) return out;
  const part = path.join(dir, `mix.${process.pid}.part.wav`);
  try {
    run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-i', path.join(dir, 'song.ogg'), '-i', path.join(dir, 'guitar.ogg'),
      '-filter_complex', 'amix=inputs=2:normalize=0', '-c:a', 'pcm_f32le', '-f', 'wav', part]);
    fs.renameSync(part, out);
  } finally {
    fs.rmSync(part, { force: true });
  }
  return out;
}

// The events of a standard MIDI file that make its time map: tempo changes (µs per quarter) and
// time signatures, with their ticks, over all tracks.
function timeMap(file) {
  const b = fs.readFileSync(file);
  if (b.toString('latin1', 0, 4) !== 'MThd') throw new Error(`${file}: not a MIDI file`);
  const division = b.readUInt16BE(12);
  if (division & 0x8000) throw new Error(`${file}: SMPTE time division is not supported`);
  const tempos = [];
  const signatures = [];
  let lastTick = 0;
  for (let at = 8 + b.readUInt32BE(4); at + 8 <= b.length; ) {
    const length = b.readUInt32BE(at + 4);
    const end = Math.min(b.length, at + 8 + length);
    if (b.toString('latin1', at, at + 4) === 'MTrk') {
      let p = at + 8;
      let tick = 0;
      let status = 0;
      const number = () => {
        let v = 0;
        let c;
        do {
          c = b[p++];
          v = v * 128 + (c & 0x7f);
        } while (c & 0x80 && p < end);
        return v;
      };
      while (p < end) {
        tick += number();
        if (b[p] & 0x80) status = b[p++];
        if (status === 0xff) {
          const type = b[p++];
          const size = number();
          if (type === 0x51 && size === 3) tempos.push({ tick, quarter: b.readUIntBE(p, 3) / 1e6 });
          if (type === 0x58 && size >= 2) signatures.push({ tick, numerator: b[p], denominator: 2 ** b[p + 1] });
          p += size;
        } else if (status === 0xf0 || status === 0xf7) {
          p += number();
        } else {
          const kind = status & 0xf0;
          p += kind === 0xc0 || kind === 0xd0 ? 1 : 2;
        }
      }
      lastTick = Math.max(lastTick, tick);
    }
    at = end;
  }
  const byTick = (a, c) => a.tick - c.tick;
  return { division, tempos: tempos.sort(byTick), signatures: signatures.sort(byTick), lastTick };
}

// song.ini's delay: milliseconds of audio before the chart's tick 0.
function delaySeconds(ini) {
  if (!fs.existsSync(ini)) return 0;
  const m = fs.readFileSync(ini, 'utf8').match(/^\s*delay\s*=\s*(-?[\d.]+)\s*$/m);
  return m ? Number(m[1]) / 1000 : 0;
}

// The chart's beat grid: a beat on every quarter note from tick 0 (plus the delay) up to
// `seconds`, bars from each time signature's tick on (4/4 until the first), and the tempo the
// beats keep over most of the song.
function chartGrid(dir, seconds) {
  const map = timeMap(path.join(dir, 'notes.mid'));
  const delay = delaySeconds(path.join(dir, 'song.ini'));
  const tempos = map.tempos.length > 0 && map.tempos[0].tick === 0 ? map.tempos : [{ tick: 0, quarter: 0.5 }, ...map.tempos];
  const timeOf = (tick) => {
    let t = delay;
    for (let i = 0; i < tempos.length && tempos[i].tick < tick; ++i) {
      const to = i + 1 < tempos.length ? Math.min(tick, tempos[i + 1].tick) : tick;
      t += ((to - tempos[i].tick) / map.division) * tempos[i].quarter;
    }
    return t;
  };
  const beats = [];
  const bars = [];
  let signature = { tick: 0, numerator: 4, denominator: 4 };
  let barStart = 0;
  let next = 0;  // index of the next time signature
  for (let tick = 0; ; tick += map.division) {
    while (next < map.signatures.length && map.signatures[next].tick <= tick) {
      signature = map.signatures[next++];
      barStart = signature.tick;
    }
    const t = timeOf(tick);
    if (t > seconds) break;
    const perBar = (signature.numerator * 4 * map.division) / signature.denominator;
    if (t >= 0) {
      beats.push(t);
      if ((tick - barStart) % perBar === 0) bars.push(t);
    }
  }
  // The tempo held longest.
  const held = new Map();
  for (let i = 0; i < tempos.length; ++i) {
    const to = i + 1 < tempos.length ? tempos[i + 1].tick : Math.max(map.lastTick, tempos[i].tick);
    const bpm = Math.round((60 / tempos[i].quarter) * 1000) / 1000;
    held.set(bpm, (held.get(bpm) || 0) + to - tempos[i].tick);
  }
  const bpm = [...held.entries()].sort((a, c) => c[1] - a[1])[0][0];
  return { bpm, beats, bars };
}

// The songs, unpacked and mixed, each with the paths of its files. `fetch`: download the package
// when the cache lacks it (a test never does: it gets null and says why it skips).
function realSongs({ fetch = false } = {}) {
  if (!fs.existsSync(songsRoot)) {
    const deb = cachedDeb() || (fetch ? fetchDeb() : null);
    if (!deb) return null;
    unpack(deb);
  }
  return fs
    .readdirSync(songsRoot, { withFileTypes: true })
    .filter((e) => e.isDirectory() && fs.existsSync(path.join(songsRoot, e.name, 'notes.mid')))
    .map((e) => e.name)
    .sort()
    .map((name) => {
      const dir = path.join(songsRoot, name);
      return {
        name,
        dir,
        song: path.join(dir, 'song.ogg'),
        guitar: path.join(dir, 'guitar.ogg'),
        mix: () => mix(dir),
        grid: (seconds) => chartGrid(dir, seconds),
      };
    });
}

const missingReason = () =>
  `${PACKAGE} is not in ${debs} (fetch it with: bench/song-map/real-songs --fetch, or apt-get download ${PACKAGE} there)`;

module.exports = { realSongs, chartGrid, timeMap, missingReason, PACKAGE };

// Audio of the band dev set: fluidsynth plays each song's MIDI with the General MIDI soundfont
// (Debian's fluid-soundfont-gm), the guitars apart so that sox can put them through an amp-like
// overdrive and compression, and the two stems are mixed and compressed together.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { arrange, randomFrom } = require('./band-songs');
const { midiFile } = require('./band-midi');
const { singStem, SINGER_RECIPE } = require('./band-singer');
const { readWav } = require('./beat-metrics');

const soundfont = process.env.VANTREL_SOUNDFONT || '/usr/share/sounds/sf2/FluidR3_GM.sf2';
const GUITAR_CHANNELS = new Set([2, 4]);
const LEAD_CHANNEL = 3;
const DEFAULT_AMP = { drive: 14, top: 5000 };
// Part of the cache key: a change of how songs are played makes new renders.
const RECIPE = 'fluidsynth 44100 gain 0.5; guitar overdrive 14 20, cabinet 80-5000 Hz, compand; mix compand, -1 dB';

// What rendering `song` (any song of the set when not given) needs and is not here.
function missingTools(song) {
  const missing = [];
  for (const tool of ['fluidsynth', 'sox', ...(song && song.singer !== undefined ? ['espeak-ng'] : [])])
    if (spawnSync('sh', ['-c', `command -v ${tool}`]).status !== 0) missing.push(tool);
  if (!fs.existsSync(soundfont)) missing.push(soundfont);
  return missing;
}

function run(command, args) {
  const done = spawnSync(command, args, { encoding: 'utf8', maxBuffer: 64 << 20 });
  if (done.status !== 0) throw new Error(`${command} ${args.join(' ')} failed: ${done.stderr || done.error}`);
}

// A song with a singer has its lead sung (band-singer.js) rather than played.
function stems(song, seconds) {
  const arranged = arrange(song, seconds);
  const sung = (n) => song.singer !== undefined && n.channel === LEAD_CHANNEL;
  const guitar = arranged.notes.filter((n) => GUITAR_CHANNELS.has(n.channel));
  const band = arranged.notes.filter((n) => !GUITAR_CHANNELS.has(n.channel) && !sung(n));
  const lead = arranged.notes.filter(sung);
  return { arranged, band: midiFile(band, arranged.programs), guitar: midiFile(guitar, arranged.programs), lead };
}

// Mixes the singer into the band's stem as loud as the band itself, the level a band's singer is
// mixed at.
function addSinger(song, lead, seconds, work) {
  const singer = path.join(work, 'singer.wav');
  const singerRms = singStem(lead, song.singer, seconds, work, singer, randomFrom(`${song.name} ${song.singer}`));
  const band = readWav(path.join(work, 'band.wav')).samples;
  let energy = 0;
  for (const v of band) energy += v * v;
  const bandRms = Math.sqrt(energy / Math.max(1, band.length));
  const volume = singerRms > 0 ? Math.min(4, (1.2 * bandRms) / singerRms) : 0;
  run('sox', ['-R', '-m', path.join(work, 'band.wav'), '-v', volume.toFixed(3), singer, path.join(work, 'band-sung.wav')]);
  fs.renameSync(path.join(work, 'band-sung.wav'), path.join(work, 'band.wav'));
}

// Renders the song (cut to `seconds` when given) into `out`, a 16-bit stereo WAV at 44.1 kHz.
// Returns the song's grid.
function renderSong(song, out, seconds) {
  const { arranged, band, guitar, lead } = stems(song, seconds);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'band-render-'));
  try {
    const synth = (midi, name) => {
      fs.writeFileSync(path.join(work, `${name}.mid`), midi);
      run('fluidsynth', ['-ni', '-q', '-g', '0.5', '-r', '44100', '-F', path.join(work, `${name}.wav`), '-T', 'wav', soundfont, path.join(work, `${name}.mid`)]);
    };
    synth(band, 'band');
    synth(guitar, 'guitar');
    if (song.singer !== undefined) addSinger(song, lead, arranged.seconds, work);
    // Some songs have the guitars further forward than others.
    let level = 0;
    for (const c of song.name) level = (level * 31 + c.charCodeAt(0)) % 1000;
    const guitarVolume = (0.7 + (0.5 * level) / 1000).toFixed(2);
    // The amp: how hard it drives the guitars and where its cabinet rolls off (a song may say).
    const { drive, top } = { ...DEFAULT_AMP, ...song.amp };
    run('sox', ['-R', path.join(work, 'guitar.wav'), path.join(work, 'amp.wav'), 'overdrive', String(drive), '20', 'highpass', '80', 'lowpass', String(top), 'lowpass', String(top),
      'compand', '0.005,0.15', '6:-70,-70,-30,-16,0,-10', '-4']);
    run('sox', ['-R', '-m', '-v', '1', path.join(work, 'band.wav'), '-v', guitarVolume, path.join(work, 'amp.wav'),
      '-b', '16', path.join(work, 'mix.wav'), 'compand', '0.003,0.12', '6:-70,-70,-24,-14,0,-8', '-2', 'norm', '-1',
      'trim', '0', arranged.seconds.toFixed(3)]);
    fs.renameSync(path.join(work, 'mix.wav'), out);
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
  return arranged.grid;
}

// The render from the cache, made when missing; the file name carries a digest of the MIDI and
// the recipe, so a changed song is rendered anew.
function cachedRender(song, cache) {
  const { arranged, band, guitar, lead } = stems(song);
  const hash = crypto.createHash('sha256').update(band).update(guitar).update(RECIPE);
  if (song.singer !== undefined) hash.update(JSON.stringify({ singer: song.singer, lead, SINGER_RECIPE }));
  if (song.amp !== undefined) hash.update(JSON.stringify(song.amp));
  const digest = hash.digest('hex').slice(0, 12);
  const wav = path.join(cache, `${song.name}-${digest}.wav`);
  if (!fs.existsSync(wav)) {
    fs.mkdirSync(cache, { recursive: true });
    for (const old of fs.readdirSync(cache)) if (old.startsWith(`${song.name}-`)) fs.rmSync(path.join(cache, old), { force: true });
    const part = path.join(cache, `${song.name}.part.wav`);
    renderSong(song, part);
    fs.renameSync(part, wav);
  }
  return { wav, grid: arranged.grid, arranged };
}

module.exports = { renderSong, cachedRender, missingTools };

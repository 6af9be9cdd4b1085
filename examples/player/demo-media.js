'use strict';
// The demo's media, made at demo time and kept in a cache outside the repository: a real
// recording (a song of Debian's fretsonfire-songs-muldjord, CC BY-SA 3.0: its backing track and
// guitar mixed, as Ogg Vorbis, with its label as the cover) and a clip made from a photo of
// mate-backgrounds (a slow pan and zoom, H.264 at a streaming bitrate). Nothing is committed.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const { realSongs, missingReason } = require('../../bench/song-map/real-songs.js');
const { toolEnv } = require('../../test/fixtures/daemon.js');

const CACHE = path.join(process.env.VANTREL_PLAYER_MEDIA || path.join(os.homedir(), '.cache', 'vantrel', 'player'), 'v2');
const SONG = { name: 'chaos_god', title: 'Chaos God', artist: 'Muldjord' };
const PHOTO = { file: '/usr/share/backgrounds/mate/nature/LadyBird.jpg', by: 'Charles Barbin', license: 'GPL-2+' };
const CLIP = { seconds: 12, fps: 30, width: 640, height: 360, kbps: 1200 };

const SONG_FILE = `Music/${SONG.artist} - ${SONG.title}.ogg`;
const COVER_FILE = `Music/${SONG.artist} - ${SONG.title}.png`;
const CLIP_FILE = 'Video/Lady Bird, pan and zoom.mp4';

function run(program, args) {
  const r = spawnSync(program, args, { encoding: 'utf8', maxBuffer: 1 << 26, env: toolEnv() });
  if (r.error) throw new Error(`${program}: ${r.error.message}`);
  if (r.status !== 0) throw new Error(`${program} failed (${r.status ?? r.signal}): ${r.stderr.trim().split('\n').pop()}`);
}

// Makes `target` through a temporary file beside it, so a half-made file never counts as made.
function make(target, build) {
  if (fs.existsSync(target)) return;
  fs.mkdirSync(path.dirname(target), { recursive: true });
  const part = `${target}.${process.pid}.part${path.extname(target)}`;
  try {
    build(part);
    fs.renameSync(part, target);
  } finally {
    fs.rmSync(part, { force: true });
  }
}

function demoMedia() {
  const songs = realSongs({ fetch: true });
  if (!songs) throw new Error(missingReason());
  const song = songs.find((s) => s.name === SONG.name);
  if (!song) throw new Error(`the package has no song ${SONG.name}`);
  if (!fs.existsSync(PHOTO.file)) throw new Error(`${PHOTO.file} is missing: install mate-backgrounds (scripts/bootstrap)`);

  const files = { song: path.join(CACHE, SONG_FILE), cover: path.join(CACHE, COVER_FILE), clip: path.join(CACHE, CLIP_FILE) };
  make(files.song, (out) => run('ffmpeg', ['-v', 'error', '-y', '-i', song.mix(), '-c:a', 'libvorbis', '-q:a', '5',
    '-metadata', `title=${SONG.title}`, '-metadata', `artist=${SONG.artist}`, '-f', 'ogg', out]));
  make(files.cover, (out) => fs.copyFileSync(path.join(song.dir, 'label.png'), out));
  // A slow zoom from the whole photo to 1.25x, drifting right, at a rate a stream would have
  const frames = CLIP.seconds * CLIP.fps;
  make(files.clip, (out) => run('ffmpeg', ['-v', 'error', '-y', '-loop', '1', '-i', PHOTO.file, '-vf',
    `scale=1920:1080:force_original_aspect_ratio=increase,crop=1920:1080,zoompan=z='1+0.25*on/${frames}':x='(iw-iw/zoom)*on/${frames}':y='(ih-ih/zoom)/2':` +
    `d=${frames}:s=${CLIP.width}x${CLIP.height}:fps=${CLIP.fps},format=yuv420p`,
    '-frames:v', String(frames), '-c:v', 'libx264', '-preset', 'medium', '-b:v', `${CLIP.kbps}k`,
    '-maxrate', `${CLIP.kbps * 1.5}k`, '-bufsize', `${CLIP.kbps * 2}k`, '-movflags', '+faststart', '-f', 'mp4', out]));

  return {
    files: [
      { name: SONG_FILE, file: files.song },
      { name: COVER_FILE, file: files.cover },
      { name: CLIP_FILE, file: files.clip },
    ],
    song: SONG_FILE,
    clip: CLIP_FILE,
    credits: [
      `"${SONG.title}" by ${SONG.artist} (El Senator, www.muldjord.com), CC BY-SA 3.0, ` +
        'from Debian\'s fretsonfire-songs-muldjord: its backing track and guitar mixed',
      `The clip: "${path.basename(PHOTO.file, '.jpg')}", a photo by ${PHOTO.by} (${PHOTO.license}) from Debian's ` +
        `mate-backgrounds, panned and zoomed, H.264 at ${CLIP.kbps} kbit/s`,
    ],
  };
}

module.exports = { demoMedia };

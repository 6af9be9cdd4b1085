'use strict';
// What the host works out about a track, once per track: a local copy read through the track's
// reader (the song map program and ffprobe read local files), its song map drawn as the page
// shows it, its sample rate, and its artwork from an image beside it on the share.
const fs = require('node:fs');
const path = require('node:path');
const { execFile } = require('node:child_process');
const { promisify } = require('node:util');

const { drawSongMap, timeAxis, envelopeOf, ENVELOPE_PCM_ARGS } = require('../remote-track/song-map-svg');

const { toolEnv } = require('../../test/fixtures/daemon.js');

// The system's tools run without the sanitizer runtime a test may preload into this process.
const run = promisify(execFile);
const buildDir = process.env.VANTREL_BUILD_DIR || path.join(__dirname, '..', '..', 'build');
const SONG_MAP = path.join(buildDir, 'song-map', 'vantrel-song-map');
const COPY_READ = 1024 * 1024;
const ARTWORK = ['{base}.png', '{base}.jpg', 'cover.png', 'cover.jpg', 'folder.jpg', 'label.png'];

class SongMaps {
  constructor(track, work) {
    this.track = track;
    this.work = work;
    this.copies = new Map();  // share/path -> Promise<local file>
    this.maps = new Map();
    this.artworks = new Map();
    this.children = new Set();
    this.closed = false;
  }

  // The system's tools run without the sanitizer runtime a test may preload into this process;
  // each is ended with the host.
  exec(program, args, options = {}) {
    if (this.closed) return Promise.reject(new Error('the player is stopping'));
    const promise = run(program, args, { env: toolEnv(), ...options });
    this.children.add(promise.child);
    return promise.finally(() => this.children.delete(promise.child));
  }

  // Ends the tools still running and waits for the copies still reading, so that nothing reads
  // the share or the scratch folder once the host goes on to close them.
  async close() {
    this.closed = true;
    for (const child of this.children) child.kill('SIGKILL');
    await Promise.allSettled([...this.copies.values(), ...this.maps.values(), ...this.artworks.values()]);
  }

  copy(share, file) {
    const key = `${share}/${file}`;
    if (!this.copies.has(key)) {
      const promise = (async () => {
        const reader = await this.track.reader(share, file);
        const local = path.join(this.work, `track-${this.copies.size}${path.extname(file)}`);
        const fd = fs.openSync(local, 'w');
        try {
          for (let offset = 0; offset < reader.size; offset += COPY_READ) {
            if (this.closed) throw new Error('the player is stopping');
            const data = await reader.readAt(offset, COPY_READ);
            fs.writeSync(fd, data, 0, data.length, offset);
          }
        } finally {
          fs.closeSync(fd);
        }
        return local;
      })();
      promise.catch(() => this.copies.delete(key));
      this.copies.set(key, promise);
    }
    return this.copies.get(key);
  }

  async rate(share, file) {
    const local = await this.copy(share, file);
    const { stdout } = await this.exec('ffprobe', ['-v', 'error', '-select_streams', 'a:0', '-show_entries',
      'stream=sample_rate', '-of', 'csv=p=0', local]);
    return Number(stdout.trim()) || null;
  }

  // { svg, end, from, to, title }: the drawing, and the span of its time axis for the playhead.
  get(share, file) {
    const key = `${share}/${file}`;
    if (!this.maps.has(key)) {
      const promise = (async () => {
        const local = await this.copy(share, file);
        if (!fs.existsSync(SONG_MAP)) throw new Error(`${SONG_MAP} is not built`);
        const [{ stdout: json }, { stdout: pcm }, { stdout: seconds }] = await Promise.all([
          this.exec(SONG_MAP, [local], { maxBuffer: 1 << 26 }),
          this.exec('ffmpeg', ['-v', 'error', '-i', local, ...ENVELOPE_PCM_ARGS, '-'], { encoding: 'buffer', maxBuffer: 1 << 28 }),
          this.exec('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', local]),
        ]);
        const map = JSON.parse(json);
        const duration = Number(seconds.trim()) || 0;
        const title = path.posix.basename(file).replace(/\.[^.]+$/, '');
        return { svg: drawSongMap(map, envelopeOf(pcm, 0.05), duration, title), ...timeAxis(map, duration),
          bpm: map.bpm, beats: map.beats.length, bars: map.bars.length };
      })();
      promise.catch(() => this.maps.delete(key));
      this.maps.set(key, promise);
    }
    return this.maps.get(key);
  }

  // A local copy of the first image beside the track that players look for, or undefined.
  artwork(share, file) {
    const key = `${share}/${file}`;
    if (!this.artworks.has(key)) {
      this.artworks.set(key, (async () => {
        const folder = path.posix.dirname(file) === '.' ? '' : path.posix.dirname(file);
        const base = path.posix.basename(file).replace(/\.[^.]+$/, '');
        for (const pattern of ARTWORK) {
          const name = path.posix.join(folder, pattern.replace('{base}', base));
          try {
            const reader = await this.track.session.openReader(share, name);
            try {
              const data = await reader.readAt(0, Math.min(reader.size, 8 * 1024 * 1024));
              const local = path.join(this.work, `artwork-${this.artworks.size}${path.extname(name)}`);
              fs.writeFileSync(local, data);
              return local;
            } finally {
              await reader.close();
            }
          } catch {
            // not there: try the next name
          }
        }
        return undefined;
      })());
    }
    return this.artworks.get(key);
  }
}

module.exports = { SongMaps };

// The player page: browses the share through the host, plays a song in <audio> from the host's
// range-served bytes with its song map under the playhead, tells the host what plays (for the
// system's Now Playing and the output rate), obeys the media keys the host passes on, shows the
// output device, and draws the host's upscaled video frames beside the source frames.
import { VideoCanvas } from './video-canvas.js';

const $ = (id) => document.getElementById(id);
const audio = $('audio');
const AUDIO = /\.(mp3|ogg|oga|opus|flac|wav|m4a|aac)$/i;
const VIDEO = /\.(mp4|m4v|mkv|webm|mov)$/i;

const here = { share: null, path: '' };
let track = null;  // { share, path, title }
let video = null;  // AbortController of the frame stream

function say(text, error = false) {
  $('status').textContent = text;
  $('status').classList.toggle('error', error);
}

async function api(path, options) {
  const res = await fetch(path, options);
  const body = await res.json().catch(() => ({ error: `${res.status} ${res.statusText}` }));
  if (!res.ok) throw new Error(body.error || `${res.status} ${res.statusText}`);
  return body;
}

const query = (share, path) => `share=${encodeURIComponent(share)}&path=${encodeURIComponent(path)}`;

// ---- browsing --------------------------------------------------------------------------------

function button(name, kind, onClick) {
  const li = document.createElement('li');
  const b = document.createElement('button');
  b.type = 'button';
  b.className = kind;
  const icon = document.createElement('span');
  icon.className = 'icon';
  icon.setAttribute('aria-hidden', 'true');
  b.append(icon, document.createTextNode(name));
  b.addEventListener('click', onClick);
  li.append(b);
  return li;
}

async function showShares() {
  here.share = null;
  here.path = '';
  $('place').textContent = 'Shares';
  const shares = await api('/api/shares');
  $('entries').replaceChildren(...shares.map((name) => button(name, 'folder', () => walk(name, ''))));
}

async function walk(share, folder) {
  try {
    const entries = await api(`/api/list?${query(share, folder)}`);
    here.share = share;
    here.path = folder;
    $('place').textContent = folder ? `${share}/${folder}` : share;
    const items = [button('Parent folder', 'folder', () => (folder ? walk(share, parent(folder)) : showShares()))];
    for (const entry of entries) {
      const full = folder ? `${folder}/${entry.name}` : entry.name;
      if (entry.folder) items.push(button(entry.name, 'folder', () => walk(share, full)));
      else if (VIDEO.test(entry.name)) items.push(button(entry.name, 'video', () => playVideo(share, full)));
      else items.push(button(entry.name, 'file', () => open(share, full, entry.name)));
    }
    $('entries').replaceChildren(...items);
    say('');
  } catch (error) {
    say(`Cannot list ${share}/${folder}: ${error.message}`, true);
  }
}

const parent = (folder) => folder.split('/').slice(0, -1).join('/');

async function open(share, path, name) {
  if (!AUDIO.test(name)) {
    try {
      const item = await api(`/api/stat?${query(share, path)}`);
      say(`${name}: ${item.size} bytes; not a format this page plays`);
    } catch (error) {
      say(`${name}: ${error.message}`, true);
    }
    return;
  }
  playTrack(share, path, name);
}

// ---- the song --------------------------------------------------------------------------------

function playTrack(share, path, name) {
  track = { share, path, title: name.replace(/\.[^.]+$/, '') };
  $('track-title').textContent = track.title;
  audio.src = `/api/audio?${query(share, path)}`;
  audio.play().catch((error) => say(`Cannot play ${name}: ${error.message}`, true));
  drawSongMap(track);
}

async function drawSongMap(which) {
  const figure = $('song-map');
  $('song-map-drawing').replaceChildren();
  $('playhead').hidden = true;
  figure.dataset.beats = '0';
  figure.dataset.bars = '0';
  figure.setAttribute('aria-busy', 'true');
  try {
    const map = await api(`/api/song-map?${query(which.share, which.path)}`);
    if (track !== which) return;
    $('song-map-drawing').innerHTML = map.svg;
    figure.dataset.beats = String(map.beats);
    figure.dataset.bars = String(map.bars);
    figure.dataset.bpm = String(map.bpm ?? '');
    figure.timeAxis = map;
    movePlayhead();
  } catch (error) {
    if (track === which) say(`No song map for ${which.title}: ${error.message}`, true);
  } finally {
    if (track === which) figure.removeAttribute('aria-busy');
  }
}

function movePlayhead() {
  const axis = $('song-map').timeAxis;
  if (!axis || !track) return;
  const at = axis.from + (axis.to - axis.from) * Math.min(audio.currentTime / axis.end, 1);
  $('playhead').style.left = `${(at * 100).toFixed(3)}%`;
  $('playhead').hidden = false;
}

// What plays, for the host to publish to the system (and to set the output rate by).
function publish() {
  if (!track) return;
  api('/api/playback', {
    method: 'POST', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ share: track.share, path: track.path, title: track.title, playing: !audio.paused,
      position: audio.currentTime, duration: Number.isFinite(audio.duration) ? audio.duration : 0 }),
  }).catch((error) => say(`Now Playing: ${error.message}`, true));
}

audio.addEventListener('timeupdate', movePlayhead);
for (const event of ['playing', 'pause', 'seeked']) audio.addEventListener(event, publish);
audio.addEventListener('ended', () => api('/api/track/close', { method: 'POST' }).catch(() => {}));
audio.addEventListener('error', () => {
  if (track) say(`Cannot play ${track.title}: ${audio.error?.message || 'the browser refused the file'}`, true);
});

// ---- the host's events: media keys and the output device -------------------------------------

function obey(command) {
  document.body.dataset.lastCommand = command.type;
  if (command.type === 'pause') audio.pause();
  else if (command.type === 'play') audio.play().catch(() => {});
  else if (command.type === 'toggle-playback') (audio.paused ? audio.play().catch(() => {}) : audio.pause());
  else if (command.type === 'seek') audio.currentTime = command.position;
}

function showDevice({ device, wanted }) {
  const text = $('device-text');
  if (!device) {
    text.textContent = 'No output device (no sound server is reachable).';
    return;
  }
  const rates = device.rates.length ? device.rates.map((r) => `${r / 1000} kHz`).join(', ') : 'none listed';
  const follows = wanted ? (device.rate === wanted ? `; at the track's ${wanted / 1000} kHz`
    : `; the track's ${wanted / 1000} kHz is not offered`) : '';
  text.textContent = `${device.name} (${device.transport}): ${device.rate / 1000} kHz${follows}. Rates: ${rates}.`;
  text.dataset.rate = String(device.rate);
}

const events = new EventSource('/api/events');
events.addEventListener('command', (e) => obey(JSON.parse(e.data)));
events.addEventListener('device', (e) => showDevice(JSON.parse(e.data)));

// ---- video -----------------------------------------------------------------------------------

let canvases = null;

async function playVideo(share, path) {
  if (video) video.abort();
  const controller = new AbortController();
  video = controller;
  try {
    canvases ??= { source: new VideoCanvas($('source-canvas')), upscaled: new VideoCanvas($('upscaled-canvas')) };
    const res = await fetch(`/api/video?${query(share, path)}`, { signal: controller.signal });
    if (!res.ok) throw new Error((await res.json().catch(() => ({}))).error || res.statusText);
    $('upscaled-caption').textContent = `${path.split('/').pop()}, upscaled by video_scaler`;
    await readFrames(res.body.getReader(), canvases);
  } catch (error) {
    if (!controller.signal.aborted) say(`Cannot play the video: ${error.message}`, true);
  }
}

// Splits the stream into messages (see the host's video.js) and draws each.
async function readFrames(reader, { source, upscaled }) {
  let buffer = new Uint8Array(0);
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    const joined = new Uint8Array(buffer.length + value.length);
    joined.set(buffer);
    joined.set(value, buffer.length);
    buffer = joined;
    for (;;) {
      if (buffer.length < 32) break;
      const words = new DataView(buffer.buffer, buffer.byteOffset, 32);
      const word = (i) => words.getUint32(4 * i, true);
      if (word(0) !== 0x4d524656) throw new Error('the frame stream is out of step');
      const [w, h, ow, oh, lumaStride, chromaStride] = [2, 3, 4, 5, 6, 7].map(word);
      const sourceBytes = w * h * 3 / 2;
      const total = 32 + sourceBytes + lumaStride * oh + chromaStride * (oh >> 1);
      if (buffer.length < total) break;
      const at = (offset, length) => buffer.subarray(offset, offset + length);
      source.draw(w, h, at(32, w * h), w, at(32 + w * h, w * h / 2), w);
      const out = 32 + sourceBytes;
      upscaled.draw(ow, oh, at(out, lumaStride * oh), lumaStride, at(out + lumaStride * oh, chromaStride * (oh >> 1)),
        chromaStride);
      // Which frame of the clip the canvases show (counted on over its repeats)
      upscaled.canvas.dataset.frame = String(word(1));
      buffer = buffer.subarray(total);
    }
  }
}

// ---- start -----------------------------------------------------------------------------------

(async () => {
  try {
    const config = await api('/api/config');
    if (config.credits?.length) {
      const list = document.createElement('ul');
      for (const line of config.credits) {
        const li = document.createElement('li');
        li.textContent = line;
        list.append(li);
      }
      $('credits').replaceChildren(Object.assign(document.createElement('h2'), { textContent: 'Credits' }), list);
    }
    if (config.share) await walk(config.share, '');
    else await showShares();
  } catch (error) {
    say(`The host does not answer: ${error.message}`, true);
  }
})();

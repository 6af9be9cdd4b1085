'use strict';
// Draws a song map as an SVG: key regions and sections as bands on top, the energy envelope below
// with bar lines across it and beat ticks under it, a lane each for where the vocals, the drums
// and the bass play, and a time axis.

const W = 1200;
const LEFT = 60;
const RIGHT = 20;
const KEY_Y = 30;
const SECTION_Y = 62;
const PLOT_Y = 100;
const PLOT_H = 200;
const LANES = [['vocal', '#8e44ad'], ['drum', '#c0392b'], ['bass', '#27ae60']];
const LANE_Y = PLOT_Y + PLOT_H + 16;
const LANE_H = 18;
const LANE_GAP = 4;
const AXIS_Y = LANE_Y + LANES.length * (LANE_H + LANE_GAP) + 14;
const H = AXIS_Y + 20;
const KEY_COLOURS = ['#e8c547', '#5fb0a6', '#c96b8e', '#7a8fd6', '#9ccf6b', '#d98b4a'];
const SECTION_COLOURS = ['#dfe6ee', '#c6d2df'];

const esc = (s) => String(s).replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' }[c]));
const n = (x) => Number(x.toFixed(2));

// The envelope is drawn from mono 16-bit audio at this rate: ffmpeg's output arguments for it.
const ENVELOPE_RATE = 11025;
const ENVELOPE_PCM_ARGS = ['-ac', '1', '-ar', String(ENVELOPE_RATE), '-f', 's16le'];

// RMS of that audio in windows of `step` seconds.
function envelopeOf(pcm, step) {
  const samples = new Int16Array(pcm.buffer, pcm.byteOffset, Math.floor(pcm.length / 2));
  const window = Math.round(ENVELOPE_RATE * step);
  const out = [];
  for (let i = 0; i < samples.length; i += window) {
    let sum = 0;
    const end = Math.min(i + window, samples.length);
    for (let j = i; j < end; j++) sum += (samples[j] / 32768) ** 2;
    out.push({ t: i / ENVELOPE_RATE, rms: Math.sqrt(sum / Math.max(end - i, 1)) });
  }
  return out;
}

// The time the plot spans, and where it lies across the picture as fractions of its width: what
// a page needs to put a playhead over it.
function timeAxis(map, duration) {
  const end = Math.max(duration, ...map.beats, ...map.sections.map((s) => s[1]), ...map.keys.map((k) => k[1]), 1);
  return { end, from: LEFT / W, to: (W - RIGHT) / W };
}

function drawSongMap(map, envelope, duration, title) {
  const { end } = timeAxis(map, duration);
  const x = (t) => n(LEFT + (t / end) * (W - LEFT - RIGHT));
  const out = [];
  out.push(`<svg xmlns="http://www.w3.org/2000/svg" width="${W}" height="${H}" viewBox="0 0 ${W} ${H}" ` +
    'font-family="sans-serif" font-size="12">');
  out.push(`<rect width="${W}" height="${H}" fill="#fafafa"/>`);
  out.push(`<text x="${LEFT}" y="18" font-size="14" font-weight="bold">${esc(title)}: ` +
    `${map.bpm === null ? 'tempo unknown' : `${map.bpm} BPM`}</text>`);

  // key regions, one colour per distinct key
  const keyNames = [...new Set(map.keys.map((k) => `${k[2]} ${k[3]}`))];
  out.push(`<text x="4" y="${KEY_Y + 17}">keys</text>`);
  for (const [a, b, tonic, mode] of map.keys) {
    const colour = KEY_COLOURS[keyNames.indexOf(`${tonic} ${mode}`) % KEY_COLOURS.length];
    out.push(`<rect x="${x(a)}" y="${KEY_Y}" width="${n(x(b) - x(a))}" height="26" fill="${colour}"/>`);
    out.push(`<text x="${x(a) + 4}" y="${KEY_Y + 17}">${esc(`${tonic} ${mode}`)}</text>`);
  }

  // sections, alternating shades, also behind the plot
  out.push(`<text x="4" y="${SECTION_Y + 17}">sections</text>`);
  map.sections.forEach(([a, b], i) => {
    const colour = SECTION_COLOURS[i % 2];
    out.push(`<rect x="${x(a)}" y="${SECTION_Y}" width="${n(x(b) - x(a))}" height="26" fill="${colour}"/>`);
    out.push(`<rect x="${x(a)}" y="${PLOT_Y}" width="${n(x(b) - x(a))}" height="${PLOT_H}" fill="${colour}" opacity="0.5"/>`);
    out.push(`<text x="${x(a) + 4}" y="${SECTION_Y + 17}">${String.fromCharCode(65 + (i % 26))}</text>`);
  });

  // energy envelope, mirrored around the plot's middle
  const peak = Math.max(...envelope.map((e) => e.rms), 1e-9);
  const mid = PLOT_Y + PLOT_H / 2;
  const half = (PLOT_H / 2) * 0.95;
  const top = envelope.map((e) => `${x(e.t)},${n(mid - (e.rms / peak) * half)}`);
  const bottom = envelope.slice().reverse().map((e) => `${x(e.t)},${n(mid + (e.rms / peak) * half)}`);
  out.push(`<text x="4" y="${mid + 4}">energy</text>`);
  if (envelope.length) out.push(`<polygon points="${top.concat(bottom).join(' ')}" fill="#3b6ea5" opacity="0.8"/>`);

  // bars across the plot, beats as ticks under it
  for (const t of map.bars) {
    out.push(`<line x1="${x(t)}" y1="${PLOT_Y}" x2="${x(t)}" y2="${PLOT_Y + PLOT_H}" stroke="#333" stroke-width="1"/>`);
  }
  for (const t of map.beats) {
    out.push(`<line x1="${x(t)}" y1="${PLOT_Y + PLOT_H}" x2="${x(t)}" y2="${PLOT_Y + PLOT_H + 8}" stroke="#c0392b" stroke-width="1.5"/>`);
  }
  out.push(`<text x="4" y="${PLOT_Y + PLOT_H + 8}" fill="#c0392b">beats</text>`);

  // instrument lanes: a bar for each span in which the instrument plays
  LANES.forEach(([name, colour], i) => {
    const y = LANE_Y + i * (LANE_H + LANE_GAP);
    out.push(`<text x="4" y="${y + 13}">${name}</text>`);
    out.push(`<rect x="${LEFT}" y="${y}" width="${W - LEFT - RIGHT}" height="${LANE_H}" fill="#eeeeee"/>`);
    for (const [a, b] of map[name] || []) {
      out.push(`<rect x="${x(a)}" y="${y}" width="${n(x(b) - x(a))}" height="${LANE_H}" fill="${colour}"/>`);
    }
  });

  // time axis, a label every 5 s
  for (let t = 0; t <= end; t += 5) {
    out.push(`<text x="${x(t)}" y="${AXIS_Y}" text-anchor="middle">${t} s</text>`);
  }
  out.push('</svg>');
  return out.join('\n') + '\n';
}

module.exports = { drawSongMap, timeAxis, envelopeOf, ENVELOPE_PCM_ARGS };

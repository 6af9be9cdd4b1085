// The LMMS demo projects and the beat grid each one's header gives.
'use strict';

const fs = require('fs');
const path = require('path');
const zlib = require('zlib');

// The project's XML: .mmpz is Qt's qCompress (a 4-byte length, then a zlib stream).
function projectXml(file) {
  const bytes = fs.readFileSync(file);
  return (file.endsWith('.mmpz') ? zlib.inflateSync(bytes.subarray(4)) : bytes).toString('utf8');
}

function attribute(tag, name) {
  const m = tag.match(new RegExp(`\\s${name}="([^"]*)"`));
  return m ? m[1] : null;
}

// Songs: the demos and the shorties (the tutorials and templates are not songs).
function projects(root) {
  const files = [];
  const walk = (dir) => {
    if (!fs.existsSync(dir)) return;
    for (const entry of fs.readdirSync(dir, { withFileTypes: true }).sort((a, b) => a.name.localeCompare(b.name))) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (/\.mmpz?$/.test(entry.name)) files.push(full);
    }
  };
  walk(path.join(root, 'demos'));
  walk(path.join(root, 'shorties'));
  return files.map((file) => {
    const name = path.basename(file).replace(/\.mmpz?$/, '');
    const xml = projectXml(file);
    const head = (xml.match(/<head\b[^>]*?\/>|<head\b[^>]*>[\s\S]*?<\/head>/) || [''])[0];
    const open = (head.match(/<head\b[^>]*>/) || [''])[0];
    let bpm = Number(attribute(open, 'bpm'));
    const numerator = Number(attribute(open, 'timesig_numerator'));
    const denominator = Number(attribute(open, 'timesig_denominator'));
    let skip = null;
    // A tempo with an id of its own can be the target of an automation track: then the header's
    // tempo is not the song's.
    const child = head.match(/<bpm\b[^>]*>/);
    if (child) {
      bpm = Number(attribute(child[0], 'value'));
      const id = attribute(child[0], 'id');
      if (id && new RegExp(`<object\\b[^>]*\\sid="${id}"`).test(xml)) skip = 'tempo automation';
    }
    if (!skip && !(bpm > 0 && numerator > 0 && denominator > 0)) skip = 'no tempo or time signature';
    return { name, file, bpm, numerator, denominator, skip };
  });
}

// Beats (quarter notes) from the first tick, bars every numerator × 4 / denominator quarters.
function grid(project, seconds) {
  const period = 60 / project.bpm;
  const perBar = (project.numerator * 4) / project.denominator;
  const beats = [];
  const bars = [];
  for (let k = 0; k * period < seconds; ++k) {
    beats.push(k * period);
    if (Math.abs(k / perBar - Math.round(k / perBar)) < 1e-9) bars.push(k * period);
  }
  return { bpm: project.bpm, beats, bars, perBar };
}

module.exports = { projects, grid };

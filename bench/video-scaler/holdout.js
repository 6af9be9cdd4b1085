'use strict';
// Formats train_filters --hold-out's scores (tab-separated: held-out package, scored package,
// input, ours, lanczos, bicubic, photos) as a table of gains over lanczos, with the spread between
// the held-out packages and the targets for them.
const fs = require('fs');

const rows = fs.readFileSync(0, 'utf8').trim().split('\n').filter(Boolean).map((line) => {
  const [heldOut, scored, input, ours, lanczos, bicubic, photos] = line.split('\t');
  return { heldOut, scored, input, ours: Number(ours), lanczos: Number(lanczos), bicubic: Number(bicubic), photos: Number(photos) };
});
const inputs = [...new Set(rows.map((r) => r.input))];
// "fit": filters trained on the package alone, scored on it.
const heldOuts = [...new Set(rows.map((r) => r.heldOut))].filter((h) => h !== 'fit');
const evaluated = [...new Set(rows.filter((r) => r.scored !== r.heldOut && r.heldOut !== 'fit').map((r) => r.scored))];
const targets = { clean: 1.0, 'h264-crf23': 0.45, 'h264-crf28': 0.25, 'hevc-crf28': 0.3 };
const names = { clean: 'clean', 'h264-crf18': 'H.264 CRF 18', 'h264-crf23': 'H.264 CRF 23', 'h264-crf28': 'H.264 CRF 28', 'hevc-crf28': 'HEVC CRF 28' };
const gainOf = (r) => r.ours - r.lanczos;
const signed = (v) => `${v >= 0 ? '+' : ''}${v.toFixed(2)}`;
const pad = (s, n) => String(s).padEnd(n);
const find = (heldOut, scored, input) => rows.find((r) => r.heldOut === heldOut && r.scored === scored && r.input === input);

console.log('leave one package out, 640x360 -> 1280x720 (2x): gain over lanczos in dB of mean luma PSNR');
console.log('(ours / lanczos for the held-out package; the gains on the evaluation packages under the same filters)');
console.log(pad('held out (photos)', 36) + inputs.map((i) => pad(names[i] || i, 22)).join(''));
for (const h of heldOuts) {
  const own = inputs.map((i) => find(h, h, i));
  console.log(pad(`${h} (${own[0].photos})`, 36) +
    own.map((r) => pad(`${signed(gainOf(r))} (${r.ours.toFixed(2)}/${r.lanczos.toFixed(2)})`, 22)).join(''));
  for (const e of evaluated) {
    const other = inputs.map((i) => find(h, e, i));
    console.log(pad(`  ${e} (${other[0].photos})`, 36) + other.map((r) => pad(signed(gainOf(r)), 22)).join(''));
  }
}
const verdicts = [];
const spread = inputs.map((i) => {
  const gains = heldOuts.map((h) => gainOf(find(h, h, i)));
  const least = Math.min(...gains);
  const target = targets[i];
  if (target !== undefined) {
    verdicts.push(`held-out ${names[i]} 2x: least gain ${signed(least)} dB (target +${target} on every package): ${least >= target ? 'met' : 'NOT MET'}`);
  }
  return `${signed(least)} .. ${signed(Math.max(...gains))}`;
});
console.log(pad('held-out gains, least .. most', 36) + spread.map((s) => pad(s, 22)).join(''));
const fitted = heldOuts.filter((h) => find('fit', h, inputs[0]));
if (fitted.length > 0) {
  console.log('trained on the package alone and scored on it (about the most these filters gain there)');
  for (const h of fitted) {
    console.log(pad(`  ${h}`, 36) + inputs.map((i) => pad(signed(gainOf(find('fit', h, i))), 22)).join(''));
  }
}
for (const v of verdicts) console.log(`target ${v}`);
for (const i of inputs) {
  const gains = heldOuts.map((h) => gainOf(find(h, h, i)));
  console.log(['SUMMARY', `video-scaler held-out packages ${names[i] || i} 2x, least gain over lanczos`,
    `${signed(Math.min(...gains))} dB`, `${signed(Math.max(...gains))} dB (most)`, (Math.min(...gains) / Math.max(...gains)).toFixed(2)].join('\t'));
}

'use strict';
// The video scaler through the addon's process (copy, scale, completion) beside libswscale
// lanczos and bicubic on the same frames, and the mean luma PSNR of all three against real photos
// reduced by area averaging, clean and through libx264, and over a short coded clip. Each speed
// figure comes from a fresh process: the first frame (loading the addon, starting the session,
// one frame) and then frames per second warm; where a speed target holds, on a decoded frame too.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');

const build = process.env.VANTREL_BUILD_DIR;
const program = path.join(build, 'native/video-scaler/video_scaler_bench');
const photos = process.argv.slice(2);
const speedPhoto = photos[0];
const FRAMES = 300;
const speedCoding = 'h264-crf23';

const cases = [
  { name: '640x360 -> 1280x720 (2x)', w: 640, h: 360, ow: 1280, oh: 720, scale: 2, fps: 300, gain: 1.0 },
  { name: '1280x720 -> 2560x1440 (2x)', w: 1280, h: 720, ow: 2560, oh: 1440, scale: 2, fps: 80, gain: 0.5 },
  { name: '853x480 -> 1280x720 (1.5x)', w: 853, h: 480, ow: 1280, oh: 720, scale: 1.5, gain: 0 },
  { name: '320x180 -> 1280x720 (4x)', w: 320, h: 180, ow: 1280, oh: 720, scale: 4, gain: 0 },
];
const small = { name: '320x180 -> 640x360 (2x)', w: 320, h: 180, ow: 640, oh: 360, scale: 2 };
// Decoded frames as a player gets them: each photo's input through libx264 at a CRF, one key
// frame each, with the least gain over lanczos that each must keep.
const coded = [
  { case: cases[0], crf: 18, gain: 0.2 },
  { case: cases[0], crf: 23, gain: 0.4 },
  { case: cases[0], crf: 28, gain: 0.2 },
  { case: cases[1], crf: 23, gain: 0 },
  { case: cases[2], crf: 18, gain: 0 },
  { case: cases[2], crf: 23, gain: 0 },
  { case: cases[2], crf: 28, gain: 0 },
  // Small frames, whose block grid is fainter.
  { case: small, crf: 23, gain: 0 },
  { case: small, crf: 28, gain: 0 },
  { case: cases[3], crf: 23, gain: 0 },
  { case: cases[3], crf: 28, gain: 0 },
  // HEVC (libx265) hides the 8-pixel grid that the scaler looks for.
  { case: cases[0], crf: 28, gain: 0, codec: 'hevc' },
  { case: cases[1], crf: 28, gain: 0, codec: 'hevc' },
];
const codecName = (k) => (k.codec === 'hevc' ? 'HEVC' : 'H.264');
// A clip as a player gets it: a slow pan and zoom over one photo, 640x360 at a streaming bitrate
// through libx264, every decoded frame upscaled to 1280x720 and scored.
const clip = { seconds: 4, kbps: 800 };

function run(command, args, env = {}) {
  const r = spawnSync(command, args, { encoding: 'utf8', env: { ...process.env, ...env }, maxBuffer: 1 << 24 });
  if (r.status !== 0) throw new Error(`${path.basename(command)} ${args[0]}: ${(r.stderr || '').trim()}`);
  return r.stdout;
}

const table = (line) => Object.fromEntries(line.trim().split('\n').map((l) => {
  const [name, ...values] = l.split(' ');
  return [name, values.map(Number)];
}));

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'video-scaler-bench-'));
const results = [];
try {
  for (const c of cases) {
    const frame = path.join(dir, `${c.w}x${c.h}.yuv`);
    run(program, ['frame', String(c.w), String(c.h), speedPhoto, frame]);
    const ours = JSON.parse(run(process.execPath, [path.join(__dirname, 'process_speed.js'), c.w, c.h, c.scale, FRAMES, frame]));
    // Where a speed target holds, it holds on a decoded frame too, whose filters are a blend of banks.
    let codedOurs = null;
    if (c.fps) {
      const codedFrame = path.join(dir, `${c.w}x${c.h}-${speedCoding}.yuv`);
      run(program, ['frame', String(c.w), String(c.h), speedPhoto, codedFrame, speedCoding]);
      codedOurs = JSON.parse(run(process.execPath, [path.join(__dirname, 'process_speed.js'), c.w, c.h, c.scale, FRAMES, codedFrame]));
    }
    const peers = table(run(program, ['speed', c.w, c.h, c.ow, c.oh, FRAMES, speedPhoto].map(String)));
    const quality = table(run(program, ['quality', c.w, c.h, c.ow, c.oh, 'clean', ...photos].map(String)));
    results.push({ c, ours, codedOurs, peers, quality });
  }
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
const codedResults = coded.map((k) => ({
  k,
  quality: table(run(program, ['quality', k.case.w, k.case.h, k.case.ow, k.case.oh, `${k.codec || 'h264'}-crf${k.crf}`, ...photos].map(String))),
}));
const clipResult = table(run(program, ['video', 640, 360, 1280, 720, clip.seconds, clip.kbps, speedPhoto].map(String)));

const pad = (s, n) => String(s).padEnd(n);
const num = (v, d = 1) => v.toFixed(d);
console.log(`${pad('', 28)}${pad('first frame ms', 27)}${pad('frames/s warm', 27)}mean luma PSNR dB (photos)`);
console.log(`${pad('case', 28)}${pad('ours / lanczos / bicubic', 27)}${pad('ours / lanczos / bicubic', 27)}ours / lanczos / bicubic`);
const verdicts = [];
const speedLoad = os.loadavg();
for (const { c, ours, codedOurs, peers, quality } of results) {
  console.log(pad(c.name, 28) +
    pad(`${num(ours.firstMs)} / ${num(peers.lanczos[0])} / ${num(peers.bicubic[0])}`, 27) +
    pad(`${num(ours.framesPerSecond)} / ${num(peers.lanczos[1])} / ${num(peers.bicubic[1])}`, 27) +
    `${num(quality.ours[0], 2)} / ${num(quality.lanczos[0], 2)} / ${num(quality.bicubic[0], 2)} (${quality.ours[1]})`);
  const gain = quality.ours[0] - quality.lanczos[0];
  verdicts.push(`${c.name}: PSNR ${gain >= 0 ? '+' : ''}${num(gain, 2)} dB over lanczos (target ${c.gain > 0 ? `+${c.gain}` : 'not below'}): ${gain >= c.gain ? 'met' : 'NOT MET'}` +
    (c.fps ? `; ${num(ours.framesPerSecond)} frames/s (target ${c.fps}): ${ours.framesPerSecond >= c.fps ? 'met' : 'NOT MET'}` +
      `; ${num(codedOurs.framesPerSecond)} frames/s on an H.264 CRF 23 frame: ${codedOurs.framesPerSecond >= c.fps ? 'met' : 'NOT MET'}` : ''));
}
for (const { c, codedOurs } of results.filter((r) => r.codedOurs)) {
  console.log(`ours on an H.264 CRF 23 frame, ${c.name}: first frame ${num(codedOurs.firstMs)} ms, ${num(codedOurs.framesPerSecond)} frames/s warm`);
}
console.log(`ours: session start ms ${results.map((r) => num(r.ours.startMs, 2)).join(' / ')}; processor ms per frame ${results.map((r) => num(r.ours.scaleMs, 2)).join(' / ')}`);
console.log(`load average at end of the speed runs: ${speedLoad.map((l) => l.toFixed(2)).join(' ')} on ${os.cpus().length} cores`);

console.log('');
console.log(`${pad('decoded frames (one key frame)', 44)}mean luma PSNR dB (photos)`);
console.log(`${pad('case', 44)}${pad('ours / lanczos / bicubic', 30)}gain over lanczos`);
const line = (name, quality) => {
  const gain = quality.ours[0] - quality.lanczos[0];
  console.log(pad(name, 44) +
    pad(`${num(quality.ours[0], 2)} / ${num(quality.lanczos[0], 2)} / ${num(quality.bicubic[0], 2)} (${quality.ours[1]})`, 30) +
    `${gain >= 0 ? '+' : ''}${num(gain, 2)} dB`);
  return gain;
};
for (const { c, quality } of results.filter((r) => coded.some((k) => k.case === r.c))) line(`${c.name}, clean`, quality);
for (const { k, quality } of codedResults) {
  const gain = line(`${k.case.name}, ${codecName(k)} CRF ${k.crf}`, quality);
  verdicts.push(`${k.case.name}, ${codecName(k)} CRF ${k.crf}: PSNR ${gain >= 0 ? '+' : ''}${num(gain, 2)} dB over lanczos (target ${k.gain > 0 ? `+${k.gain}` : 'not below'}): ${gain >= k.gain ? 'met' : 'NOT MET'}`);
}

console.log('');
console.log(`clip: ${clip.seconds} s pan and zoom over ${path.basename(speedPhoto)}, 640x360 at ${clip.kbps} kbit/s (libx264), each frame to 1280x720`);
console.log(`${pad('', 10)}${pad('mean dB', 10)}${pad('worst dB', 10)}flicker (mean |change of the difference| per frame)`);
for (const name of ['ours', 'lanczos', 'bicubic']) {
  const [mean, worst, flicker] = clipResult[name];
  console.log(pad(name, 10) + pad(num(mean, 2), 10) + pad(num(worst, 2), 10) + num(flicker, 3));
}
const flickerRatio = clipResult.ours[2] / clipResult.lanczos[2];
console.log(`flicker ours / lanczos: ${num(flickerRatio, 3)}`);
const [codedFrames, clipFrames, codedShare] = clipResult.codedFilters;
console.log(`ours took the filters for coded frames, alone or blended, on ${codedFrames} of ${clipFrames} frames (mean place along the banks ${num(codedShare, 2)}, 0 clean, 1 lightly and 2 heavily coded)`);
console.log(`load average at end: ${os.loadavg().map((l) => l.toFixed(2)).join(' ')} on ${os.cpus().length} cores`);
for (const v of verdicts) console.log(`target ${v}`);
// Lines for the summary that bench/run prints at its end.
const summary = (what, mine, theirs, ratio) => console.log(['SUMMARY', what, mine, theirs, ratio.toFixed(2)].join('\t'));
for (const { c, ours, codedOurs, peers, quality } of results) {
  summary(`video-scaler ${c.name}, frames/s`, num(ours.framesPerSecond), `${num(peers.lanczos[1])} (lanczos)`,
    ours.framesPerSecond / peers.lanczos[1]);
  if (codedOurs) {
    summary(`video-scaler ${c.name} H.264 CRF 23 frame, frames/s`, num(codedOurs.framesPerSecond),
      `${num(peers.lanczos[1])} (lanczos)`, codedOurs.framesPerSecond / peers.lanczos[1]);
  }
  summary(`video-scaler ${c.name}, luma PSNR`, `${num(quality.ours[0], 2)} dB`, `${num(quality.lanczos[0], 2)} dB (lanczos)`,
    quality.ours[0] / quality.lanczos[0]);
}
for (const { k, quality } of codedResults) {
  summary(`video-scaler ${k.case.name} ${codecName(k)} CRF ${k.crf}, luma PSNR`, `${num(quality.ours[0], 2)} dB`,
    `${num(quality.lanczos[0], 2)} dB (lanczos)`, quality.ours[0] / quality.lanczos[0]);
}
summary('video-scaler clip 640x360 -> 1280x720, flicker', num(clipResult.ours[2], 3), `${num(clipResult.lanczos[2], 3)} (lanczos)`,
  flickerRatio);

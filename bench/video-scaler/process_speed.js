'use strict';
// One fresh process: start a session, push one frame (the first use), then FRAMES more, each
// released before the next as a player does. Prints { firstMs, startMs, framesPerSecond, scaleMs }.
const fs = require('fs');
const path = require('path');

const [width, height, scale, frames, file] = process.argv.slice(2);
const t0 = process.hrtime.bigint();
const scaler = require(path.join(process.env.VANTREL_SOURCE_DIR, 'native/video-scaler'));
const ms = (from) => Number(process.hrtime.bigint() - from) / 1e6;

(async () => {
  const w = Number(width);
  const h = Number(height);
  const frame = new Uint8Array(fs.readFileSync(file));
  const started = await scaler.start(w, h, [Number(scale)]);
  const first = await scaler.process(frame, w, h, 'I420');
  const firstMs = ms(t0);
  scaler.release(first.slot, first.session);
  const count = Number(frames);
  let scaleMs = 0;
  const warm = process.hrtime.bigint();
  for (let i = 0; i < count; i++) {
    const r = await scaler.process(frame, w, h, 'I420');
    scaleMs += r.scaleMs;
    scaler.release(r.slot, r.session);
  }
  const seconds = ms(warm) / 1000;
  scaler.stop();
  process.stdout.write(JSON.stringify({
    firstMs, startMs: started.startMs, framesPerSecond: count / seconds, scaleMs: scaleMs / count,
  }));
})().catch((error) => {
  console.error(error);
  process.exit(1);
});

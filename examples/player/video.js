'use strict';
// A video file on the share as a stream of upscaled frames for the page: the file is read through
// its own SmbReader into an ffmpeg child, which decodes it at its own pace (-re) to 640x360 NV12;
// each frame goes through video_scaler, is read back in place with video_scaler/surface, copied
// into the message and its slot released, so the scaler never waits on the socket. The clip
// starts over at its end until the page stops watching.
//
// A message: eight little-endian 32-bit words (magic "VFRM", frame number, source width and
// height, output width and height, output luma and chroma bytes per row), the source frame
// (NV12, packed), then the output's luma and chroma planes with their row padding.
const path = require('node:path');
const { spawn } = require('node:child_process');
const { toolEnv } = require('../../test/fixtures/daemon.js');
const { write } = require('./backpressure');

const root = path.join(__dirname, '..', '..');
const scaler = require(path.join(root, 'native/video-scaler'));
const { view } = require(path.join(root, 'native/video-scaler/surface.js'));

const WIDTH = 640;
const HEIGHT = 360;
const FRAME_BYTES = WIDTH * HEIGHT * 3 / 2;
const MAGIC = 0x4d524656;
const READ = 256 * 1024;

function streamVideo(session, share, file, res) {
  let stopped = false;
  let child = null;
  const stop = () => {
    stopped = true;
    if (child) child.kill('SIGKILL');
  };
  res.on('close', stop);

  async function feed(reader, stdin) {
    for (let offset = 0; offset < reader.size && !stopped; offset += READ) {
      if (!await write(stdin, await reader.readAt(offset, READ))) return;
    }
    stdin.end();
  }

  let index = 0;
  async function send(frame) {
    const lent = await scaler.process(frame, WIDTH, HEIGHT, 'NV12', '709');
    if (!lent) return;
    let message;
    try {
      const surface = view(lent.ioSurface);
      const [luma, chroma] = surface.planes;
      const header = Buffer.alloc(32);
      [MAGIC, index++, WIDTH, HEIGHT, surface.width, surface.height, luma.bytesPerRow, chroma.bytesPerRow]
        .forEach((word, i) => header.writeUInt32LE(word, 4 * i));
      // The copy ends the host's use of the surface: the socket may hold the bytes after release
      message = Buffer.concat([header, frame, luma.data, chroma.data]);
    } finally {
      scaler.release(lent.slot, lent.session);
    }
    await write(res, message);
  }

  // One pass over the clip: resolves when ffmpeg has decoded it all and every frame is sent.
  async function playOnce() {
    const reader = await session.openReader(share, file);
    try {
      child = spawn('ffmpeg', ['-v', 'error', '-re', '-i', 'pipe:0', '-an', '-vf',
        `scale=${WIDTH}:${HEIGHT}:force_original_aspect_ratio=decrease,pad=${WIDTH}:${HEIGHT}:-1:-1,format=nv12`,
        '-f', 'rawvideo', 'pipe:1'], { stdio: ['pipe', 'pipe', 'pipe'], env: toolEnv() });
      let errors = '';
      child.stderr.on('data', (d) => { errors += d; });
      child.stdin.on('error', () => {});  // ffmpeg gone: its exit says why
      const fed = feed(reader, child.stdin).catch((error) => { child.kill('SIGKILL'); throw error; });
      const exited = new Promise((resolve) => child.once('close', (code, signal) => resolve({ code, signal })));
      let pending = Buffer.alloc(0);
      for await (const chunk of child.stdout) {
        pending = pending.length ? Buffer.concat([pending, chunk]) : chunk;
        while (pending.length >= FRAME_BYTES && !stopped) {
          await send(pending.subarray(0, FRAME_BYTES));
          pending = pending.subarray(FRAME_BYTES);
        }
        if (stopped) break;
      }
      await fed;
      const { code, signal } = await exited;
      if (!stopped && code !== 0) throw new Error(`ffmpeg failed (${code ?? signal}): ${errors.trim().split('\n').pop()}`);
      if (index === 0) throw new Error('the file has no video frames');
    } finally {
      child = null;
      await reader.close();
    }
  }

  const done = (async () => {
    await scaler.start(WIDTH, HEIGHT, [2]);
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'cache-control': 'no-store' });
    try {
      while (!stopped) await playOnce();
    } finally {
      scaler.stop();
      if (res.headersSent) res.end();
    }
  })();
  return { stop, done };
}

module.exports = { streamVideo };

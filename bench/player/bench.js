'use strict';
// The reference player's figures, each in fresh processes (a new player with its own Samba and a
// new Chromium per run; the first click of the run is the main figure, a second click beside it
// warm), and the peers in the same run: the same <audio> fed by a plain file server on
// 127.0.0.1 from the local copy, and ffmpeg scaling the clip 2x with lanczos at its own pace.
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const { startPlayer, openPage, timeTo } = require('../../examples/player/browser');
const { demoMedia } = require('../../examples/player/demo-media');
const { byteRange } = require('../../examples/player/track-reader');

const RUNS = 3;
const SEEKS = [30, 150, 60, 120, 90];
const VIDEO_SECONDS = 10;
const CLOCK_TICKS = Number(spawnSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).stdout) || 100;

const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
const fmt = (x) => x.toFixed(0);

// CPU ticks of `pid` and every process below it (the reaped ones in their parents' counts).
function treeTicks(pid, skip = new Set()) {
  const stats = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      stats.set(Number(entry), { ppid: Number(f[1]), ticks: Number(f[11]) + Number(f[12]) + Number(f[13]) + Number(f[14]) });
    } catch { /* gone meanwhile */ }
  }
  let total = 0;
  const walk = (p) => {
    if (skip.has(p) || !stats.has(p)) return;
    total += stats.get(p).ticks;
    for (const [child, s] of stats) if (s.ppid === p) walk(child);
  };
  walk(pid);
  return total;
}

async function seeks(page) {
  const out = [];
  for (const at of SEEKS) {
    out.push(await timeTo(page, 'seeked', () => page.evaluate((t) => {
      window.timedFrom = performance.now();
      document.getElementById('audio').currentTime = t;
    }, at)));
  }
  return out;
}

// A plain file server for the peer: the page, and the song by range from the local file.
async function fileServer(song) {
  const size = fs.statSync(song).size;
  const server = http.createServer((req, res) => {
    if (req.url !== '/song.ogg') {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end('<!doctype html><audio id="audio" controls></audio><button id="go" ' +
        'onclick="audio.src=\'/song.ogg\'; audio.play()">Play</button>');
      return;
    }
    const range = byteRange(req.headers.range, size) ?? { start: 0, end: size - 1 };
    res.writeHead(req.headers.range ? 206 : 200, { 'content-type': 'audio/ogg', 'accept-ranges': 'bytes',
      'content-length': String(range.end - range.start + 1), 'content-range': `bytes ${range.start}-${range.end}/${size}` });
    fs.createReadStream(song, range).pipe(res);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server;
}

async function playerRun(media, profile, withVideo) {
  const player = startPlayer();
  const browser = await openPage(await player.url, profile);
  const { page } = browser;
  try {
    await page.getByRole('button', { name: 'Music', exact: true }).click();
    const song = page.getByRole('button', { name: path.basename(media.song), exact: true });
    const first = await timeTo(page, 'playing', () => song.click());
    const seekMs = await seeks(page);
    await page.evaluate(() => document.getElementById('audio').pause());
    const warm = await timeTo(page, 'playing', () => song.click());
    let video = null;
    if (withVideo) {
      await page.evaluate(() => document.getElementById('audio').pause());
      await page.getByRole('button', { name: 'Parent folder' }).click();
      await page.getByRole('button', { name: 'Video', exact: true }).click();
      await page.getByRole('button', { name: path.basename(media.clip), exact: true }).click();
      const frames = () => page.evaluate(() => Number(document.querySelector('[aria-label="Upscaled video"]').dataset.framesDrawn));
      await page.waitForFunction(() => Number(document.querySelector('[aria-label="Upscaled video"]').dataset.framesDrawn) >= 10);
      const hostPid = player.child.pid;
      const browserTicks = () => treeTicks(process.pid, new Set([hostPid]));
      const before = { frames: await frames(), host: treeTicks(hostPid), browser: browserTicks(), t: Date.now() };
      // The measurement's window itself: frames drawn and CPU taken over it
      await new Promise((resolve) => setTimeout(resolve, VIDEO_SECONDS * 1000));
      const after = { frames: await frames(), host: treeTicks(hostPid), browser: browserTicks(), t: Date.now() };
      const seconds = (after.t - before.t) / 1000;
      video = { fps: (after.frames - before.frames) / seconds, host: (after.host - before.host) / CLOCK_TICKS / seconds,
        browser: (after.browser - before.browser) / CLOCK_TICKS / seconds };
    }
    if (browser.errors.length) throw new Error(`the page logged errors: ${browser.errors.join('; ')}`);
    return { first, warm, seekMs, video };
  } finally {
    await browser.context.close();
    await player.stop();
  }
}

async function peerRun(server, profile) {
  const browser = await openPage(`http://127.0.0.1:${server.address().port}/`, profile);
  try {
    const first = await timeTo(browser.page, 'playing', () => browser.page.click('#go'));
    return { first, seekMs: await seeks(browser.page) };
  } finally {
    await browser.context.close();
  }
}

function selfChildTicks() {
  const stat = fs.readFileSync('/proc/self/stat', 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(f[13]) + Number(f[14]);
}

// ffmpeg decoding the clip at its own rate and scaling it 2x with lanczos, for 10 s.
function lanczosPeer(clip) {
  const before = selfChildTicks();
  const t = Date.now();
  const r = spawnSync('ffmpeg', ['-v', 'error', '-re', '-i', clip, '-t', String(VIDEO_SECONDS), '-vf',
    'scale=1280:720:flags=lanczos,format=nv12', '-f', 'null', '-']);
  if (r.status !== 0) throw new Error(`ffmpeg failed: ${r.stderr}`);
  return (selfChildTicks() - before) / CLOCK_TICKS / ((Date.now() - t) / 1000);
}

async function main() {
  const media = demoMedia();
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-player-bench-'));
  const server = await fileServer(media.files.find((f) => f.name === media.song).file);
  const ours = [];
  const peer = [];
  try {
    for (let i = 0; i < RUNS; i++) {
      ours.push(await playerRun(media, path.join(scratch, `ours-${i}`), i === 0));
      peer.push(await peerRun(server, path.join(scratch, `peer-${i}`)));
    }
  } finally {
    server.close();
    fs.rmSync(scratch, { recursive: true, force: true });
  }
  const lanczosCpu = lanczosPeer(media.files.find((f) => f.name === media.clip).file);

  const firstOurs = median(ours.map((r) => r.first));
  const firstPeer = median(peer.map((r) => r.first));
  const seekOurs = ours.flatMap((r) => r.seekMs);
  const seekPeer = peer.flatMap((r) => r.seekMs);
  console.log(`${RUNS} runs, each a fresh player (its own Samba) and a fresh Chromium; ms, median (max)`);
  console.log(`song playing after its click, first in the process  ours ${fmt(firstOurs)} (${fmt(Math.max(...ours.map((r) => r.first)))})` +
    `   plain file server ${fmt(firstPeer)} (${fmt(Math.max(...peer.map((r) => r.first)))})`);
  console.log(`song playing after its click, again (warm)          ours ${fmt(median(ours.map((r) => r.warm)))}`);
  console.log(`seek answered (seeked), ${seekOurs.length} seeks                    ours ${fmt(median(seekOurs))} (${fmt(Math.max(...seekOurs))})` +
    `   plain file server ${fmt(median(seekPeer))} (${fmt(Math.max(...seekPeer))})`);
  const { video } = ours[0];
  console.log(`upscaled video 640x360 -> 1280x720 over ${VIDEO_SECONDS} s: ${video.fps.toFixed(1)} frames/s drawn; ` +
    `host with its ffmpeg ${(video.host * 100).toFixed(0)}% of a core, Chromium ${(video.browser * 100).toFixed(0)}%; ` +
    `ffmpeg lanczos alone ${(lanczosCpu * 100).toFixed(0)}%`);
  console.log(`SUMMARY\tplayer: song playing after the click (ms; peer: plain file server)\t${fmt(firstOurs)}\t${fmt(firstPeer)}\t` +
    `${(firstOurs / firstPeer).toFixed(2)}`);
  console.log(`SUMMARY\tplayer: seek answered (ms; peer: plain file server)\t${fmt(median(seekOurs))}\t${fmt(median(seekPeer))}\t` +
    `${(median(seekOurs) / median(seekPeer)).toFixed(2)}`);
  console.log(`SUMMARY\tplayer: upscaled video CPU, host+ffmpeg (% of a core; peer: ffmpeg lanczos)\t${(video.host * 100).toFixed(0)}\t` +
    `${(lanczosCpu * 100).toFixed(0)}\t${(video.host / lanczosCpu).toFixed(2)}`);
}

main().catch((error) => {
  console.error(`player bench: ${error.stack}`);
  process.exit(1);
});

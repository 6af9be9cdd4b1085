'use strict';
// The reference player end to end, as its user sees it: examples/player/run with its private
// Samba and the demo's media, a private session bus and PipeWire, and the page in headless
// Chromium, found through its accessible names.
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { execFile } = require('node:child_process');
const { promisify } = require('node:util');
const { after, before, describe, it } = require('node:test');

const root = path.join(__dirname, '..', '..', '..');
const { startPlayer, openPage } = require('../browser');
const { demoMedia } = require('../demo-media');
const dbus = require(path.join(root, 'test/fixtures/dbus'));
const pipewire = require(path.join(root, 'test/fixtures/pipewire'));
const { startWatchdog, toolEnv } = require(path.join(root, 'test/fixtures/daemon.js'));

const exec = promisify(execFile);
const WAIT = { timeout: 20000 };
// The song map's analysis of a whole song: a few seconds, several times that under the sanitizers
const ANALYSIS = { timeout: 120000 };
// Under the sanitizers the host runs with ASan but without the leak check at its exit: there
// LeakSanitizer's tracer faults on a thread's dynamic TLS block and fails the exit. The addons'
// own suites check their leaks.
const SANITIZER = process.env.LD_PRELOAD ? { ASAN_OPTIONS: `${process.env.ASAN_OPTIONS || ''}:detect_leaks=0` } : {};

// Every process below `pid`, from /proc.
function descendants(pid) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch { /* gone meanwhile */ }
  }
  const out = [];
  const walk = (p) => { for (const c of children.get(p) || []) { out.push(c); walk(c); } };
  walk(pid);
  return out;
}

const running = (pid) => {
  try { return !/^\d+ \(.*\) Z /s.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8')); } catch { return false; }
};

describe('the reference player in headless Chromium', () => {
  const media = demoMedia();
  const song = media.files.find((f) => f.name === media.song);
  let scratch;
  let watchdog;
  let bus;
  let sound;
  let player;
  let browser;
  let page;
  let playerTmp;
  const audio = (expression) => page.evaluate(`(() => { const a = document.getElementById('audio'); return ${expression}; })()`);

  before(async () => {
    scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-player-test-'));
    watchdog = startWatchdog(scratch);
    playerTmp = path.join(scratch, 'tmp');
    fs.mkdirSync(playerTmp);
    // Samba's own user reaches its share folders below this one
    fs.chmodSync(scratch, 0o755);
    [bus, sound] = await Promise.all([dbus.start(), pipewire.start()]);
    // A default device at the graph's 48 kHz that offers the song's 44.1 kHz too
    sound.setDefault('studio-monitors');
    player = startPlayer([], { DBUS_SESSION_BUS_ADDRESS: bus.address, XDG_RUNTIME_DIR: sound.runtimeDir, TMPDIR: playerTmp,
      ...SANITIZER });
    const url = await player.url;
    browser = await openPage(url, path.join(scratch, 'profile'));
    page = browser.page;
  });

  after(async () => {
    if (browser) await browser.context.close();
    if (player) await player.stop();
    if (sound) await pipewire.stop(sound);
    if (bus) await dbus.stop(bus);
    if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
    if (watchdog) try { process.kill(watchdog, 'SIGTERM'); } catch { /* already gone */ }
  });

  it('lists the share and walks into a folder and back', async () => {
    for (const name of ['Music', 'Video', 'nested']) await page.getByRole('button', { name, exact: true }).waitFor(WAIT);
    await page.getByRole('button', { name: 'nested', exact: true }).click();
    await page.getByRole('button', { name: 'a', exact: true }).click();
    await page.getByRole('button', { name: 'b', exact: true }).click();
    await page.getByRole('button', { name: 'deep.txt', exact: true }).waitFor(WAIT);
    for (let i = 0; i < 3; i++) await page.getByRole('button', { name: 'Parent folder' }).click();
    await page.getByRole('button', { name: 'Music', exact: true }).click();
    await page.getByRole('button', { name: path.basename(media.song), exact: true }).waitFor(WAIT);
  });

  it('plays the song from the share: its time advances, and the bytes served are the file\'s', async () => {
    await page.getByRole('button', { name: path.basename(media.song), exact: true }).click();
    await page.waitForFunction(() => document.getElementById('audio').currentTime > 0.3, null, WAIT);
    const served = await page.evaluate(async (url) => {
      const bytes = await (await fetch(url)).arrayBuffer();
      return [...new Uint8Array(await crypto.subtle.digest('SHA-256', bytes))].map((b) => b.toString(16).padStart(2, '0')).join('');
    }, await audio('a.src'));
    assert.equal(served, crypto.createHash('sha256').update(fs.readFileSync(song.file)).digest('hex'));
    const duration = Number((await exec('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0',
      song.file], { env: toolEnv() })).stdout);
    assert.ok(Math.abs((await audio('a.duration')) - duration) < 0.5, 'the element knows the whole file');
  });

  it('seeks, and plays on from there', async () => {
    await audio('(a.currentTime = 120, true)');
    await page.waitForFunction(() => {
      const a = document.getElementById('audio');
      return !a.seeking && a.currentTime > 120.2;
    }, null, WAIT);
    assert.ok((await audio('a.currentTime')) < 130);
  });

  it('draws the song map, labelled, with the playhead over it', async () => {
    const map = page.getByRole('figure', { name: 'Song map' });
    await page.waitForFunction(() => Number(document.getElementById('song-map').dataset.beats) > 100, null, ANALYSIS);
    assert.ok(await map.locator('svg line').count() > 100, 'beats and bars drawn');
    assert.ok(await map.locator('svg text', { hasText: /minor|major/ }).count() > 0, 'keys drawn');
    assert.equal(await map.locator('#playhead').isVisible(), true);
  });

  it('sets the output device to the track\'s rate and shows it', async () => {
    const device = page.getByRole('region', { name: 'Output device' });
    await page.waitForFunction(() => /at the track's 44\.1 kHz/.test(document.getElementById('device-text').textContent),
      null, WAIT);
    assert.match(await device.textContent(), /Studio Monitors/);
    assert.equal(await page.locator('#device-text').getAttribute('data-rate'), '44100');
    assert.equal(sound.setting('clock.force-rate'), '44100', 'the graph runs at the song\'s rate');
  });

  it('a pause from the media keys (playerctl on the session bus) pauses the page', async () => {
    const env = toolEnv();
    env.DBUS_SESSION_BUS_ADDRESS = bus.address;
    const playerctl = (...args) => exec('playerctl', ['--player=vantrel', ...args], { env });
    // From a minute in: waiting for the analysis on a loaded machine can outlast what was left of
    // the song after the seek, and an ended song is rightly Stopped
    await page.evaluate(async () => {
      const a = document.getElementById('audio');
      a.currentTime = 60;
      await a.play();
    });
    // The host publishes once the element plays; the bus sees it when the desktop would
    const deadline = Date.now() + WAIT.timeout;
    let status = '';
    while (status !== 'Playing') {
      assert.ok(Date.now() < deadline, `playerctl sees the player ${status || 'not at all'}`);
      status = (await playerctl('status').catch(() => ({ stdout: '' }))).stdout.trim();
    }
    await playerctl('pause');
    await page.waitForFunction(() => document.getElementById('audio').paused, null, WAIT);
    assert.equal(await page.evaluate(() => document.body.dataset.lastCommand), 'pause');
  });

  it('draws the upscaled video beside the source', async () => {
    await page.getByRole('button', { name: 'Parent folder' }).click();
    await page.getByRole('button', { name: 'Video', exact: true }).click();
    await page.getByRole('button', { name: path.basename(media.clip), exact: true }).click();
    const canvas = page.getByRole('img', { name: 'Upscaled video' });
    await page.waitForFunction(() => Number(document.querySelector('[aria-label="Upscaled video"]').dataset.framesDrawn) >= 30,
      null, WAIT);
    assert.deepEqual(await canvas.evaluate((c) => [c.width, c.height]), [1280, 720]);
    // Both canvases show the clip's frame, the right way up and whole: each against ffmpeg's own
    // decoding of that frame, in luma at 160x90
    const shown = await page.evaluate(() => {
      const luma = (c) => {
        const copy = Object.assign(document.createElement('canvas'), { width: 160, height: 90 });
        const g = copy.getContext('2d');
        g.drawImage(c, 0, 0, 160, 90);
        const px = g.getImageData(0, 0, 160, 90).data;
        return Array.from({ length: 160 * 90 }, (_, i) => 0.2126 * px[4 * i] + 0.7152 * px[4 * i + 1] + 0.0722 * px[4 * i + 2]);
      };
      const upscaled = document.querySelector('[aria-label="Upscaled video"]');
      return { frame: Number(upscaled.dataset.frame), upscaled: luma(upscaled),
        source: luma(document.querySelector('[aria-label="Source video"]')) };
    });
    const clip = media.files.find((f) => f.name === media.clip).file;
    const frames = Number((await exec('ffprobe', ['-v', 'error', '-count_frames', '-select_streams', 'v:0', '-show_entries',
      'stream=nb_read_frames', '-of', 'csv=p=0', clip], { env: toolEnv() })).stdout);
    const { stdout: rgb } = await exec('ffmpeg', ['-v', 'error', '-i', clip, '-vf',
      `select=eq(n\\,${shown.frame % frames}),scale=160:90:flags=area`, '-frames:v', '1', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'],
    { env: toolEnv(), encoding: 'buffer' });
    const truth = Array.from({ length: 160 * 90 }, (_, i) => 0.2126 * rgb[3 * i] + 0.7152 * rgb[3 * i + 1] + 0.0722 * rgb[3 * i + 2]);
    const meanDifference = (a) => a.reduce((sum, y, i) => sum + Math.abs(y - truth[i]), 0) / truth.length;
    const spread = Math.sqrt(truth.reduce((s2, y) => s2 + y * y, 0) / truth.length - (truth.reduce((s1, y) => s1 + y, 0) / truth.length) ** 2);
    assert.ok(spread > 10, `the frame has a picture (luma spread ${spread})`);
    for (const which of ['source', 'upscaled']) {
      const difference = meanDifference(shown[which]);
      assert.ok(difference < 8, `${which}: frame ${shown.frame} is off by ${difference.toFixed(1)} in mean luma`);
    }
    assert.ok(Number(await page.getByRole('img', { name: 'Source video' }).getAttribute('data-frames-drawn')) >= 30);
  });

  it('answers only requests that name it: a page elsewhere cannot reach it through a rebound name', async () => {
    const url = new URL(await player.url);
    const status = (host) => new Promise((resolve, reject) => {
      http.get({ host: '127.0.0.1', port: url.port, path: '/api/shares', headers: { host } }, (res) => {
        res.resume();
        resolve(res.statusCode);
      }).on('error', reject);
    });
    assert.deepEqual([await status(url.host), await status(`attacker.example:${url.port}`), await status('localhost')],
      [200, 421, 421]);
  });

  it('logs no console error, and leaves nothing running or on disk once stopped', async () => {
    assert.deepEqual(browser.errors, []);
    await browser.context.close();
    browser = null;
    const tree = descendants(player.child.pid);
    assert.ok(tree.length > 0, 'the player runs its Samba');
    assert.deepEqual(await player.stop(), { code: 0, signal: null });
    assert.deepEqual(tree.filter(running), []);
    assert.deepEqual(fs.readdirSync(playerTmp), []);
  });
});

describe('the reference player against a share it was pointed at', () => {
  const samba = require(path.join(root, 'test/fixtures/samba'));
  const media = demoMedia();
  let server;
  let scratch;
  let watchdog;

  before(async () => {
    scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-player-test-'));
    watchdog = startWatchdog(scratch);
    server = await samba.start('default');
    fs.mkdirSync(path.join(server.dirs.media, 'Elsewhere'));
    fs.copyFileSync(media.files.find((f) => f.name === media.song).file, path.join(server.dirs.media, 'Elsewhere', 'a song.ogg'));
  });

  after(async () => {
    if (server) await server.stop();
    if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
    if (watchdog) try { process.kill(watchdog, 'SIGTERM'); } catch { /* already gone */ }
  });

  it('browses and plays it, the password taken from the environment', async () => {
    const player = startPlayer(['--smb', server.address, '--user', server.user.name, '--share', server.shares.media],
      { VANTREL_SMB_PASSWORD: server.user.password, ...SANITIZER });
    let browser = null;
    try {
      browser = await openPage(await player.url, path.join(scratch, 'profile'));
      const { page } = browser;
      await page.getByRole('button', { name: 'Elsewhere', exact: true }).click();
      await page.getByRole('button', { name: 'a song.ogg', exact: true }).click();
      await page.waitForFunction(() => document.getElementById('audio').currentTime > 0.3, null, WAIT);
      assert.deepEqual(browser.errors, []);
    } finally {
      if (browser) await browser.context.close();
      assert.deepEqual(await player.stop(), { code: 0, signal: null }, player.output.err);
    }
  });

  it('refuses a bad command line or sign-in with a clear message', async () => {
    const cases = [
      [['--port', 'eighty'], 2, /--port must be 0 to 65535/],
      [['--smb', server.address, '--user', server.user.name], 2, /--smb needs --password, --share/],
      [['--share', 'media'], 2, /--user and --share go with --smb/],
      [['--volume', '11'], 2, /unknown argument "--volume"/],
      [['--port'], 2, /--port needs a value/],
      [['--smb', server.address, '--user', server.user.name, '--password', 'not the password', '--share', 'media'], 1, /auth/],
    ];
    for (const [args, status, message] of cases) {
      const player = startPlayer(args, SANITIZER);
      await assert.rejects(player.url, /the player exited/);
      assert.deepEqual(await player.exited, { code: status, signal: null }, args.join(' '));
      assert.match(player.output.err, message, args.join(' '));
    }
  });
});

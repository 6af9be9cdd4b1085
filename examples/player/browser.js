'use strict';
// The player and its page in headless Chromium, for the browser test, the demo's screenshot and
// the benchmark: Debian's chromium driven by playwright-core, with no network of its own.
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');

const root = path.join(__dirname, '..', '..');
const SETPRIV = '/usr/bin/setpriv';

// Chromium's own traffic off: no updates, sync, field trials or QUIC; only our page is fetched.
const QUIET = ['--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run',
  '--disable-quic', '--disable-default-apps', '--disable-extensions', '--metrics-recording-only',
  '--no-default-browser-check', '--autoplay-policy=no-user-gesture-required',
  // WebGL2 through SwiftShader: there is no GPU
  '--use-angle=swiftshader', '--enable-unsafe-swiftshader'];

function chromiumPath() {
  const r = spawnSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error('chromium is not installed (scripts/bootstrap installs it)');
  return r.stdout.trim();
}

// Starts examples/player/run; resolves once it has printed its URL. `env` adds to the process's.
function startPlayer(args = [], env = {}) {
  // Told to stop (SIGTERM, its orderly end) should this process die without stopping it
  const child = spawn(SETPRIV, ['--pdeathsig', 'SIGTERM', '--', path.join(root, 'examples/player/run'), ...args], {
    env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'],
  });
  const output = { out: '', err: '' };
  child.stderr.on('data', (d) => { output.err += d; });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const url = new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      output.out += d;
      const line = output.out.split('\n');
      if (line.length > 1) resolve(line[0]);
    });
    exited.then(({ code, signal }) => reject(new Error(`the player exited (${code ?? signal}): ${output.err.trim()}`)));
  });
  return {
    child, output, exited, url,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      return exited;
    },
  };
}

// A fresh profile in `userDataDir`; collects the page's console errors and uncaught exceptions.
async function openPage(url, userDataDir) {
  const { chromium } = require(path.join(root, 'node_modules/playwright-core'));
  const args = [...QUIET];
  // Chromium's sandbox cannot run as root
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: chromiumPath(), headless: true, args, viewport: { width: 1500, height: 1250 },
    env: { ...process.env, LD_PRELOAD: '' },
  });
  const page = context.pages()[0] || await context.newPage();
  const errors = [];
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(`${message.text()} (${message.location().url})`);
  });
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto(url);
  return { context, page, errors };
}

// Milliseconds, timed in the page, from a click (or from an action that sets window.timedFrom)
// to the <audio> element's next `event`.
async function timeTo(page, event, act) {
  await page.evaluate((name) => {
    const a = document.getElementById('audio');
    window.timedFrom = null;
    window.timedTo = new Promise((resolve) => a.addEventListener(name, () => resolve(performance.now()), { once: true }));
    document.addEventListener('click', () => { window.timedFrom = performance.now(); }, { capture: true, once: true });
  }, event);
  await act();
  return page.evaluate(async () => (await window.timedTo) - window.timedFrom);
}

module.exports = { startPlayer, openPage, chromiumPath, timeTo };

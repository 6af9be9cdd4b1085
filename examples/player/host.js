'use strict';
// The reference player's host: one Node process that signs in to an SMB share, serves one page on
// 127.0.0.1, and does for it what a browser cannot: list and read the share (vantrel_smb), analyse
// the track (vantrel-song-map), publish it and follow the media keys (now_playing), follow the
// output device and its rate (audio_output), and upscale video frames (video_scaler, read back
// with video_scaler/surface). It prints the page's URL as its first line and runs until SIGTERM.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { parseOptions, UsageError } = require('./options');
const { createServer } = require('./server');
const { startWatchdog } = require('../../test/fixtures/daemon.js');

const root = path.join(__dirname, '..', '..');

const state = { samba: null, work: null, server: null, host: null, ending: null };

async function end(code) {
  if (state.ending) return state.ending;
  state.ending = (async () => {
    if (state.server) await state.server.close();
    if (state.samba) await state.samba.stop();
    if (state.work) fs.rmSync(state.work, { recursive: true, force: true });
    if (state.watchdog) try { process.kill(state.watchdog, 'SIGTERM'); } catch { /* already gone */ }
  })().catch((error) => {
    console.error(`player: while stopping: ${error.message}`);
    code = code || 1;
  }).finally(() => process.exit(code));
  return state.ending;
}

async function main() {
  const options = parseOptions(process.argv.slice(2), process.env);
  state.work = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-player-'));
  // Removes the folder should this process be killed before it can
  state.watchdog = startWatchdog(state.work);
  let credits = [];
  if (!options.smb) {
    // The demo's media, on a private Samba of the tests' kind
    const { demoMedia } = require('./demo-media');
    const media = demoMedia();
    const samba = require(path.join(root, 'test/fixtures/samba'));
    state.samba = await samba.start('default');
    for (const item of media.files) {
      const target = path.join(state.samba.dirs.media, item.name);
      fs.mkdirSync(path.dirname(target), { recursive: true });
      fs.copyFileSync(item.file, target);
    }
    credits = media.credits;
    Object.assign(options, { smb: state.samba.address, user: state.samba.user.name,
      password: state.samba.user.password, share: state.samba.shares.media });
  }
  state.server = await createServer({ ...options, work: state.work, credits });
  // The first line is the URL, for whoever started the player (a test, a browser launcher)
  console.log(state.server.url);
  for (const line of credits) console.log(`credit: ${line}`);
}

for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => end(0));

main().catch((error) => {
  console.error(error instanceof UsageError ? error.message : `player: ${error.message}`);
  end(error instanceof UsageError ? 2 : 1);
});

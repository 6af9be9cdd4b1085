'use strict';
// Runs the player against its private Samba and the demo's media, plays the song and the clip in
// headless Chromium as a user would, through the page's accessible names, and saves a screenshot.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { startPlayer, openPage, timeTo } = require('./browser');
const { demoMedia } = require('./demo-media');

const say = (line) => console.log(`   ${line}`);
const framesDrawn = () => Number(document.querySelector('[aria-label="Upscaled video"]').dataset.framesDrawn);

async function main(screenshot) {
  const media = demoMedia();
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-player-demo-'));
  const player = startPlayer();
  let browser = null;
  try {
    const url = await player.url;
    say(`the player serves ${url} (a private Samba with the demo's media)`);
    for (const line of media.credits) say(`credit: ${line}`);
    browser = await openPage(url, profile);
    const { page } = browser;
    const click = (name) => page.getByRole('button', { name, exact: true }).click();

    await click('Music');
    const started = await timeTo(page, 'playing', () => click(path.basename(media.song)));
    say(`"${path.basename(media.song)}" playing ${started.toFixed(0)} ms after the click`);
    await page.waitForFunction(() => Number(document.getElementById('song-map').dataset.beats) > 0, null, { timeout: 60000 });
    const map = await page.evaluate(() => ({ ...document.getElementById('song-map').dataset }));
    say(`song map drawn: ${map.bpm} BPM, ${map.beats} beats, ${map.bars} bars`);
    const seek = await timeTo(page, 'seeked', () => page.evaluate(() => {
      window.timedFrom = performance.now();
      document.getElementById('audio').currentTime = 64;
    }));
    say(`seek to 1:04 answered ${seek.toFixed(0)} ms later`);
    say(`output device: ${await page.locator('#device-text').textContent()}`);

    await click('Parent folder');
    await click('Video');
    await click(path.basename(media.clip));
    await page.waitForFunction(() => Number(document.querySelector('[aria-label="Upscaled video"]').dataset.framesDrawn) >= 10,
      null, { timeout: 20000 });
    const f0 = await page.evaluate(framesDrawn);
    const t = Date.now();
    await page.waitForFunction((f) => Number(document.querySelector('[aria-label="Upscaled video"]').dataset.framesDrawn) >= f + 60,
      f0, { timeout: 20000 });
    say(`upscaled 640x360 -> 1280x720 drawn at ${(60 / ((Date.now() - t) / 1000)).toFixed(1)} frames/s (WebGL2)`);

    fs.mkdirSync(path.dirname(screenshot), { recursive: true });
    await page.screenshot({ path: screenshot, fullPage: true });
    say(`screenshot of the page playing the song and the clip: ${path.relative(process.cwd(), screenshot)}`);
    if (browser.errors.length) throw new Error(`the page logged errors: ${browser.errors.join('; ')}`);
  } finally {
    if (browser) await browser.context.close();
    await player.stop();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main(process.argv[2]).catch((error) => {
  console.error(`player demo: ${error.message}`);
  process.exit(1);
});

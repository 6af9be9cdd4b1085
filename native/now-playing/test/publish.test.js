'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { system, snapshot, withBridge, enabledStates, bmp, imageFolder } = require('./helpers');

const PLAYING = 1;
const PAUSED = 2;

const str = (value) => ({ type: 'string', value });
const dbl = (value) => ({ type: 'double', value });

// [what, snapshot, the whole dictionary expected]
const DICTIONARIES = [
  ['a playing track', snapshot(), {
    MPMediaItemPropertyTitle: str('Blue in Green'),
    MPMediaItemPropertyArtist: str('Miles Davis'),
    MPMediaItemPropertyAlbumTitle: str('Kind of Blue'),
    MPMediaItemPropertyPlaybackDuration: dbl(337.5),
    MPNowPlayingInfoPropertyElapsedPlaybackTime: dbl(12.25),
    MPNowPlayingInfoPropertyPlaybackRate: dbl(1),
    MPNowPlayingInfoPropertyDefaultPlaybackRate: dbl(1),
    MPNowPlayingInfoPropertyMediaType: { type: 'unsigned', value: 1 },
  }],
  ['a paused track with an empty artist and no album', snapshot({ playing: false, artist: '' }, ['album']), {
    MPMediaItemPropertyTitle: str('Blue in Green'),
    MPMediaItemPropertyArtist: str(''),
    MPMediaItemPropertyPlaybackDuration: dbl(337.5),
    MPNowPlayingInfoPropertyElapsedPlaybackTime: dbl(12.25),
    MPNowPlayingInfoPropertyPlaybackRate: dbl(0),
    MPNowPlayingInfoPropertyDefaultPlaybackRate: dbl(1),
    MPNowPlayingInfoPropertyMediaType: { type: 'unsigned', value: 1 },
  }],
  ['an unknown duration: no duration, elapsed time the integer 0', snapshot({ duration: 0, position: 40, album: '' }), {
    MPMediaItemPropertyTitle: str('Blue in Green'),
    MPMediaItemPropertyArtist: str('Miles Davis'),
    MPNowPlayingInfoPropertyElapsedPlaybackTime: { type: 'integer', value: 0 },
    MPNowPlayingInfoPropertyPlaybackRate: dbl(1),
    MPNowPlayingInfoPropertyDefaultPlaybackRate: dbl(1),
    MPNowPlayingInfoPropertyMediaType: { type: 'unsigned', value: 1 },
  }],
];

test('the published dictionary, rebuilt whole on every update', async () => {
  await withBridge((bridge) => {
    for (const [what, s, expected] of DICTIONARIES) {
      bridge.update(s);
      assert.deepEqual(system.info(), expected, what);
      assert.equal(system.playbackState(), s.playing ? PLAYING : PAUSED, what);
    }
  });
});

test('the elapsed time is clamped to the duration', async () => {
  await withBridge((bridge) => {
    for (const [duration, position, elapsed] of [[100, 400, 100], [100, 100, 100], [100, 0, 0], [604800, 604800, 604800]]) {
      bridge.update(snapshot({ duration, position }));
      assert.deepEqual(system.info().MPNowPlayingInfoPropertyElapsedPlaybackTime, dbl(elapsed), `${position} of ${duration}`);
    }
  });
});

// [snapshot changes, play, pause, toggle, previous, next, seek]
const ENABLED = [
  [{ playing: true }, false, true, true, true, true, true],
  [{ playing: false }, true, false, true, true, true, true],
  [{ playing: true, canPause: false }, false, false, false, true, true, true],
  [{ playing: false, canPlay: false }, false, false, false, true, true, true],
  [{ playing: false, canPause: false }, true, false, true, true, true, true],
  [{ playing: true, canPlay: false }, false, true, true, true, true, true],
  [{ canPrevious: false, canNext: false }, false, true, true, false, false, true],
  [{ canSeek: false }, false, true, true, true, true, false],
  [{ canSeek: true, duration: 0 }, false, true, true, true, true, false],
];

test('each update sets the six commands enabled or disabled', async () => {
  await withBridge((bridge) => {
    for (const [changes, ...expected] of ENABLED) {
      bridge.update(snapshot(changes));
      const states = enabledStates();
      assert.deepEqual(Object.values(states), expected, JSON.stringify(changes));
    }
  });
});

test('artwork is read once per path; a failed path only again after clear', async () => {
  const dir = imageFolder();
  const cover = path.join(dir, 'cover.bmp');
  const other = path.join(dir, 'other.bmp');
  const broken = path.join(dir, 'broken.bmp');
  fs.writeFileSync(cover, bmp(30, 20));
  fs.writeFileSync(other, bmp(8, 8));
  fs.writeFileSync(broken, bmp(30, 20).subarray(0, 40));
  const artwork = (width, height) => ({ type: 'artwork', value: { bounds: { width, height }, image: { width, height } } });

  await withBridge((bridge) => {
    const loads = system.imageLoads();
    const steps = [
      // [what, artworkPath (undefined: absent), expected artwork entry, image files read so far]
      ['first use of a path', cover, artwork(30, 20), 1],
      ['the same path again', cover, artwork(30, 20), 1],
      ['the same path a third time', cover, artwork(30, 20), 1],
      ['another path', other, artwork(8, 8), 2],
      ['back to the first path', cover, artwork(30, 20), 3],
      ['no artwork path', undefined, undefined, 3],
      ['an empty artwork path', '', undefined, 3],
      ['a file that is not an image', broken, undefined, 4],
      ['the same broken file again', broken, undefined, 4],
      ['a missing file', path.join(dir, 'missing.bmp'), undefined, 5],
      ['a folder', dir, undefined, 6],
    ];
    for (const [what, artworkPath, expected, count] of steps) {
      const s = artworkPath === undefined ? snapshot() : snapshot({ artworkPath });
      bridge.update(s);
      assert.deepEqual(system.info().MPMediaItemPropertyArtwork, expected, what);
      assert.equal(system.imageLoads() - loads, count, `${what}: files read`);
    }

    bridge.update(snapshot({ artworkPath: broken }));
    assert.equal(system.imageLoads() - loads, 7, 'a broken file is read again once the path changed');
    bridge.clear();
    fs.writeFileSync(broken, bmp(5, 6));
    bridge.update(snapshot({ artworkPath: broken }));
    assert.equal(system.imageLoads() - loads, 8, 'read again after clear');
    assert.deepEqual(system.info().MPMediaItemPropertyArtwork, artwork(5, 6), 'the repaired file is now the artwork');
    bridge.update(snapshot({ artworkPath: broken, title: 'Next song' }));
    assert.equal(system.imageLoads() - loads, 8, 'and then kept');
  });
});

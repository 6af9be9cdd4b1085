'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { nowPlaying, system, snapshot, withBridge } = require('./helpers');

const CALLBACK_ERROR = { name: 'TypeError', message: 'Native Now Playing requires a command callback' };
const ARGUMENT_ERROR = { name: 'TypeError', message: 'Native Now Playing update requires a snapshot object' };
const SNAPSHOT_ERROR = { name: 'TypeError', message: 'Invalid native Now Playing snapshot' };
const UNAVAILABLE = { name: 'Error', message: 'Native Now Playing bridge is unavailable' };

function noCode(error) {
  return error.code === undefined;
}

test('the binary has create() alone, fixed in place; the bridge has three fixed methods', () => {
  const binding = require(path.resolve(process.env.VANTREL_ADDON_DIR, 'now_playing.node'));
  assert.deepEqual(Object.getOwnPropertyNames(binding), ['create']);
  const fixed = { writable: false, enumerable: false, configurable: false };
  const { value, ...attributes } = Object.getOwnPropertyDescriptor(binding, 'create');
  assert.equal(typeof value, 'function');
  assert.deepEqual(attributes, fixed);
  // The package's exports: the same function as a plain property, for spreading and ESM named imports
  assert.deepEqual(Object.keys(nowPlaying), ['create']);
  assert.equal(nowPlaying.create, value);
  const bridge = nowPlaying.create(() => {});
  try {
    assert.deepEqual(Object.getOwnPropertyNames(bridge).sort(), ['clear', 'dispose', 'update']);
    for (const name of ['update', 'clear', 'dispose']) {
      const { value: method, ...rest } = Object.getOwnPropertyDescriptor(bridge, name);
      assert.equal(typeof method, 'function');
      assert.deepEqual(rest, fixed, name);
    }
  } finally {
    bridge.dispose();
  }
});

test('create() wants exactly one function', () => {
  for (const args of [[], [() => {}, () => {}], [42], ['fn'], [null], [{}], [undefined]]) {
    assert.throws(() => nowPlaying.create(...args), (e) => {
      assert.deepEqual({ name: e.name, message: e.message }, CALLBACK_ERROR);
      return noCode(e);
    }, `${args.length} argument(s): ${String(args[0])}`);
  }
});

test('update() wants exactly one object', async () => {
  await withBridge((bridge) => {
    const cases = [[], [snapshot(), snapshot()], [null], ['{}'], [42], [undefined], [() => {}]];
    for (const args of cases) {
      assert.throws(() => bridge.update(...args), (e) => {
        assert.deepEqual({ name: e.name, message: e.message }, ARGUMENT_ERROR);
        return noCode(e);
      }, `${args.length} argument(s): ${String(args[0])}`);
    }
    assert.equal(system.info(), null, 'nothing was published');
  });
});

test('methods taken off the bridge find no bridge', async () => {
  await withBridge((bridge) => {
    const { update, clear, dispose } = bridge;
    for (const [name, call] of [
      ['update alone', () => update(snapshot())],
      ['clear alone', () => clear()],
      ['dispose alone', () => dispose()],
      ['update on another object', () => update.call({}, snapshot())],
      ['clear on another bridge-like object', () => clear.call({ update, clear, dispose })],
    ]) {
      assert.throws(call, (e) => {
        assert.deepEqual({ name: e.name, message: e.message }, UNAVAILABLE, name);
        return noCode(e) && !(e instanceof TypeError);
      }, name);
    }
  });
});

const twoByte = (n) => 'é'.repeat(n);
const inherited = () => Object.assign(Object.create(snapshot()), {});
const asArray = () => Object.assign([], snapshot());

// [what, snapshot, accepted]
const RULES = [
  ['a full snapshot', snapshot(), true],
  ['an empty title', snapshot({ title: '' }), false],
  ['no title', snapshot({}, ['title']), false],
  ['a title that is not a string', snapshot({ title: 7 }), false],
  ['an empty artist', snapshot({ artist: '' }), true],
  ['no artist', snapshot({}, ['artist']), false],
  ['no album', snapshot({}, ['album']), true],
  ['an empty album', snapshot({ album: '' }), true],
  ['album undefined', snapshot({ album: undefined }), false],
  ['album null', snapshot({ album: null }), false],
  ['album a number', snapshot({ album: 1959 }), false],
  ['no artworkPath', snapshot({}, ['artworkPath']), true],
  ['artworkPath undefined', snapshot({ artworkPath: undefined }), false],
  ['artworkPath a Buffer', snapshot({ artworkPath: Buffer.from('/x.png') }), false],
  ['a 4096-byte title', snapshot({ title: 'x'.repeat(4096) }), true],
  ['a 4097-byte title', snapshot({ title: 'x'.repeat(4097) }), false],
  ['2048 two-byte characters', snapshot({ artist: twoByte(2048) }), true],
  ['2049 two-byte characters', snapshot({ artist: twoByte(2049) }), false],
  ['a 4097-byte album', snapshot({ album: 'x'.repeat(4097) }), false],
  ['a 4097-byte artwork path', snapshot({ artworkPath: '/'.repeat(4097) }), false],
  ['duration 0', snapshot({ duration: 0 }), true],
  ['duration 604800', snapshot({ duration: 604800 }), true],
  ['duration 604800.5', snapshot({ duration: 604800.5 }), false],
  ['a negative duration', snapshot({ duration: -1 }), false],
  ['duration NaN', snapshot({ duration: NaN }), false],
  ['duration Infinity', snapshot({ duration: Infinity }), false],
  ['a numeric string as duration', snapshot({ duration: '120' }), false],
  ['no duration', snapshot({}, ['duration']), false],
  ['position 604800', snapshot({ position: 604800 }), true],
  ['position beyond the duration', snapshot({ position: 400 }), true],
  ['position 604800.5', snapshot({ position: 604800.5 }), false],
  ['a negative position', snapshot({ position: -0.5 }), false],
  ['position -Infinity', snapshot({ position: -Infinity }), false],
  ['a numeric string as position', snapshot({ position: '3' }), false],
  ['playing as 1', snapshot({ playing: 1 }), false],
  ['canSeek as "true"', snapshot({ canSeek: 'true' }), false],
  ...['playing', 'canPrevious', 'canNext', 'canPlay', 'canPause', 'canSeek'].map((k) => [`no ${k}`, snapshot({}, [k]), false]),
  ['inherited properties', inherited(), true],
  ['an array carrying the properties', asArray(), true],
];

test('snapshot rules', async () => {
  await withBridge((bridge) => {
    const previous = snapshot({ title: 'Previously published' });
    for (const [what, s, accepted] of RULES) {
      bridge.update(previous);
      if (accepted) {
        assert.equal(bridge.update(s), undefined, what);
        assert.equal(system.info().MPMediaItemPropertyTitle.value, s.title, `${what} is published`);
      } else {
        assert.throws(() => bridge.update(s), (e) => {
          assert.deepEqual({ name: e.name, message: e.message }, SNAPSHOT_ERROR, what);
          return noCode(e);
        }, what);
        assert.equal(system.info().MPMediaItemPropertyTitle.value, previous.title, `${what} publishes nothing`);
      }
    }
  });
});

test('strings arrive byte for byte, zero bytes and astral characters too', async () => {
  await withBridge((bridge) => {
    const title = 'Tōkyō 🎷 Nights\u0000part two';
    bridge.update(snapshot({ title, artist: 'Ünïcode', album: '' }));
    const info = system.info();
    assert.equal(info.MPMediaItemPropertyTitle.value, title);
    assert.equal(info.MPMediaItemPropertyArtist.value, 'Ünïcode');
  });
});

'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { nowPlaying, system, snapshot, withBridge, settle, until, targetCounts } = require('./helpers');

const SUCCESS = 0;
const FAILED = 200;

test('no command reaches the host before the first update', async () => {
  await withBridge(async (bridge, commands) => {
    for (const command of ['play', 'pause', 'togglePlayPause', 'previousTrack', 'nextTrack']) {
      assert.equal(system.send(command), null, command);
    }
    assert.equal(system.send('changePlaybackPosition', 1), null);
    await settle();
    assert.deepEqual(commands, []);
  });
});

// [command sent, playing, what the callback receives]
const DELIVERIES = [
  ['play', false, { type: 'play' }],
  ['pause', true, { type: 'pause' }],
  ['togglePlayPause', true, { type: 'toggle-playback' }],
  ['togglePlayPause', false, { type: 'toggle-playback' }],
  ['previousTrack', true, { type: 'previous' }],
  ['nextTrack', false, { type: 'next' }],
];

test('each command reaches the callback as one object, with this undefined', async () => {
  await withBridge(async (bridge, commands, calls) => {
    for (const [command, playing, expected] of DELIVERIES) {
      bridge.update(snapshot({ playing }));
      assert.equal(system.send(command), SUCCESS, command);
      await until(() => calls.length === 1, command);
      const { self, args } = calls.pop();
      commands.pop();
      assert.equal(self, undefined);
      assert.equal(args.length, 1);
      assert.deepEqual(Object.keys(args[0]), ['type']);
      assert.deepEqual(args[0], expected, command);
    }
  });
});

test('a disabled command reaches no one', async () => {
  await withBridge(async (bridge, commands) => {
    bridge.update(snapshot({ playing: true, canNext: false, canSeek: false }));
    for (const [command, position] of [['play'], ['nextTrack'], ['changePlaybackPosition', 5]]) {
      assert.equal(system.send(command, position), null, command);
    }
    await settle();
    assert.deepEqual(commands, []);
  });
});

test('seek: positions 0 to 604800 are delivered, anything else fails the command', async () => {
  await withBridge(async (bridge, commands) => {
    bridge.update(snapshot({ duration: 604800 }));
    // [position sent (undefined: a plain event), status, delivered]
    const cases = [
      [12.5, SUCCESS, true],
      [0, SUCCESS, true],
      [604800, SUCCESS, true],
      [604800.5, FAILED, false],
      [-1, FAILED, false],
      [NaN, FAILED, false],
      [Infinity, FAILED, false],
      [-Infinity, FAILED, false],
      [undefined, FAILED, false],
    ];
    for (const [position, status, delivered] of cases) {
      assert.equal(system.send('changePlaybackPosition', position), status, String(position));
      await settle();
      if (delivered) {
        assert.deepEqual(commands.splice(0), [{ type: 'seek', position }], String(position));
      } else {
        assert.deepEqual(commands, [], `${position} is not delivered`);
      }
    }
  });
});

test('64 commands wait for a busy host thread, the 65th is dropped', async () => {
  await withBridge(async (bridge, commands) => {
    bridge.update(snapshot());
    // This thread stays busy for the whole loop: nothing can be delivered before it ends.
    const statuses = [];
    for (let i = 1; i <= 65; i++) statuses.push(system.send('changePlaybackPosition', i));
    assert.deepEqual(statuses, new Array(65).fill(SUCCESS), 'the handler reports success even when dropping');
    assert.equal(commands.length, 0);
    await until(() => commands.length === 64, '64 commands');
    await settle();
    assert.deepEqual(commands.map((c) => c.position), Array.from({ length: 64 }, (_, i) => i + 1));
    // The queue has room again.
    system.send('changePlaybackPosition', 100);
    await until(() => commands.length === 65, 'a command after the queue drained');
    assert.equal(commands[64].position, 100);
  });
});

test('dispose drops the commands still waiting and frees them', async () => {
  const commands = [];
  const bridge = nowPlaying.create((c) => commands.push(c));
  bridge.update(snapshot());
  for (let i = 0; i < 30; i++) system.send(i % 2 ? 'nextTrack' : 'changePlaybackPosition', i);
  bridge.dispose();
  assert.deepEqual(targetCounts(), [0, 0, 0, 0, 0, 0]);
  await settle();
  assert.deepEqual(commands, []);
});

test('two bridges each receive the commands', async () => {
  await withBridge(async (first, a) => {
    await withBridge(async (second, b) => {
      first.update(snapshot());
      second.update(snapshot());
      assert.deepEqual(targetCounts(), [2, 2, 2, 2, 2, 2]);
      system.send('nextTrack');
      await until(() => a.length === 1 && b.length === 1, 'both callbacks');
      // Clearing disables the shared commands: the first bridge enables them again.
      second.clear();
      first.update(snapshot());
      assert.deepEqual(targetCounts(), [1, 1, 1, 1, 1, 1]);
      system.send('nextTrack');
      await until(() => a.length === 2, 'the first callback');
      await settle();
      assert.equal(b.length, 1, 'the cleared bridge gets nothing');
    });
  });
});

test('a callback that throws does not stop the bridge', async () => {
  const errors = [];
  const onError = (error) => errors.push(error);
  process.on('uncaughtException', onError);
  let calls = 0;
  const bridge = nowPlaying.create(() => {
    calls++;
    throw new Error('host callback failed');
  });
  try {
    bridge.update(snapshot());
    system.send('nextTrack');
    await until(() => calls === 1, 'the first call');
    system.send('nextTrack');
    await until(() => calls === 2, 'the second call');
    await settle();
  } finally {
    bridge.dispose();
    process.off('uncaughtException', onError);
  }
  // What becomes of the exception is the host's policy (for Node-API 8, node reports it as a
  // warning); the addon neither catches nor clears it.
  for (const error of errors) assert.equal(error.message, 'host callback failed');
});

'use strict';
// The MPRIS face, driven as a Linux desktop would: playerctl and dbus-send against a private
// session bus that this file starts and stops.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFile, spawn } = require('node:child_process');
const dbus = require(path.join(__dirname, '..', '..', '..', 'test', 'fixtures', 'dbus'));
const { nowPlaying, snapshot, until, settle, bmp, imageFolder } = require('./helpers');

const PLAYER = 'org.mpris.MediaPlayer2.vantrel';

let bus;
let env;

function run(program, args) {
  return new Promise((resolve) => {
    execFile(program, args, { env, encoding: 'utf8', timeout: 10000 }, (error, stdout, stderr) => {
      resolve({ code: error ? (error.code ?? 1) : 0, stdout: stdout.trim(), stderr: stderr.trim() });
    });
  });
}

const playerctl = (...args) => run('playerctl', ['--player=vantrel', ...args]);
const dbusSend = (method, ...args) => run('dbus-send', ['--session', '--print-reply', `--dest=${PLAYER}`,
  '/org/mpris/MediaPlayer2', `org.mpris.MediaPlayer2.Player.${method}`, ...args]);

// Polls until the command's output satisfies pred (the bus thread publishes asynchronously).
async function eventually(args, pred, what) {
  let last;
  const end = Date.now() + 5000;
  while (Date.now() < end) {
    last = await playerctl(...args);
    if (pred(last.stdout)) return last.stdout;
    await settle();
  }
  assert.fail(`${what}: last answer ${JSON.stringify(last)}`);
}

test.before(async () => {
  bus = await dbus.start();
  // Read by MediaPlayer when its centres are first used, which is below.
  process.env.DBUS_SESSION_BUS_ADDRESS = bus.address;
  env = dbus.toolEnv({ DBUS_SESSION_BUS_ADDRESS: bus.address });
});

test.after(async () => {
  if (bus) await dbus.stop(bus);
});

test('MPRIS: metadata, status and commands through playerctl', async () => {
  const dir = imageFolder();
  const cover = path.join(dir, 'cover art.bmp');
  fs.writeFileSync(cover, bmp(4, 4));
  const commands = [];
  const bridge = nowPlaying.create((c) => commands.push(c));
  try {
    bridge.update(snapshot({ artworkPath: cover, playing: true, position: 30, duration: 200 }));
    await eventually(['--list-all'], (out) => out.split('\n').includes('vantrel'), 'the player is listed');
    assert.equal((await run('playerctl', ['--list-all'])).stdout, 'vantrel');
    const root = (await run('dbus-send', ['--session', '--print-reply', `--dest=${PLAYER}`, '/org/mpris/MediaPlayer2',
      'org.freedesktop.DBus.Properties.GetAll', 'string:org.mpris.MediaPlayer2'])).stdout.replace(/\s+/g, ' ');
    for (const [name, value] of [['Identity', 'string "Vantrel"'], ['CanQuit', 'boolean false'],
      ['CanRaise', 'boolean false'], ['HasTrackList', 'boolean false']]) {
      assert.ok(root.includes(`string "${name}" variant ${value}`), `${name} in ${root}`);
    }

    const format = '{{mpris:trackid}}|{{xesam:title}}|{{xesam:artist}}|{{xesam:album}}|{{mpris:length}}|{{mpris:artUrl}}';
    // playerctl prints an object path the way GVariant does, in quotes.
    const fields = (out) => out.split('|').map((f, i) => (i === 0 ? f.replace(/^'(.*)'$/, '$1') : f));
    const first = fields((await playerctl('metadata', '--format', format)).stdout);
    assert.match(first[0], /^\/[A-Za-z0-9_/]+$/, 'the track id is an object path');
    assert.deepEqual(first.slice(1), ['Blue in Green', 'Miles Davis', 'Kind of Blue', '200000000',
      `file://${dir.split('/').map(encodeURIComponent).join('/')}/cover%20art.bmp`]);
    assert.equal((await playerctl('status')).stdout, 'Playing');
    const position = Number((await playerctl('position')).stdout);
    assert.ok(position >= 30 && position < 35, `position ${position} runs on from 30`);

    // Commands reach the callback.
    const expectCommand = async (args, expected) => {
      const before = commands.length;
      const result = await playerctl(...args);
      assert.equal(result.code, 0, `${args.join(' ')}: ${result.stderr}`);
      await until(() => commands.length > before, args.join(' '));
      assert.deepEqual(commands.slice(before), [expected], args.join(' '));
    };
    await expectCommand(['pause'], { type: 'pause' });
    await expectCommand(['play-pause'], { type: 'toggle-playback' });
    await expectCommand(['next'], { type: 'next' });
    await expectCommand(['previous'], { type: 'previous' });
    await expectCommand(['position', '42'], { type: 'seek', position: 42 });
    await expectCommand(['stop'], { type: 'pause' });

    // Paused now: status, play, seeking relative to a still position.
    bridge.update(snapshot({ artworkPath: cover, playing: false, position: 50, duration: 200 }));
    await eventually(['status'], (out) => out === 'Paused', 'the status follows');
    await expectCommand(['play'], { type: 'play' });
    await expectCommand(['position', '10-'], { type: 'seek', position: 40 });
    await expectCommand(['position', '100-'], { type: 'seek', position: 0 });

    // A stale track id is ignored; the current one is not.
    const trackId = first[0];
    commands.length = 0;
    await dbusSend('SetPosition', 'objpath:/org/vantrel/Stale', 'int64:5000000');
    await dbusSend('SetPosition', `objpath:${trackId}`, 'int64:7000000');
    await until(() => commands.length === 1, 'the set position');
    assert.deepEqual(commands, [{ type: 'seek', position: 7 }]);

    // A new track gets a new id; without a duration no length is published.
    bridge.update(snapshot({ title: 'So What', album: '', duration: 0, position: 0, playing: false }));
    const second = fields(await eventually(['metadata', '--format', format], (out) => out.includes('So What'), 'new track'));
    assert.notEqual(second[0], trackId);
    assert.deepEqual(second.slice(1), ['So What', 'Miles Davis', '', '', '']);

    // Disabled commands reach no one, through playerctl or straight over the bus.
    bridge.update(snapshot({ playing: false, canNext: false, canPrevious: false, canPlay: false, canSeek: false }));
    await eventually(['status'], (out) => out === 'Paused', 'paused');
    commands.length = 0;
    await playerctl('next');
    await playerctl('play');
    for (const method of ['Next', 'Previous', 'Play', 'PlayPause']) await dbusSend(method);
    await dbusSend('Seek', 'int64:1000000');
    // Whatever the bus thread would have sent has reached the command queue by now.
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.deepEqual(commands, []);

    // Cleared: stopped, and nothing to play.
    bridge.clear();
    await eventually(['status'], (out) => out === 'Stopped', 'stopped after clear');
  } finally {
    bridge.dispose();
  }
});

test('MPRIS: every change is signalled', async () => {
  // playerctl --follow prints a line each time the player signals a change of what it shows.
  const follower = spawn('playerctl', ['--player=vantrel', '--follow', 'metadata', '--format',
    '{{status}} {{xesam:title}} {{mpris:length}}'], { env, stdio: ['ignore', 'pipe', 'ignore'] });
  const lines = [];
  let buffer = '';
  follower.stdout.on('data', (chunk) => {
    buffer += chunk;
    const parts = buffer.split('\n');
    buffer = parts.pop();
    lines.push(...parts);
  });
  const bridge = nowPlaying.create(() => {});
  try {
    const steps = [
      [() => bridge.update(snapshot({ title: 'One', duration: 60 })), 'Playing One 60000000'],
      [() => bridge.update(snapshot({ title: 'One', duration: 60, playing: false })), 'Paused One 60000000'],
      [() => bridge.update(snapshot({ title: 'Two', duration: 90, playing: false })), 'Paused Two 90000000'],
      [() => bridge.update(snapshot({ title: 'Two', duration: 90, playing: true })), 'Playing Two 90000000'],
    ];
    await eventually(['--list-all'], (out) => out.split('\n').includes('vantrel'), 'the player is listed');
    for (const [change, line] of steps) {
      change();
      await until(() => lines.includes(line), `the line "${line}" (got ${JSON.stringify(lines)})`);
    }
  } finally {
    bridge.dispose();
    follower.kill();
  }
});

test('MPRIS: a second player on the same bus takes an instance name', async () => {
  const bridge = nowPlaying.create(() => {});
  bridge.update(snapshot());
  const script = `
    const bridge = require(${JSON.stringify(path.join(__dirname, '..'))}).create(() => {});
    bridge.update(${JSON.stringify(snapshot({ title: 'Second' }))});
    process.stdin.on('end', () => process.exit(0));
    process.stdin.resume();
  `;
  const child = spawn(process.execPath, ['-e', script], {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address }, stdio: ['pipe', 'ignore', 'inherit'],
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  try {
    const instance = `vantrel.instance${child.pid}`;
    const listed = await eventually(['--list-all'], (out) => out.split('\n').includes(instance), 'the instance name');
    assert.deepEqual(listed.split('\n').sort(), ['vantrel', instance]);
    assert.equal((await run('playerctl', [`--player=${instance}`, 'metadata', 'title'])).stdout, 'Second');
  } finally {
    child.stdin.end();
    await exited;
    bridge.dispose();
  }
});

test('MPRIS: the bus going away is survived, and a bus that comes back is used again', async () => {
  const commands = [];
  const bridge = nowPlaying.create((c) => commands.push(c));
  try {
    bridge.update(snapshot({ title: 'Before' }));
    await eventually(['status'], (out) => out === 'Playing', 'published');
    await dbus.stop(bus);
    bridge.update(snapshot({ title: 'Meanwhile', playing: false }));
    await settle();
    // A new bus at the same address: the player finds it again and shows the current state.
    bus = await dbus.start(bus.name);
    await eventually(['metadata', 'title'], (out) => out === 'Meanwhile', 'published again on the new bus');
    assert.equal((await playerctl('status')).stdout, 'Paused');
    await playerctl('play');
    await until(() => commands.length === 1, 'a command over the new bus');
    assert.deepEqual(commands, [{ type: 'play' }]);
  } finally {
    bridge.dispose();
  }
});

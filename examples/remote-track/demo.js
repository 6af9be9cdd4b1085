'use strict';
// The road of one remote track, told step by step on the real parts. A step whose part is missing
// says so and the story goes on. Every server and scratch folder it starts is gone when it ends,
// also on Ctrl-C.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { drawSongMap, envelopeOf, ENVELOPE_PCM_ARGS } = require('./song-map-svg');

const root = path.join(__dirname, '..', '..');
const buildDir = process.env.VANTREL_BUILD_DIR || path.join(root, 'build');
const addonDir = process.env.VANTREL_ADDON_DIR || path.join(buildDir, 'addons');
const outDir = path.join(buildDir, 'demo');

const TRACK = { file: 'Demo Groove.wav', title: 'Demo Groove', artist: 'Vantrel Band', album: 'Loopback Sessions' };
const VIDEO = { file: 'test pattern.mp4', width: 320, height: 180, frames: 24 };

const state = { work: null, samba: null, bus: null, bridge: null };
const story = {};  // what one step hands to the next

// ---- plumbing -------------------------------------------------------------------------------

class Missing extends Error {}

function addon(name) {
  const file = path.join(addonDir, `${name}.node`);
  if (!fs.existsSync(file)) throw new Missing(`${name}.node is not built`);
  return require(file);
}

function control() {
  if (!fs.existsSync(path.join(addonDir, 'platform_control.node'))) throw new Missing('platform_control.node is not built');
  return require(path.join(root, 'platform', 'control'));
}

function tool(name) {
  const r = spawnSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' });
  if (r.status !== 0) throw new Missing(`${name} is not installed (scripts/bootstrap installs it)`);
}

// Runs a program to completion; its failure ends the step with its last line of output.
function run(program, args, options = {}) {
  const r = spawnSync(program, args, { encoding: options.encoding ?? 'utf8', maxBuffer: 1 << 30, ...options });
  if (r.error) throw r.error;
  if (r.status !== 0) {
    const text = String(r.stderr || r.stdout || '').trim().split('\n').pop();
    throw new Error(`${path.basename(program)} failed (${r.status ?? r.signal}): ${text}`);
  }
  return r;
}

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
async function until(pred, ms = 5000) {
  const end = Date.now() + ms;
  while (!pred()) {
    if (Date.now() > end) return false;
    await delay(5);
  }
  return true;
}

const mib = (bytes) => bytes / (1024 * 1024);
const secondsSince = (t) => Number(process.hrtime.bigint() - t) / 1e9;
const say = (line) => console.log(`   ${line}`);

async function cleanUp() {
  if (state.bridge) { try { state.bridge.dispose(); } catch { /* already gone */ } state.bridge = null; }
  if (state.bus) { await require(path.join(root, 'test/fixtures/dbus')).stop(state.bus); state.bus = null; }
  if (state.samba) { await state.samba.stop(); state.samba = null; }
  if (state.work) { fs.rmSync(state.work, { recursive: true, force: true }); state.work = null; }
}

let interrupted = false;
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    if (interrupted) return;
    interrupted = true;
    console.log(`\n${signal}: stopping the servers and removing the scratch folder`);
    cleanUp().finally(() => process.exit(130));
  });
}

// ---- the steps ------------------------------------------------------------------------------

async function prepareMedia() {
  tool('sox');
  tool('ffmpeg');
  const media = path.join(state.work, 'media');
  fs.mkdirSync(media);
  run(path.join(root, 'song-map/test/tracks'), ['song', '120', '12', path.join(media, TRACK.file)]);
  run('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', `testsrc2=size=${VIDEO.width}x${VIDEO.height}:rate=25`,
    '-t', '3', '-c:v', 'mpeg4', '-q:v', '2', path.join(media, VIDEO.file)]);
  run('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=256x256', '-frames:v', '1',
    path.join(state.work, 'cover.png')]);
  const rate = Number(run('soxi', ['-r', path.join(media, TRACK.file)]).stdout.trim());
  const duration = Number(run('soxi', ['-D', path.join(media, TRACK.file)]).stdout.trim());
  story.track = { ...TRACK, rate, duration };
  say(`"${TRACK.title}": ${duration.toFixed(1)} s, ${rate} Hz, drums at 120 BPM, C major then A major (sox)`);
  say(`"${VIDEO.file}": 3 s of ffmpeg's test pattern, ${VIDEO.width}x${VIDEO.height}`);
}

async function startServer() {
  const samba = require(path.join(root, 'test/fixtures/samba'));
  state.samba = await samba.start('default');
  // the fixture's read-only media share is a folder of ours: the track and the video go beside its files
  for (const f of fs.readdirSync(path.join(state.work, 'media'))) {
    fs.copyFileSync(path.join(state.work, 'media', f), path.join(state.samba.dirs.media, f));
  }
  say(`smbd on ${state.samba.address}, user "${state.samba.user.name}", share "${state.samba.shares.media}"`);
}

async function browse() {
  const smb = addon('vantrel_smb');
  if (!state.samba) throw new Missing('no Samba server');
  const srv = state.samba;
  const session = await smb.connect({ address: srv.address, username: srv.user.name, password: srv.user.password });
  story.session = session;
  say(`connect(${srv.address}) as ${srv.user.name}: signed in (vantrel_smb ${smb.version()})`);
  const shares = await session.listShares();
  say(`listShares: ${shares.map((s) => `${s.name}${s.disk ? '' : ' (not a disk)'}`).join(', ')}`);
  const entries = await session.listDirectory(srv.shares.media, '');
  say(`listDirectory(${srv.shares.media}, ""):`);
  for (const e of entries.sort((a, b) => a.name.localeCompare(b.name))) {
    say(`  ${e.folder ? 'folder' : 'file  '} ${e.name.padEnd(22)} ${e.folder ? '' : `${e.size} bytes`}`);
  }
}

// Reads a remote file in `chunk`-sized readAt calls, `inFlight` at a time, into a local file.
async function streamFile(reader, target, chunk, inFlight, progress) {
  const fd = fs.openSync(target, 'w');
  try {
    let next = 0;
    let done = 0;
    const worker = async () => {
      while (next < reader.size) {
        const offset = next;
        next += chunk;
        const data = await reader.readAt(offset, chunk);
        fs.writeSync(fd, data, 0, data.length, offset);
        done += data.length;
        progress(done);
      }
    };
    await Promise.all(Array.from({ length: inFlight }, worker));
    return done;
  } finally {
    fs.closeSync(fd);
  }
}

function progressBar(total, started) {
  if (!process.stdout.isTTY) return () => {};
  return (done) => {
    const width = 30;
    const filled = Math.round((done / total) * width);
    const rate = mib(done) / Math.max(secondsSince(started), 1e-6);
    process.stdout.write(`\r   [${'#'.repeat(filled)}${'.'.repeat(width - filled)}] ` +
      `${mib(done).toFixed(1)}/${mib(total).toFixed(1)} MiB  ${rate.toFixed(0)} MiB/s `);
  };
}

function smbclientRate(srv, name, size) {
  tool('smbclient');
  const auth = path.join(state.work, 'smbclient.auth');
  // credentials from a private file, not the command line
  fs.writeFileSync(auth, `username = ${srv.user.name}\npassword = ${srv.user.password}\n`, { mode: 0o600 });
  const t = process.hrtime.bigint();
  const r = run('smbclient', [`//127.0.0.1/${srv.shares.media}`, '-p', String(srv.port), '--authentication-file', auth,
    '-c', `get "${name}" /dev/null`], { env: require(path.join(root, 'test/fixtures/samba')).toolEnv() });
  const whole = mib(size) / secondsSince(t);
  // its own count covers the transfer alone, as ours does
  const own = /average ([0-9.]+) KiloBytes\/sec/.exec(`${r.stdout}\n${r.stderr}`);
  return { own: own ? Number(own[1]) / 1024 : null, whole };
}

async function stream() {
  if (!story.session) throw new Missing('no SMB session');
  const srv = state.samba;
  const reader = await story.session.openReader(srv.shares.media, TRACK.file);
  const target = path.join(state.work, 'streamed.wav');
  const chunk = 256 * 1024;
  const inFlight = 4;
  const started = process.hrtime.bigint();
  let bytes;
  try {
    bytes = await streamFile(reader, target, chunk, inFlight, progressBar(reader.size, started));
  } finally {
    await reader.close();
  }
  const seconds = secondsSince(started);
  if (process.stdout.isTTY) process.stdout.write('\n');
  const same = fs.readFileSync(target).equals(fs.readFileSync(path.join(srv.dirs.media, TRACK.file)));
  say(`streamed ${bytes} bytes in ${(seconds * 1000).toFixed(0)} ms with readAt(256 KiB) x${inFlight} in flight: ` +
    `${(mib(bytes) / seconds).toFixed(1)} MiB/s; local copy ${same ? 'identical' : 'DIFFERS'}`);
  const peer = smbclientRate(srv, TRACK.file, bytes);
  say(`smbclient get of the same file: ${peer.own === null ? 'no figure' : `${peer.own.toFixed(1)} MiB/s`} by its own count ` +
    `(${peer.whole.toFixed(1)} MiB/s with its start and sign-in)`);
  story.streamed = target;

  // the video travels the same road, for the scaler below
  const video = await story.session.openReader(srv.shares.media, VIDEO.file);
  story.video = path.join(state.work, 'video.mp4');
  try {
    await streamFile(video, story.video, chunk, inFlight, () => {});
  } finally {
    await video.close();
  }
}

async function songMap() {
  const program = path.join(buildDir, 'song-map/vantrel-song-map');
  if (!fs.existsSync(program)) throw new Missing('vantrel-song-map is not built');
  if (!story.streamed) throw new Missing('no streamed track');
  const t = process.hrtime.bigint();
  const map = JSON.parse(run(program, [story.streamed]).stdout);
  say(`vantrel-song-map streamed.wav: ${secondsSince(t).toFixed(2)} s`);
  const fmt = (x) => x.toFixed(2);
  say(`tempo ${map.bpm === null ? 'unknown' : `${map.bpm} BPM`}; ${map.beats.length} beats, ${map.bars.length} bars`);
  say(`keys: ${map.keys.map(([a, b, tonic, mode]) => `${tonic} ${mode} ${fmt(a)}-${fmt(b)} s`).join(', ') || 'none'}` +
    ` (${Math.max(map.keys.length - 1, 0)} key change${map.keys.length === 2 ? '' : 's'})`);
  say(`sections: ${map.sections.map(([a, b]) => `${fmt(a)}-${fmt(b)}`).join(', ') || 'none'}`);
  const envelope = energyEnvelope(story.streamed, 0.05);
  fs.mkdirSync(outDir, { recursive: true });
  const svg = path.join(outDir, 'song-map.svg');
  fs.writeFileSync(svg, drawSongMap(map, envelope, story.track.duration, `${TRACK.artist} — ${TRACK.title}`));
  say(`song map drawn (energy, beats, bars, sections, keys): ${path.relative(process.cwd(), svg)}`);
}

// The energy envelope of the file, decoded by ffmpeg.
function energyEnvelope(file, step) {
  const pcm = run('ffmpeg', ['-v', 'error', '-i', file, ...ENVELOPE_PCM_ARGS, '-'], { encoding: 'buffer' }).stdout;
  return envelopeOf(pcm, step);
}

async function nowPlaying() {
  const nowPlayingAddon = addon('now_playing');
  const system = control().mediaPlayer;
  if (!system) throw new Missing('the control addon has no MediaPlayer controls');
  const dbus = require(path.join(root, 'test/fixtures/dbus'));
  let env = null;
  try {
    state.bus = await dbus.start();
    // MediaPlayer looks for a session bus when it is first used, which is below
    process.env.DBUS_SESSION_BUS_ADDRESS = state.bus.address;
    env = dbus.toolEnv({ DBUS_SESSION_BUS_ADDRESS: state.bus.address });
  } catch (e) {
    delete process.env.DBUS_SESSION_BUS_ADDRESS;
    say(`no private session bus (${e.message}); MPRIS skipped`);
  }
  const commands = [];
  state.bridge = nowPlayingAddon.create((c) => commands.push(c));
  const track = story.track || { ...TRACK, duration: 0 };
  state.bridge.update({
    title: track.title, artist: track.artist, album: track.album, artworkPath: path.join(state.work, 'cover.png'),
    duration: track.duration, position: 0, playing: true,
    canPrevious: false, canNext: false, canPlay: true, canPause: true, canSeek: true,
  });
  const info = system.info() || {};
  const value = (key) => info[key]?.value;
  const art = value('MPMediaItemPropertyArtwork');
  say(`published: "${value('MPMediaItemPropertyTitle')}" by ${value('MPMediaItemPropertyArtist')}, ` +
    `${value('MPMediaItemPropertyPlaybackDuration')} s, artwork ${art?.image ? `${art.image.width}x${art.image.height}` : 'none'}`);
  if (env) {
    let seen = '';
    await until(() => {
      const r = spawnSync('playerctl', ['--player=vantrel', 'metadata', '--format',
        '{{xesam:artist}} - {{xesam:title}} ({{duration(mpris:length)}}) {{status}}'], { env, encoding: 'utf8' });
      seen = r.status === 0 ? r.stdout.trim() : '';
      return seen.includes(track.title);
    });
    say(`playerctl on the private session bus sees: ${seen || 'nothing'}`);
  }
  const status = system.send('pause');
  await until(() => commands.length > 0);
  say(`pause sent from the media controls (status ${status}); the callback got ${JSON.stringify(commands[0] ?? null)}`);
  state.bridge.dispose();
  state.bridge = null;
}

// The graph's forced rate as the settings metadata holds it ('0': none), read with pw-metadata.
function forcedRate() {
  const out = run('pw-metadata', ['-n', 'settings', '0', 'clock.force-rate']).stdout;
  return out.match(/value:'([^']*)'/)?.[1] ?? '0';
}

async function audioOutput() {
  const audio = addon('audio_output');
  const coreAudio = control().coreAudio;
  const rate = story.track?.rate || 44100;
  if (coreAudio.backend() === 'pipewire') {
    const device = audio.current();
    if (!device) throw new Missing('PipeWire is running but has no output device');
    say(`PipeWire's default sink "${device.name}" (${device.uid}, ${device.transport}) at ${device.rate} Hz; ` +
      `rates ${device.rates.join(', ') || 'none listed'}`);
    if (!device.rates.includes(rate)) {
      say(`${rate} Hz is not among its rates: the rate stays`);
      return;
    }
    // setRate sets the whole graph's clock: put back what was forced before, once shown
    tool('pw-metadata');
    const before = forcedRate();
    try {
      const after = audio.setRate(device.id, rate);
      await until(() => audio.device(device.uid)?.rate === rate, 1000);
      say(`setRate(${rate}) for the track -> ${after} Hz (now reads ${audio.device(device.uid)?.rate} Hz)`);
    } finally {
      run('pw-metadata', ['-n', 'settings', '0', 'clock.force-rate', before]);
      say(`the graph's forced rate is back to ${before === '0' ? 'none' : `${before} Hz`}`);
    }
    return;
  }
  // no sound server here: the control addon plays built-in speakers at 48 kHz
  const speakers = coreAudio.addDevice({ uid: 'BuiltInSpeakerDevice', name: 'MacBook Pro Speakers', transport: 'bltn',
    dataSource: 'ispk', rate: 48000, rates: [44100, 48000, 88200, 96000] });
  coreAudio.setDefaultOutput(speakers);
  const before = audio.current();
  const after = audio.setRate(before.id, rate);
  say(`default device "${before.name}" at ${before.rate} Hz; setRate(${rate}) for the track -> ${after} Hz ` +
    `(now reads ${audio.current().rate} Hz)`);
}

async function videoScaler() {
  const scaler = addon('video_scaler');
  const surfaces = control().ioSurface;
  if (!story.video) throw new Missing('no streamed video');
  const status = scaler.status();
  if (!status.available) throw new Missing(`the scaler is not available (${status.reason})`);
  const { width, height, frames } = VIDEO;
  const raw = path.join(state.work, 'frames.yuv');
  run('ffmpeg', ['-v', 'error', '-i', story.video, '-frames:v', String(frames), '-f', 'rawvideo', '-pix_fmt', 'yuv420p', raw]);
  const all = fs.readFileSync(raw);
  const frameBytes = width * height * 3 / 2;
  const count = Math.floor(all.length / frameBytes);
  say(`decoded ${count} frames of ${width}x${height} with ffmpeg`);

  const started = await scaler.start(width, height, [2]);
  let first = null;
  const t = process.hrtime.bigint();
  try {
    for (let i = 0; i < count; i++) {
      const r = await scaler.process(all.subarray(i * frameBytes, (i + 1) * frameBytes), width, height, 'I420');
      if (!r) continue;
      if (!first) first = surfaces.read(r.ioSurface);
      scaler.release(r.slot, r.session);
    }
  } finally {
    scaler.stop();
  }
  const srFps = count / secondsSince(t);
  const outW = started.outputWidth;
  const outH = started.outputHeight;

  // the peer: libswscale's lanczos through ffmpeg, the same frames, one process
  const lanczosRaw = path.join(state.work, 'lanczos.yuv');
  const t2 = process.hrtime.bigint();
  run('ffmpeg', ['-v', 'error', '-f', 'rawvideo', '-pix_fmt', 'yuv420p', '-s', `${width}x${height}`, '-i', raw,
    '-vf', `scale=${outW}:${outH}:flags=lanczos`, '-f', 'rawvideo', '-pix_fmt', 'yuv420p', '-y', lanczosRaw]);
  const lanczosFps = count / secondsSince(t2);
  say(`2x to ${outW}x${outH}: super-resolution ${srFps.toFixed(1)} fps, ` +
    `lanczos ${lanczosFps.toFixed(1)} fps (an ffmpeg process, its start included)`);

  const srRaw = path.join(state.work, 'sr.nv12');
  fs.writeFileSync(srRaw, Buffer.concat([Buffer.from(first.luma), Buffer.from(first.chroma)]));
  fs.mkdirSync(outDir, { recursive: true });
  const png = path.join(outDir, 'upscale-2x.png');
  run('ffmpeg', ['-v', 'error', '-y',
    '-f', 'rawvideo', '-pix_fmt', 'yuv420p', '-s', `${outW}x${outH}`, '-i', lanczosRaw,
    '-f', 'rawvideo', '-pix_fmt', 'nv12', '-s', `${first.width}x${first.height}`, '-i', srRaw,
    '-filter_complex', '[0:v]trim=end_frame=1[l];[l][1:v]hstack=inputs=2', '-frames:v', '1', png]);
  say(`first frame, lanczos (left) and super-resolution (right): ${path.relative(process.cwd(), png)}`);
}

const STEPS = [
  ['Media: a short song and a short video made for the share', prepareMedia],
  ['Samba: a private file server on 127.0.0.1 sharing them', startServer],
  ['vantrel_smb: sign in, list the shares and the media folder', browse],
  ['vantrel_smb: stream the song through readAt, beside smbclient', stream],
  ['vantrel-song-map: the song map of the streamed file, and its picture', songMap],
  ['now_playing: publish the track, see it from the desktop, pause it from the media controls', nowPlaying],
  ['audio_output: the output device follows the track\'s sample rate', audioOutput],
  ['video_scaler: upscale the video 2x, beside lanczos', videoScaler],
];

(async () => {
  state.work = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-demo-'));
  const started = Date.now();
  try {
    for (const [i, [title, step]] of STEPS.entries()) {
      if (interrupted) return;
      console.log(`${i + 1}. ${title}`);
      try {
        await step();
      } catch (e) {
        if (interrupted) return;  // the servers went away under the step
        say(e instanceof Missing ? `skipped: ${e.message}` : `FAILED: ${e.message}`);
        if (!(e instanceof Missing)) process.exitCode = 1;
      }
    }
    if (story.session) await story.session.close();
    console.log(`done in ${((Date.now() - started) / 1000).toFixed(1)} s; pictures in ${path.relative(process.cwd(), outDir)}/`);
  } finally {
    if (!interrupted) await cleanUp();
  }
})();

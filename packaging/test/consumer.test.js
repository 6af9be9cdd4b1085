'use strict';
// An app outside the repository installs the addon tarballs packed from this build, as a host app
// would (no compiler, nothing downloaded), and uses all four from CommonJS, ESM and TypeScript.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { after, before, describe, it } = require('node:test');

const { packAddons, sharedLibraries, runpath, toolEnv } = require('../pack.js');

const sourceDir = process.env.VANTREL_SOURCE_DIR || path.join(__dirname, '..', '..');
const buildDir = process.env.VANTREL_BUILD_DIR || path.join(sourceDir, 'build');
const samba = require(path.join(sourceDir, 'test/fixtures/samba'));
const { startWatchdog } = require(path.join(sourceDir, 'test/fixtures/daemon.js'));
const ts = require(path.join(sourceDir, 'node_modules/typescript'));
const TYPE_ROOTS = [path.join(sourceDir, 'node_modules/@types')];

// How the consumer scripts name each package's exports.
const PACKAGES = { smb: 'vantrel_smb', audioOutput: 'audio_output', nowPlaying: 'now_playing', videoScaler: 'video_scaler' };
const PREBUILDS = path.join('prebuilds', 'linux-x64');

function npm(args, cwd) {
  const r = spawnSync('npm', [...args, '--no-audit', '--no-fund', '--loglevel=error'],
    { cwd, encoding: 'utf8', env: toolEnv() });
  assert.equal(r.status, 0, `npm ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

// The value exports (functions, classes, constants) that each index.d.ts declares, by file. Only
// the files' own declarations are needed, so nothing they reference is read.
function declaredValues(files) {
  const program = ts.createProgram(files, { noResolve: true, noLib: true, types: [] });
  const checker = program.getTypeChecker();
  return Object.fromEntries(files.map((file) => {
    const moduleSymbol = checker.getSymbolAtLocation(program.getSourceFile(file));
    return [file, checker.getExportsOfModule(moduleSymbol)
      .filter((s) => s.flags & ts.SymbolFlags.Value).map((s) => s.name).sort()];
  }));
}

describe('the addon packages in an app outside the repository', () => {
  let work;
  let app;
  let packs;
  let server;
  let appEnv;
  let watchdog;
  const reports = {};

  before(async () => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-consumer-'));
    // removes the folder should this process be killed before after() runs
    watchdog = startWatchdog(work);
    app = path.join(work, 'app');
    fs.mkdirSync(app);
    const tarballs = path.join(work, 'tarballs');
    packs = packAddons(buildDir, tarballs);
    // The loader the packages depend on, from this repository's own install, so that the app's
    // install needs no registry
    const [loader] = JSON.parse(npm(['pack', path.join(sourceDir, 'node_modules/node-gyp-build'), '--json',
      '--pack-destination', tarballs], tarballs));

    fs.writeFileSync(path.join(app, 'package.json'),
      JSON.stringify({ name: 'consumer-app', version: '1.0.0', private: true, type: 'module' }));
    for (const file of fs.readdirSync(path.join(__dirname, 'app'))) {
      fs.copyFileSync(path.join(__dirname, 'app', file), path.join(app, file));
    }
    npm(['install', '--offline', '--cache', path.join(work, 'npm-cache'),
      ...packs.map((p) => p.tarball), path.join(tarballs, loader.filename)], app);

    server = await samba.start('default');
    appEnv = { ...process.env, DBUS_SESSION_BUS_ADDRESS: '', SMB_ADDRESS: server.address,
      SMB_USER: server.user.name, SMB_PASSWORD: server.user.password };
    // The app finds the addons in its own node_modules, never in this build
    delete appEnv.VANTREL_ADDON_DIR;
  });

  after(async () => {
    if (server) await server.stop();
    if (work) fs.rmSync(work, { recursive: true, force: true });
    if (watchdog) try { process.kill(watchdog, 'SIGTERM'); } catch { /* already gone */ }
  });

  function installed(name) {
    return path.join(app, 'node_modules', name);
  }

  function runApp(script) {
    const r = spawnSync(process.execPath, [script], { cwd: app, env: appEnv, encoding: 'utf8', timeout: 120000 });
    assert.equal(r.status, 0, `${script} failed (${r.status ?? r.signal}):\n${r.stderr}`);
    return JSON.parse(r.stdout.trim().split('\n').at(-1));
  }

  function checkCalls(report) {
    assert.ok(report.smb.shares.includes('media'), `shares: ${report.smb.shares}`);
    assert.equal(report.smb.text, 'deep\n');
    assert.equal(report.smb.classes, true, 'session and reader are instances of the exported classes');
    assert.equal(report.smb.version, '0.1.0');
    // No audio system here unless a PipeWire daemon is reachable
    assert.ok(report.audioOutput === null || typeof report.audioOutput.uid === 'string');
    assert.equal(report.nowPlaying, 'published');
    assert.deepEqual(report.videoScaler, { width: 256, height: 192, ioSurface: 8,
      viewed: { width: 256, height: 192, grey: 128 }, detached: true });
  }

  // Each binary and each stand-in is mapped once, from the app's node_modules: two addons that
  // carry the same stand-in share one copy, so they share its state.
  function checkOneCopyEach(libraries) {
    for (const pack of packs) {
      for (const binary of pack.binaries) {
        assert.deepEqual(libraries[binary], [path.join(fs.realpathSync(installed(pack.name)), PREBUILDS, binary)]);
      }
    }
    const standIns = new Set(packs.flatMap((p) => p.libraries));
    assert.ok(standIns.has('libdispatch.so') && standIns.has('libFoundation.so'), [...standIns].join(' '));
    const modules = fs.realpathSync(path.join(app, 'node_modules')) + path.sep;
    for (const lib of standIns) {
      assert.equal(libraries[lib]?.length, 1, `${lib} mapped from ${libraries[lib]}`);
      assert.ok(libraries[lib][0].startsWith(modules), `${lib} mapped from ${libraries[lib][0]}`);
    }
  }

  it('packs each addon with its binary, the stand-ins it links, its wrappers and types, and nothing else', () => {
    assert.deepEqual(packs.map((p) => p.name).sort(), Object.values(PACKAGES).sort());
    for (const pack of packs) {
      const subpaths = pack.name === 'video_scaler' ? ['surface.d.ts', 'surface.js', 'surface.mjs'] : [];
      const expected = ['index.d.ts', 'index.js', 'index.mjs', 'load-addon.js', 'package.json', ...subpaths,
        ...pack.binaries.map((b) => `prebuilds/linux-x64/${b}`), ...pack.libraries.map((l) => `prebuilds/linux-x64/${l}`)];
      assert.deepEqual(pack.binaries, pack.name === 'video_scaler' ? ['video_scaler.node', 'video_scaler_surface.node']
        : [`${pack.name}.node`]);
      assert.deepEqual(pack.files, expected.sort(), pack.name);

      const manifest = JSON.parse(fs.readFileSync(path.join(installed(pack.name), 'package.json'), 'utf8'));
      assert.deepEqual(manifest.exports['.'], { types: './index.d.ts', import: './index.mjs', require: './index.js' });
      if (pack.name === 'video_scaler') {
        assert.deepEqual(manifest.exports['./surface'], { types: './surface.d.ts', import: './surface.mjs', require: './surface.js' });
      }
      assert.equal(manifest.types, 'index.d.ts');
      assert.deepEqual([manifest.os, manifest.cpu], [['linux'], ['x64']]);
      assert.ok(manifest.engines.node, 'engines names the node versions');
      assert.ok(manifest.peerDependencies['@types/node'], 'the types declare their need for node\'s');
      // Installing runs nothing: no install scripts, and no binding.gyp that npm would build
      for (const script of ['preinstall', 'install', 'postinstall']) assert.equal(manifest.scripts?.[script], undefined);
    }
  });

  it('finds the stand-ins beside each installed binary through $ORIGIN, never in the build tree', () => {
    const buildRoot = fs.realpathSync(buildDir) + path.sep;
    for (const pack of packs) {
      const dir = path.join(installed(pack.name), PREBUILDS);
      for (const file of [`${pack.name}.node`, ...pack.libraries]) {
        assert.equal(runpath(path.join(dir, file)), '$ORIGIN', file);
        for (const [soname, found] of sharedLibraries(path.join(dir, file))) {
          assert.ok(found, `${file} needs ${soname}, not found`);
          assert.ok(!fs.realpathSync(found).startsWith(buildRoot), `${file} finds ${soname} in the build tree`);
          if (pack.libraries.includes(soname)) assert.equal(path.dirname(found), dir, `${file} finds ${soname}`);
        }
      }
    }
  });

  it('a CommonJS app loads all four, makes one call on each, and holds one copy of each stand-in', () => {
    const report = runApp('consumer.cjs');
    checkCalls(report);
    checkOneCopyEach(report.libraries);
    assert.equal(report.spread, 4, 'the exports are enumerable: spreading audio_output keeps its four functions');
    reports.commonjs = report;
  });

  it('an ESM app imports every export by name and makes the same calls', () => {
    const report = runApp('consumer.mjs');
    checkCalls(report);
    checkOneCopyEach(report.libraries);
    assert.equal(report.defaultIsExports, true);
    reports.esm = report;
  });

  it('the types declare exactly the exports that CommonJS and ESM apps get', () => {
    const modules = { ...PACKAGES, videoScalerSurface: 'video_scaler/surface' };
    const files = Object.values(modules).map((name) => name === 'video_scaler/surface'
      ? path.join(installed('video_scaler'), 'surface.d.ts') : path.join(installed(name), 'index.d.ts'));
    const declared = declaredValues(files);
    for (const [i, [key, name]] of Object.entries(modules).entries()) {
      const dts = files[i];
      assert.ok(declared[dts].length > 0, `${name} declares its exports`);
      assert.deepEqual(reports.commonjs?.keys[key], declared[dts], `${name}: require() against index.d.ts`);
      assert.deepEqual(reports.esm?.keys[key], declared[dts], `${name}: ESM named exports against index.d.ts`);
      // A .d.ts that uses Buffer says it needs node's types
      const text = fs.readFileSync(dts, 'utf8');
      if (/\bBuffer\b/.test(text)) assert.match(text, /^\/\/\/ <reference types="node" \/>/, name);
    }
  });

  it('tsc --strict accepts a TypeScript app with module commonjs and with nodenext', () => {
    const tsc = path.join(sourceDir, 'node_modules/typescript/bin/tsc');
    for (const module of ['commonjs', 'nodenext']) {
      // No types of its own: node's come in only through the packages' reference to them
      const config = path.join(app, `tsconfig.${module}.json`);
      fs.writeFileSync(config, JSON.stringify({
        compilerOptions: { strict: true, noEmit: true, target: 'es2022', lib: ['es2022'], module, types: [],
          typeRoots: TYPE_ROOTS },
        files: ['consumer.ts'],
      }));
      const r = spawnSync(process.execPath, [tsc, '-p', config], { cwd: app, encoding: 'utf8', env: toolEnv() });
      assert.equal(r.status, 0, `tsc with module ${module}:\n${r.stdout}${r.stderr}`);
    }
  });

  it('a missing binary, stand-in or system library throws an error that names the file, the platform and what to do', () => {
    const relativeBuild = path.relative(app, path.join(buildDir, 'addons'));
    const cases = [
      { what: 'a stand-in removed from the package', name: 'audio_output',
        spoil: (dir) => fs.rmSync(path.join(dir, PREBUILDS, 'libCoreAudio.so')),
        expect: [/audio_output\.node/, /linux-x64/, /libCoreAudio\.so, which comes with the addon/, /make package/] },
      { what: 'a system library that is not installed', name: 'now_playing',
        spoil: (dir) => assert.equal(spawnSync('patchelf', ['--add-needed', 'libvantrel-absent.so.1',
          path.join(dir, PREBUILDS, 'now_playing.node')], { env: toolEnv() }).status, 0),
        expect: [/now_playing\.node/, /linux-x64/, /system library libvantrel-absent\.so\.1/] },
      { what: 'no binary', name: 'video_scaler',
        spoil: (dir) => fs.rmSync(path.join(dir, PREBUILDS, 'video_scaler.node')),
        expect: [/prebuilds\/linux-x64\/video_scaler\.node/, /no binary for linux-x64/, /make package/, /VANTREL_ADDON_DIR/] },
      { what: 'no binary, and none in the folder VANTREL_ADDON_DIR names', name: 'video_scaler',
        env: { VANTREL_ADDON_DIR: 'no/such/folder' },
        spoil: (dir) => fs.rmSync(path.join(dir, PREBUILDS, 'video_scaler.node')),
        expect: [new RegExp(`${path.join(app, 'no/such/folder/video_scaler.node')} \\(from VANTREL_ADDON_DIR\\)`)] },
      { what: 'video_scaler/surface without its binary', name: 'video_scaler', entry: 'surface.js',
        spoil: (dir) => fs.rmSync(path.join(dir, PREBUILDS, 'video_scaler_surface.node')),
        expect: [/prebuilds\/linux-x64\/video_scaler_surface\.node/, /no binary for linux-x64/, /make package/] },
      { what: 'no binary, and VANTREL_ADDON_DIR relative to the working folder', name: 'video_scaler',
        env: { VANTREL_ADDON_DIR: relativeBuild },
        spoil: (dir) => fs.rmSync(path.join(dir, PREBUILDS), { recursive: true }),
        loads: true },
    ];
    for (const [i, c] of cases.entries()) {
      // A spoilt copy inside the app, so that it still finds node-gyp-build in the app's node_modules
      const dir = path.join(app, 'spoilt', String(i), c.name);
      fs.cpSync(installed(c.name), dir, { recursive: true });
      c.spoil(dir);
      const entry = c.entry ? path.join(dir, c.entry) : dir;
      const r = spawnSync(process.execPath, ['-e', `console.log(Object.keys(require(${JSON.stringify(entry)})).length)`],
        { cwd: app, env: { ...appEnv, ...c.env }, encoding: 'utf8' });
      if (c.loads) {
        assert.equal(r.status, 0, `${c.what}: ${r.stderr}`);
        assert.equal(r.stdout.trim(), '5', c.what);
        continue;
      }
      assert.notEqual(r.status, 0, c.what);
      assert.match(r.stderr, /ERR_VANTREL_ADDON_LOAD/, c.what);
      for (const pattern of c.expect) assert.match(r.stderr, pattern, c.what);
    }
  });
});

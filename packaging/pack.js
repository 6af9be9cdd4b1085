#!/usr/bin/env node
'use strict';
// Makes one npm tarball per addon from a build folder:
//
//   node packaging/pack.js <build-dir> <out-dir>
//
// A package carries its binary in prebuilds/linux-x64/ (the layout node-gyp-build reads) and,
// beside it, the stand-in libraries it links. All of them find each other through RUNPATH
// $ORIGIN, so the package works wherever it is installed; when two addons in one app carry the
// same stand-in, the dynamic loader keeps the first copy it loads (one per soname) for both.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const SOURCE_DIR = path.join(__dirname, '..');
const ADDON_DIRS = ['native/smb', 'native/audio-output', 'native/now-playing', 'native/video-scaler'];
const PREBUILDS = path.join('prebuilds', 'linux-x64');

// The system's tools, without the sanitizer runtime a test process may preload.
function toolEnv() {
  const env = { ...process.env };
  for (const k of ['LD_PRELOAD', 'LD_LIBRARY_PATH', 'ASAN_OPTIONS', 'LSAN_OPTIONS', 'UBSAN_OPTIONS']) delete env[k];
  return env;
}

function run(program, args, options = {}) {
  const r = spawnSync(program, args, { encoding: 'utf8', env: toolEnv(), maxBuffer: 1 << 26, ...options });
  if (r.error) throw new Error(`${program}: ${r.error.message}`);
  if (r.status !== 0) throw new Error(`${program} ${args.join(' ')} failed (${r.status ?? r.signal}): ${r.stderr.trim()}`);
  return r.stdout;
}

// ldd's answer: soname -> resolved path (null when not found).
function sharedLibraries(file) {
  const libs = new Map();
  for (const line of run('ldd', [file]).split('\n')) {
    const m = /^\s*(\S+) => (?:(\S+) \(0x[0-9a-f]+\)|(not found))/.exec(line);
    if (m) libs.set(m[1], m[3] ? null : m[2]);
  }
  return libs;
}

function runpath(file) {
  const dynamic = run('readelf', ['-d', file]);
  if (/\(RPATH\)/.test(dynamic)) throw new Error(`${file} has an RPATH, which would outrank LD_LIBRARY_PATH`);
  const m = /\(RUNPATH\)\s+Library runpath: \[(.*)\]/.exec(dynamic);
  return m ? m[1] : null;
}

// Checks that a packaged binary resolves every library it needs, and ours from its own folder only.
function checkRelocated(file, libraries) {
  if (runpath(file) !== '$ORIGIN') throw new Error(`${file}: RUNPATH is ${runpath(file)}, not $ORIGIN`);
  const dir = path.dirname(file);
  for (const [soname, found] of sharedLibraries(file)) {
    if (found === null) throw new Error(`${file} needs ${soname}, which is not found`);
    if (libraries.includes(soname) && path.dirname(found) !== dir) {
      throw new Error(`${file} finds ${soname} at ${found}, not beside it`);
    }
  }
}

// Stages one addon's package in `stage` and packs it into `outDir`; returns what it holds.
// The binaries a package's wrappers load: its own, and any other a wrapper names to the loader.
function packageBinaries(addonDir, manifest, wrappers) {
  const names = [manifest.name];
  for (const file of wrappers) {
    const text = fs.readFileSync(path.join(addonDir, file), 'utf8');
    for (const m of text.matchAll(/load-addon\.js'\)\(__dirname, '(\w+)'\)/g)) names.push(m[1]);
  }
  return names;
}

// Stages one addon's package in `stage` and packs it into `outDir`; returns what it holds.
function packAddon(addonDir, buildDir, stage, outDir) {
  const manifest = JSON.parse(fs.readFileSync(path.join(addonDir, 'package.json'), 'utf8'));
  const wrappers = manifest.files.filter((f) => !f.endsWith('/') && f !== 'load-addon.js' && f !== 'index.js');
  const binaries = packageBinaries(addonDir, manifest, wrappers)
    .map((name) => path.join(buildDir, 'addons', `${name}.node`));
  for (const binary of binaries) if (!fs.existsSync(binary)) throw new Error(`${binary} is not built`);
  const buildRoot = fs.realpathSync(buildDir) + path.sep;

  fs.copyFileSync(path.join(addonDir, 'package.json'), path.join(stage, 'package.json'));
  // In the repository the wrappers reach the loader in packaging/; in the package it sits beside them
  for (const file of wrappers) {
    const text = fs.readFileSync(path.join(addonDir, file), 'utf8');
    fs.writeFileSync(path.join(stage, file), file.endsWith('.js')
      ? text.replaceAll('../../packaging/load-addon.js', './load-addon.js').replaceAll('packaging/load-addon.js', 'load-addon.js')
      : text);
  }
  fs.copyFileSync(path.join(__dirname, 'load-addon.js'), path.join(stage, 'load-addon.js'));
  fs.writeFileSync(path.join(stage, 'index.js'), "'use strict';\n" +
    '// The addon\'s exports, from the prebuilt binary for this platform (see load-addon.js).\n' +
    "module.exports = require('./load-addon.js')(__dirname);\n");

  const prebuilds = path.join(stage, PREBUILDS);
  fs.mkdirSync(prebuilds, { recursive: true });
  const files = binaries.map((binary) => path.join(prebuilds, path.basename(binary)));
  binaries.forEach((binary, i) => fs.copyFileSync(binary, files[i]));
  // ldd lists the whole closure: the stand-ins the binaries link and those they link in turn
  const libraries = [];
  for (const binary of binaries) {
    for (const [soname, found] of sharedLibraries(binary)) {
      if (found === null) throw new Error(`${binary} needs ${soname}, which is not found`);
      if (!fs.realpathSync(found).startsWith(buildRoot) || libraries.includes(soname)) continue;
      libraries.push(soname);
      files.push(path.join(prebuilds, soname));
      fs.copyFileSync(found, files.at(-1));
    }
  }
  for (const file of files) {
    run('strip', ['--strip-debug', file]);
    run('patchelf', ['--set-rpath', '$ORIGIN', file]);
  }
  for (const file of files) checkRelocated(file, libraries);

  const [packed] = JSON.parse(run('npm', ['pack', stage, '--json', '--pack-destination', outDir,
    '--loglevel=error'], { cwd: outDir }));
  return { name: manifest.name, tarball: path.join(outDir, packed.filename), libraries,
    binaries: binaries.map((b) => path.basename(b)),
    files: packed.files.map((f) => f.path).sort() };
}

function packAddons(buildDir, outDir) {
  fs.mkdirSync(outDir, { recursive: true });
  const staging = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-pack-'));
  try {
    return ADDON_DIRS.map((dir) => {
      const stage = path.join(staging, path.basename(dir));
      fs.mkdirSync(stage);
      return packAddon(path.join(SOURCE_DIR, dir), buildDir, stage, outDir);
    });
  } finally {
    fs.rmSync(staging, { recursive: true, force: true });
  }
}

module.exports = { packAddons, sharedLibraries, runpath, toolEnv };

if (require.main === module) {
  const [buildDir, outDir] = process.argv.slice(2);
  if (!buildDir || !outDir) {
    console.error('usage: node packaging/pack.js <build-dir> <out-dir>');
    process.exit(2);
  }
  for (const p of packAddons(path.resolve(buildDir), path.resolve(outDir))) {
    console.log(`${path.relative(process.cwd(), p.tarball)}: ${p.name}.node` +
      (p.libraries.length ? ` with ${p.libraries.join(', ')}` : ''));
  }
}

'use strict';
// Loads an addon package's binary. An installed package carries it prebuilt for its platform in
// prebuilds/<platform>-<arch>/ (found by node-gyp-build), beside the stand-in libraries it links;
// inside the repository the packages carry none, and VANTREL_ADDON_DIR names the build's addon
// folder (a relative folder is taken from the working folder). A binary that is missing or does
// not load throws an error naming the file, the platform and what to do.
const fs = require('node:fs');
const path = require('node:path');
const nodeGypBuild = require('node-gyp-build');

const PLATFORM = `${process.platform}-${process.arch}`;
const BUILD_HINT = 'An app installs the package tarballs that `make package` writes to build/packages/; ' +
  'inside the repository, `make build` builds the addons into build/addons and VANTREL_ADDON_DIR names that folder.';

function loadError(message, cause) {
  const err = new Error(message, cause ? { cause } : undefined);
  err.code = 'ERR_VANTREL_ADDON_LOAD';
  return err;
}

function binaryPath(packageDir, name) {
  const prebuilt = path.join(packageDir, 'prebuilds', PLATFORM, `${name}.node`);
  try {
    // A package may carry a second binary beside its own (video_scaler/surface): node-gyp-build
    // picks any, so its choice counts only when it is the one asked for.
    const found = nodeGypBuild.path(packageDir);
    if (path.basename(found) === `${name}.node`) return found;
    if (fs.existsSync(prebuilt)) return prebuilt;
  } catch (err) {
    if (!/No native build was found/.test(err.message)) throw err;
  }
  const tried = [prebuilt];
  if (process.env.VANTREL_ADDON_DIR) {
    const built = path.resolve(process.env.VANTREL_ADDON_DIR, `${name}.node`);
    if (fs.existsSync(built)) return built;
    tried.push(`${built} (from VANTREL_ADDON_DIR)`);
  }
  const only = PLATFORM === 'linux-x64' ? '' : ' The packages carry binaries for linux-x64 only.';
  throw loadError(`${name}: no binary for ${PLATFORM}; tried ${tried.join(' and ')}.${only} ${BUILD_HINT}`);
}

// What to do about a binary that exists but does not load, from the dynamic loader's message.
function advice(err) {
  const missing = /([^\s:]+\.so[^\s:]*): cannot open shared object file/.exec(err.message);
  if (!missing) return `Rebuild it for this system: ${BUILD_HINT}`;
  const lib = missing[1];
  // System libraries carry a version in their file name (libpipewire-0.3.so.0); the stand-ins
  // shipped with the addons do not (libCoreAudio.so)
  if (/\.so\.\d/.test(lib)) {
    return `It needs the system library ${lib}, which is not installed: install the system package that provides it ` +
      `(on Debian, \`apt-file search ${lib}\` names it).`;
  }
  return `It needs ${lib}, which comes with the addon and is missing: reinstall the package. ${BUILD_HINT}`;
}

// `binary` names a binary other than the package's own, by its file name without `.node`.
module.exports = function loadAddon(packageDir, binary) {
  const name = binary ?? require(path.join(packageDir, 'package.json')).name;
  const file = binaryPath(packageDir, name);
  let binding;
  try {
    binding = require(file);
  } catch (err) {
    throw loadError(`${name}: cannot load ${file} on ${PLATFORM}: ${err.message}. ${advice(err)}`, err);
  }
  // Node-API defines the exports as read-only, non-enumerable properties; plain copies let
  // Object.keys, spreading and the ESM wrapper's named exports see them. The values are the same
  // functions and classes.
  const exports = {};
  for (const key of Object.getOwnPropertyNames(binding)) exports[key] = binding[key];
  return exports;
};

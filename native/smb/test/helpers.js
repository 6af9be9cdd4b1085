'use strict';
// Shared by the addon's node suites: the addon through index.js, the Samba fixture, and checks
// for the addon's error shape.
const assert = require('node:assert/strict');
const path = require('node:path');

const smb = require('..');

const sourceDir = process.env.VANTREL_SOURCE_DIR || path.join(__dirname, '..', '..', '..');
const fixturePath = path.join(sourceDir, 'test/fixtures/samba');

// Asserts that `promise` rejects with the addon error of `kind` (and exact `detail` if given).
async function rejectsWith(promise, kind, detail) {
  assert.ok(promise instanceof Promise, 'the call returns a promise');
  await assert.rejects(promise, (e) => {
    assert.ok(e instanceof Error, 'an Error');
    assert.equal(e.code, 'GenericFailure');
    const bar = e.message.indexOf('|');
    assert.ok(bar > 0, `message "${e.message}" has a kind`);
    assert.equal(e.message.slice(0, bar), kind, e.message);
    if (detail !== undefined) assert.equal(e.message, `${kind}|${detail}`);
    return true;
  });
}

// Asserts that `fn` throws synchronously with the binding layer's `code`; `pattern` checks the message.
function throwsBinding(fn, code, pattern) {
  assert.throws(fn, (e) => {
    assert.ok(e instanceof Error);
    assert.equal(e.code, code, e.message);
    if (pattern) assert.match(e.message, pattern);
    return true;
  });
}

// Starts a fixture server for a suite.
function startServer(profile = 'default') {
  return require(fixturePath).start(profile);
}

function options(srv, extra = {}) {
  return { address: srv.address, username: srv.user.name, password: srv.user.password, ...extra };
}

// The environment for system tools (smbstatus, smbcontrol): the fixture's, without the sanitizer
// runtime that sanitizer builds preload into node.
const { toolEnv } = require(fixturePath);

async function collectGarbage(rounds = 10) {
  for (let i = 0; i < rounds; i++) {
    global.gc();
    await new Promise(setImmediate);
  }
}

module.exports = { smb, sourceDir, fixturePath, rejectsWith, throwsBinding, startServer, options,
  collectGarbage, toolEnv };

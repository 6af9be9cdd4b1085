'use strict';
// The addon's frame without a server: exports, classes, argument conversion, the address rule,
// the panic hook and the event loop.
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { smb, rejectsWith, throwsBinding } = require('./helpers');

const NO_CTOR = 'Class contains no `constructor`, can not new it!';

describe('exports', () => {
  test('three functions and two classes', () => {
    for (const f of ['connect', 'version', 'panicForTest']) assert.equal(typeof smb[f], 'function', f);
    for (const c of ['SmbSession', 'SmbReader']) assert.equal(typeof smb[c], 'function', c);
  });

  test('version is 0.1.0 and needs no connection', () => {
    assert.equal(smb.version(), '0.1.0');
  });

  test('members live on the prototypes; accessors have no setter', () => {
    const methods = {
      SmbSession: ['close', 'listDirectory', 'listShares', 'openReader', 'stat'],
      SmbReader: ['close', 'readAt'],
    };
    for (const [cls, names] of Object.entries(methods)) {
      for (const n of names) {
        const d = Object.getOwnPropertyDescriptor(smb[cls].prototype, n);
        assert.equal(typeof d?.value, 'function', `${cls}.${n}`);
      }
    }
    for (const n of ['size', 'modifiedMs']) {
      const d = Object.getOwnPropertyDescriptor(smb.SmbReader.prototype, n);
      assert.equal(typeof d.get, 'function', n);
      assert.equal(d.set, undefined, n);
    }
  });

  test('neither class can be constructed by the host', () => {
    for (const cls of [smb.SmbSession, smb.SmbReader]) {
      assert.throws(() => new cls(), { message: NO_CTOR });
      class Sub extends cls {}
      assert.throws(() => new Sub(), { message: NO_CTOR });
    }
  });

  test('methods and accessors refuse a `this` that is not an instance, synchronously', () => {
    const cases = [
      () => smb.SmbSession.prototype.close.call({}),
      () => smb.SmbSession.prototype.listShares.call(undefined),
      () => smb.SmbSession.prototype.stat.call(smb.SmbReader.prototype, 'media', ''),
      () => smb.SmbReader.prototype.readAt.call({}, 0, 1),
      () => Object.getOwnPropertyDescriptor(smb.SmbReader.prototype, 'size').get.call({}),
    ];
    for (const fn of cases) throwsBinding(fn, 'InvalidArg', /not an instance of Smb(Session|Reader)/);
  });
});

describe('connect options conversion', () => {
  const good = { address: '127.0.0.1:1', username: 'u', password: 'p' };
  const cases = [
    ['options missing', undefined, 'ObjectExpected', /ConnectOptions$/],
    ['options a string', 'srv', 'ObjectExpected', /`String "srv"`.*ConnectOptions$/],
    ['address missing', { username: 'u', password: 'p' }, 'InvalidArg', /on ConnectOptions\.address$/],
    ['address a number', { ...good, address: 5 }, 'StringExpected', /`Number 5`.* on ConnectOptions\.address$/],
    ['username null', { ...good, username: null }, 'StringExpected', /`Null`.* on ConnectOptions\.username$/],
    ['password missing', { address: 'x', username: 'u' }, 'InvalidArg', /on ConnectOptions\.password$/],
    ['password undefined', { ...good, password: undefined }, 'InvalidArg', /on ConnectOptions\.password$/],
    ['domain null', { ...good, domain: null }, 'StringExpected', /on ConnectOptions\.domain$/],
    ['domain a number', { ...good, domain: 1 }, 'StringExpected', /on ConnectOptions\.domain$/],
    ['timeoutMs a string', { ...good, timeoutMs: '1000' }, 'NumberExpected', /on ConnectOptions\.timeoutMs$/],
    ['timeoutMs null', { ...good, timeoutMs: null }, 'NumberExpected', /on ConnectOptions\.timeoutMs$/],
  ];
  for (const [name, opts, code, pattern] of cases) {
    test(`${name} throws ${code}`, () => {
      throwsBinding(() => smb.connect(opts), code, pattern);
    });
  }
});

describe('address rule', () => {
  test('empty and 1025-byte addresses reject with invalid|bad address', async () => {
    await rejectsWith(smb.connect({ address: '', username: 'u', password: '' }), 'invalid', 'bad address');
    await rejectsWith(smb.connect({ address: 'a'.repeat(1025), username: 'u', password: 'p' }),
      'invalid', 'bad address');
    // counted in UTF-8 bytes: 513 two-byte characters
    await rejectsWith(smb.connect({ address: 'é'.repeat(513), username: 'u', password: 'p' }),
      'invalid', 'bad address');
  });

  test('a 1024-byte address passes the rule and reaches the client', async () => {
    // loopback, a port nobody listens on, padded with leading zeros to exactly 1024 bytes
    const address = `127.0.0.1:${'0'.repeat(1024 - '127.0.0.1:'.length - 1)}1`;
    assert.equal(Buffer.byteLength(address), 1024);
    await assert.rejects(smb.connect({ address, username: 'u', password: 'p', timeoutMs: 1000 }), (e) => {
      assert.notEqual(e.message, 'invalid|bad address');
      return true;
    });
  });
});

describe('panicForTest', () => {
  const PANIC = 'other|the SMB client stopped unexpectedly';

  test('rejects only for exactly "1", reading the variable at each call', async () => {
    const saved = process.env.VANTREL_SMB_PANIC_TEST;
    try {
      const cases = [[undefined, false], ['', false], ['0', false], ['11', false], ['1 ', false],
        [' 1', false], ['1', true], ['0', false], ['1', true], [undefined, false]];
      for (const [value, panics] of cases) {
        if (value === undefined) delete process.env.VANTREL_SMB_PANIC_TEST;
        else process.env.VANTREL_SMB_PANIC_TEST = value;
        const p = smb.panicForTest();
        if (panics) {
          await rejectsWith(p, 'other', 'the SMB client stopped unexpectedly');
        } else {
          assert.equal(await p, undefined, `value ${JSON.stringify(value)}`);
        }
      }
    } finally {
      if (saved === undefined) delete process.env.VANTREL_SMB_PANIC_TEST;
      else process.env.VANTREL_SMB_PANIC_TEST = saved;
    }
  });

  test('many panics at once leave the runtime serving later calls', async () => {
    process.env.VANTREL_SMB_PANIC_TEST = '1';
    try {
      const results = await Promise.allSettled(Array.from({ length: 50 }, () => smb.panicForTest()));
      for (const r of results) assert.equal(r.reason.message, PANIC);
    } finally {
      delete process.env.VANTREL_SMB_PANIC_TEST;
    }
    assert.equal(await smb.panicForTest(), undefined);
    await rejectsWith(smb.connect({ address: '', username: '', password: '' }), 'invalid', 'bad address');
  });

  test('a value that is not valid UTF-8 resolves', () => {
    // Only a child can be given raw bytes in its environment.
    const script = `require(${JSON.stringify(path.join(__dirname, '..'))}).panicForTest()` +
      `.then(() => console.log('resolved'), (e) => console.log('rejected ' + e.message))`;
    const r = spawnSync('bash', ['-c', `VANTREL_SMB_PANIC_TEST=$'\\xff1' exec "${process.execPath}" -e "$0"`, script],
      { encoding: 'utf8', timeout: 30000 });
    assert.equal(r.stdout.trim(), 'resolved', r.stderr);
  });
});

describe('event loop', () => {
  // Each script runs in a child: it must print its line and then exit on its own.
  const run = (script) => spawnSync(process.execPath,
    ['-e', `const smb = require(${JSON.stringify(path.join(__dirname, '..'))});\n${script}`],
    { encoding: 'utf8', timeout: 30000, env: { ...process.env, VANTREL_SMB_PANIC_TEST: '1' } });

  test('a loaded, idle addon does not keep the process alive', () => {
    const r = run("console.log(smb.version());");
    assert.equal(r.signal, null, 'the child exited on its own');
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout.trim(), '0.1.0');
  });

  test('calls in flight keep it alive until they settle, then it exits', () => {
    const r = run(`let n = 0;
      for (let i = 0; i < 20; i++) smb.panicForTest().catch((e) => { if (++n === 20) console.log('settled ' + n); });`);
    assert.equal(r.signal, null, 'the child exited on its own');
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout.trim(), 'settled 20');
  });
});

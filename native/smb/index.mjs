// Named exports for ESM hosts: the same functions and classes that require() gives.
import addon from './index.js';

export const { connect, version, panicForTest, SmbSession, SmbReader } = addon;
export default addon;

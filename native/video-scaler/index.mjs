// Named exports for ESM hosts: the same functions and classes that require() gives.
import addon from './index.js';

export const { status, start, process, release, stop } = addon;
export default addon;

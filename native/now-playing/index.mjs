// Named exports for ESM hosts: the same functions and classes that require() gives.
import addon from './index.js';

export const { create } = addon;
export default addon;

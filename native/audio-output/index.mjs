// Named exports for ESM hosts: the same functions and classes that require() gives.
import addon from './index.js';

export const { current, device, setRate, watch } = addon;
export default addon;

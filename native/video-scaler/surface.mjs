// Named exports for ESM hosts: the same function that require() gives.
import surface from './surface.js';

export const { view } = surface;
export default surface;

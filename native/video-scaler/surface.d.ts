export interface SurfacePlane {
  /** The plane's rows in the surface's own memory (bytesPerRow x height bytes), not a copy. Once
   * the loan ends (the slot is released, or the session ends) it is detached: byteLength 0. */
  data: Uint8Array;
  /** Samples across: for an interleaved chroma plane, Cb/Cr pairs. */
  width: number;
  height: number;
  bytesPerRow: number;
}

export interface SurfaceView {
  width: number;
  height: number;
  /** The four-character code of the pixel format, e.g. '420v' (two planes: luma, then Cb/Cr). */
  pixelFormat: string;
  planes: SurfacePlane[];
  /** Colour tags: 'ITU_R_709_2' or 'ITU_R_601_4'; primaries 'ITU_R_709_2' or 'SMPTE_C'. */
  matrix: string;
  primaries: string;
  transfer: string;
}

/**
 * Views the surface named by an ioSurface reference from process(). Null for a reference that
 * names no surface lent now: a forged one, one whose slot was released, or one of a session that
 * has ended. Throws 'this runtime allows no views of outside memory' where the runtime refuses
 * buffers over memory it does not own (Electron's memory sandbox).
 */
export function view(ioSurface: Uint8Array): SurfaceView | null;

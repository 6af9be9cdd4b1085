/// <reference types="node" />
export interface ScalerStatus {
  available: boolean;
  /** null when available; otherwise 'needs-macos-26' or 'unsupported'. */
  reason: 'needs-macos-26' | 'unsupported' | null;
}

export interface StartResult {
  outputWidth: number;
  outputHeight: number;
  /** The factor chosen: the first of the candidates that the system accepts. */
  scale: number;
  /** Milliseconds that opening the processor session took. */
  startMs: number;
}

export interface ProcessResult {
  /** The IOSurface reference of the slot's output buffer: its pointer value, native byte order. */
  ioSurface: Buffer;
  /** 0 to 5; give it back with release(slot, session). */
  slot: number;
  session: number;
  /** Milliseconds spent in the processor. */
  scaleMs: number;
}

export type PixelFormat = 'I420' | 'NV12';

export function status(): ScalerStatus;
/**
 * Opens a session for frames of width x height (96..1280 each) with the first of the candidate
 * factors (1.5, 2 or 4; only the first four elements are read) that the system accepts. Ends any
 * session that is open. Throws 'not available', 'busy' or 'invalid size or scale'; rejects with
 * 'needs-macos-26', 'no-scale-factor', 'no-buffers', 'start-failed' or 'stopped'.
 */
export function start(width: number, height: number, scales: number[]): Promise<StartResult>;
/**
 * Upscales one frame into a free output slot; resolves with null (the frame dropped) when all six
 * are lent. `matrix` '601' tags BT.601, anything else BT.709. Throws 'not started', 'busy',
 * 'planes must be a Uint8Array', 'frame size changed', 'unsupported pixel format' or 'frame too
 * small'; rejects with 'process failed'.
 */
export function process(
  planes: Uint8Array,
  width: number,
  height: number,
  format: PixelFormat,
  matrix?: string,
): Promise<ProcessResult | null>;
/** Gives a lent slot back; a slot of an earlier session or out of range is ignored. */
export function release(slot: number, session: number): void;
/** Ends the session (after the running request, if any). */
export function stop(): void;

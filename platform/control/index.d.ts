/** A four-character code given as its four characters ('bltn', 'usb ') or as a number. */
export type FourCharCode = string | number;

export interface DeviceSpec {
  /** Defaults to the next free id. */
  id?: number;
  /** null: the property reads as a null string reference. Defaults to ''. */
  uid?: string | null;
  name?: string | null;
  transport?: FourCharCode;
  /** Output stream count; defaults to 1. 0 makes an input-only device. */
  output?: number;
  input?: number;
  /** Output data source; absent: the device has none and the read fails. */
  dataSource?: FourCharCode;
  /** Nominal rate in hertz; defaults to 48000. */
  rate?: number;
  /** Available rates: a number is a single-rate range, a pair a continuous one. */
  rates?: Array<number | [number, number]>;
  /** Rate writes are accepted but take effect only when the test calls setRate. */
  deferRateChanges?: boolean;
}

export type Operation = 'size' | 'get' | 'set' | 'add' | 'remove';

/** The audio system. Every change notifies the listeners of what it changes. */
export const coreAudio: {
  /** Removes every device, listener and failure; the default output becomes 0. */
  reset(): void;
  /** Appends a device to the device list and returns its id. */
  addDevice(spec: DeviceSpec): number;
  removeDevice(id: number): boolean;
  setDefaultOutput(id: number): void;
  /** Changes a nominal rate as another application would. */
  setRate(id: number, hz: number): boolean;
  setDataSource(id: number, code: FourCharCode): boolean;
  /** Makes an operation on a property fail with the status; status 0 lifts it. '****' is a wildcard. */
  fail(objectId: number, selector: FourCharCode, scope: FourCharCode, operation: Operation, status: number): void;
  /** Delivers one notification carrying all the given addresses. */
  notify(objectId: number, addresses: Array<[FourCharCode, FourCharCode]>): void;
  /**
   * The backend that serves the audio_output addon in this process, chosen on first use: "pipewire"
   * when a PipeWire daemon is reachable, else "model". The other calls drive only the model, which
   * VANTREL_AUDIO_BACKEND=model keeps in use.
   */
  backend(): 'pipewire' | 'model';
  listenerCount(): number;
  /** Returns once every notification delivered so far has run on its queue. */
  settle(): void;
};

export const coreFoundation: {
  /** Objects created and not yet released to their end. */
  liveObjects(): number;
};

export const dispatch: {
  /** Queues created and not yet released to their end. */
  liveQueues(): number;
  /**
   * Waits until no queue has work running or waiting, so that every released queue has ended;
   * false if some still had after 10 s. Blocks the host thread.
   */
  waitIdle(): boolean;
};

export type RemoteCommand =
  | 'play' | 'pause' | 'togglePlayPause' | 'previousTrack' | 'nextTrack' | 'changePlaybackPosition';

/** One value of the Now Playing information, with the kind it was stored as. */
export type InfoValue =
  | { type: 'string'; value: string }
  | { type: 'double' | 'integer' | 'unsigned'; value: number }
  | { type: 'bool'; value: boolean }
  | {
      type: 'artwork';
      value: { bounds: { width: number; height: number }; image: { width: number; height: number } | null };
    };

export const mediaPlayer: {
  /** The Now Playing information by key (MPMediaItemPropertyTitle, ...), or null when there is none. */
  info(): Record<string, InfoValue> | null;
  /** 0 unknown, 1 playing, 2 paused, 3 stopped, 4 interrupted. */
  playbackState(): number;
  commands(): Record<RemoteCommand, { enabled: boolean; targets: number }>;
  /**
   * Sends a command as the system does, from the framework's own thread, and returns the handlers'
   * status (0 success, 200 failed, ...), or null when the command is disabled or has no handler.
   * A position (any number, NaN too) makes it a change-position event.
   */
  send(command: RemoteCommand, position?: number): number | null;
  /** Image files read so far, successfully or not. */
  imageLoads(): number;
  /** The thread of the latest MediaPlayer state change. */
  lastChangeThread(): 'none' | 'first' | 'main-queue' | 'other';
  /** MediaPlayer state changes made off the main thread. */
  changesOffMain(): number;
};

export type ScalerStep = 'start' | 'process';

/** The video frame processor and its pixel buffers. */
export const videoToolbox: {
  /** Supported, every factor accepted, no failures, no holds; waiting calls go on. */
  reset(): void;
  setSupported(supported: boolean): void;
  /** The configuration refuses the factor at every size (refuse false accepts it again). */
  refuseScale(factor: number, refuse?: boolean): void;
  /** Pixel buffer creation fails after that many more successes; a negative count lifts it. */
  failBuffers(successes: number): void;
  /** Session start or frame processing fails from now on (fail false lifts it). */
  fail(step: ScalerStep, fail?: boolean): void;
  /** Calls of the step wait inside the framework until the hold is lifted with hold(step, false). */
  hold(step: ScalerStep, hold?: boolean): void;
  /** Calls of the step waiting at the hold now. */
  waiting(step: ScalerStep): number;
  /** Presentation time of the last frame that reached processing, or null since the last reset. */
  lastFrameTime(): { value: number; timescale: number } | null;
  framesSeen(): number;
  /** Pixel buffers alive now. */
  liveBuffers(): number;
};

export interface SurfaceContents {
  width: number;
  height: number;
  /** width x height bytes, without row padding. */
  luma: Uint8Array;
  /** ceil(height/2) rows of ceil(width/2) Cb,Cr pairs, without row padding. */
  chroma: Uint8Array;
  /** The colour attachments, as the framework's constant strings ('' when absent). */
  matrix: string;
  primaries: string;
  transfer: string;
}

/** Surfaces, named by the 8-byte references the video scaler lends. */
export const ioSurface: {
  /** Throws 'no such surface' for a reference that names no live surface. */
  read(handle: Uint8Array): SurfaceContents;
  isLive(handle: Uint8Array): boolean;
  liveCount(): number;
};

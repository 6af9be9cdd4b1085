/** What the host publishes about the track it is playing. Times are seconds. */
export interface Snapshot {
  /** Not empty; at most 4096 UTF-8 bytes, as every string here. */
  title: string;
  /** May be empty. */
  artist: string;
  /** Absent or empty: no album. */
  album?: string;
  /** An image file shown as the artwork; read once per distinct path. */
  artworkPath?: string;
  /** 0 to 604800; 0 means unknown, which also disables seeking. */
  duration: number;
  /** 0 to 604800; published clamped to the duration. */
  position: number;
  playing: boolean;
  canPrevious: boolean;
  canNext: boolean;
  canPlay: boolean;
  canPause: boolean;
  canSeek: boolean;
}

/** A remote command from the system's media controls. */
export type Command =
  | { type: 'play' | 'pause' | 'toggle-playback' | 'previous' | 'next' }
  | { type: 'seek'; /** seconds, 0 to 604800 */ position: number };

export interface NowPlayingBridge {
  /**
   * Publishes the snapshot and enables the matching media controls; returns once it is published.
   * After dispose() it only checks the snapshot.
   * @throws TypeError when the argument is not one snapshot object or breaks a rule.
   */
  update(snapshot: Snapshot): void;
  /** Removes the published track and the command handlers; the next update() brings both back. */
  clear(): void;
  /** Clears for good and closes the callback. Idempotent; also done when the bridge is collected. */
  dispose(): void;
}

/**
 * Makes a bridge whose remote commands reach `callback` on this thread (at most 64 waiting; more
 * are dropped). Nothing is published until the first update(). The bridge does not keep the
 * process alive.
 * @throws TypeError when `callback` is not exactly one function.
 */
export function create(callback: (command: Command) => void): NowPlayingBridge;

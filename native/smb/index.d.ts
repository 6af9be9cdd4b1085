/// <reference types="node" />
// Types of the vantrel_smb addon: SMB sessions, share and folder listing, ranged file reads.

/** What `connect` signs in with. Fields other than these are ignored. */
export interface ConnectOptions {
  /** Host name, IPv4 address or bracketed IPv6 address, optionally ":port" (445 by default). 1 to 1024 bytes. */
  address: string;
  /** Account to sign in as; empty for a guest sign-in. */
  username: string;
  password: string;
  /** The account's domain; absent means "". */
  domain?: string;
  /** The client's time-out in milliseconds; absent means 10000, otherwise clamped to 1000..120000. */
  timeoutMs?: number;
}

/** One share of a server, as `listShares` reports it. */
export interface SmbShare {
  name: string;
  /** True for an ordinary disk share; false for printers, IPC$ and administrative shares. */
  disk: boolean;
  comment: string;
}

/** One folder entry (`listDirectory`) or one item (`stat`). */
export interface SmbEntry {
  name: string;
  folder: boolean;
  /** End-of-file size in bytes. */
  size: number;
  /** Last write, whole milliseconds since 1970-01-01 UTC; 0 for earlier or unset times. */
  modifiedMs: number;
  /** A reparse point: symbolic link, junction and the like. */
  link: boolean;
  hidden: boolean;
}

/** The kind that starts every rejection message, before the first "|". */
export type SmbErrorKind =
  | 'invalid'
  | 'closed'
  | 'auth'
  | 'guest-refused'
  | 'encryption'
  | 'signing'
  | 'access'
  | 'not-found'
  | 'not-a-directory'
  | 'unreachable'
  | 'other';

/**
 * How every asynchronous call rejects: `message` is the kind, "|", and a detail for people
 * (e.g. "invalid|bad range"); `code` is always "GenericFailure".
 * Wrong argument types throw synchronously instead, with the Node-API status name as `code`
 * ("InvalidArg", "StringExpected", "NumberExpected", "ObjectExpected", ...).
 */
export interface SmbError extends Error {
  code: 'GenericFailure';
}

/** A signed-in connection to one server. Created only by `connect`; `new` throws. */
export declare class SmbSession {
  private constructor();
  /**
   * Waits for queued operations, then disconnects the cached shares and logs the session off;
   * readers opened from it then reject their reads with "unreachable". Idempotent; never rejects.
   */
  close(): Promise<void>;
  /** Entries of one folder ("." and ".." left out), in the server's order. */
  listDirectory(share: string, path: string): Promise<SmbEntry[]>;
  listShares(): Promise<SmbShare[]>;
  /** Opens a file for ranged reads. */
  openReader(share: string, path: string): Promise<SmbReader>;
  stat(share: string, path: string): Promise<SmbEntry>;
}

/** One open remote file. Created only by `SmbSession.openReader`; `new` throws. */
export declare class SmbReader {
  private constructor();
  /** Closes the handle once running reads finish; later reads reject with "closed|reader closed". */
  close(): Promise<void>;
  /**
   * Up to `length` bytes (at most 16 MiB) from `offset`, clipped to the size known at open;
   * an empty Buffer at or past the end.
   */
  readAt(offset: number, length: number): Promise<Buffer>;
  /** End-of-file size at open. */
  readonly size: number;
  /** Last write at open, milliseconds since 1970-01-01 UTC. */
  readonly modifiedMs: number;
}

/** Signs in to a server. */
export declare function connect(options: ConnectOptions): Promise<SmbSession>;
/** The addon's version, "0.1.0". */
export declare function version(): string;
/**
 * Test hook: rejects with "other|the SMB client stopped unexpectedly" when the environment
 * variable VANTREL_SMB_PANIC_TEST is exactly "1" at the time of the call, else resolves.
 */
export declare function panicForTest(): Promise<void>;

/** An output device as CoreAudio reports it at the time of the call. */
export interface OutputDevice {
  /** CoreAudio object id. */
  id: number;
  /** Unique id; empty when it cannot be read. */
  uid: string;
  /** Empty when it cannot be read. */
  name: string;
  transport: 'airplay' | 'bluetooth' | 'built-in' | 'aggregate' | 'usb' | 'virtual' | 'other';
  /** Only for built-in devices whose data source can be read. */
  dataSource?: 'headphones' | 'speaker' | 'other';
  /** Nominal sample rate in hertz; 0 when it cannot be read. */
  rate: number;
  /** Selectable nominal rates in hertz, ascending. */
  rates: number[];
}

/** The default output device, or null when there is none. */
export function current(): OutputDevice | null;

/** The output device with exactly this UID, or null. Never throws. */
export function device(uid: string): OutputDevice | null;

/**
 * Asks CoreAudio to switch the device to `hz` (8000 to 768000) and returns the rate the device
 * reports right after the request, which may still be the old one.
 * @throws TypeError for bad arguments; Error when there is no such output device or CoreAudio
 * refuses the rate.
 */
export function setRate(id: number, hz: number): number;

/**
 * Calls `callback` without arguments whenever the default output device, the device list, or a
 * device's nominal rate or data source changes, until the returned function is called or the
 * environment ends. The watch does not keep the process alive.
 * @throws TypeError when `callback` is not a function.
 */
export function watch(callback: () => void): () => void;

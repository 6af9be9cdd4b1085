// A TypeScript host: every export of the four packages, values and types, used the way an app
// would. Only type-checked (tsc --strict --noEmit), with module commonjs and with nodenext.
import {
  connect, version, panicForTest, SmbSession, SmbReader,
  type ConnectOptions, type SmbShare, type SmbEntry, type SmbErrorKind, type SmbError,
} from 'vantrel_smb';
import { current, device, setRate, watch, type OutputDevice } from 'audio_output';
import { create, type Snapshot, type Command, type NowPlayingBridge } from 'now_playing';
import {
  status, start, process as upscale, release, stop,
  type ScalerStatus, type StartResult, type ProcessResult, type PixelFormat,
} from 'video_scaler';
import { view, type SurfaceView, type SurfacePlane } from 'video_scaler/surface';

export async function firstBytes(options: ConnectOptions, share: string, path: string): Promise<Uint8Array> {
  const session: SmbSession = await connect(options);
  try {
    const shares: SmbShare[] = await session.listShares();
    const entries: SmbEntry[] = await session.listDirectory(shares[0].name, '');
    const item: SmbEntry = await session.stat(share, path);
    const reader: SmbReader = await session.openReader(share, path);
    const bytes: Buffer = await reader.readAt(0, Math.min(item.size, reader.size, entries.length));
    await reader.close();
    return bytes;
  } catch (e) {
    const err = e as SmbError;
    const kind = err.message.split('|')[0] as SmbErrorKind;
    throw new Error(`${kind}: ${err.code}`);
  } finally {
    await session.close();
    await panicForTest();
  }
}

export function smbVersion(): string {
  return version();
}

export function followOutput(onRate: (hz: number) => void): () => void {
  const now: OutputDevice | null = current();
  const same: OutputDevice | null = now ? device(now.uid) : null;
  if (same && same.rates.includes(96000)) onRate(setRate(same.id, 96000));
  return watch(() => onRate(current()?.rate ?? 0));
}

export function publish(track: Snapshot, onCommand: (command: Command) => void): NowPlayingBridge {
  const bridge: NowPlayingBridge = create(onCommand);
  bridge.update(track);
  return bridge;
}

export async function upscaleOne(planes: Uint8Array, width: number, height: number): Promise<number> {
  const state: ScalerStatus = status();
  if (!state.available) return 0;
  const started: StartResult = await start(width, height, [2, 1.5]);
  const format: PixelFormat = 'I420';
  const out: ProcessResult | null = await upscale(planes, width, height, format, '709');
  const seen: SurfaceView | null = out ? view(out.ioSurface) : null;
  const luma: SurfacePlane | undefined = seen?.planes[0];
  const firstByte: number = luma ? luma.data[0] : 0;
  if (out) release(out.slot, out.session);
  stop();
  const surface: Buffer | undefined = out?.ioSurface;
  return surface && seen ? started.outputWidth + firstByte * 0 : 0;
}

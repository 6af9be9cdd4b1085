// An ESM host: named imports of every export of the four installed packages, and one call on each.
import { connect, version, panicForTest, SmbSession, SmbReader } from 'vantrel_smb';
import { current, device, setRate, watch } from 'audio_output';
import { create } from 'now_playing';
import { status, start, process as upscale, release, stop } from 'video_scaler';
import * as smb from 'vantrel_smb';
import * as audioOutput from 'audio_output';
import * as nowPlaying from 'now_playing';
import * as videoScaler from 'video_scaler';
import { view } from 'video_scaler/surface';
import * as videoScalerSurface from 'video_scaler/surface';
import smbDefault from 'vantrel_smb';
import exercise from './exercise.cjs';

const report = await exercise({
  smb: { connect, version, panicForTest, SmbSession, SmbReader },
  audioOutput: { current, device, setRate, watch },
  nowPlaying: { create },
  videoScaler: { status, start, process: upscale, release, stop },
  videoScalerSurface: { view },
});
const namespaces = { smb, audioOutput, nowPlaying, videoScaler, videoScalerSurface };
report.keys = Object.fromEntries(Object.entries(namespaces)
  .map(([k, ns]) => [k, Object.keys(ns).filter((name) => name !== 'default').sort()]));
// The default export is the CommonJS exports object, as `import x from` a CommonJS package gives
report.defaultIsExports = smbDefault.connect === connect && smb.default === smbDefault;
console.log(JSON.stringify(report));

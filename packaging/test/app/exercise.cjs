'use strict';
// One real call on each addon, made the same way by the CommonJS and the ESM consumer, which hand
// in the exports as they imported them. Resolves with what the test checks, as plain data.
const fs = require('node:fs');

// The shared libraries mapped into this process, by file name: which paths each came from.
function mappedLibraries() {
  const byName = {};
  for (const line of fs.readFileSync('/proc/self/maps', 'utf8').split('\n')) {
    const file = line.split(/\s+/)[5];
    if (!file || !/\.(so|node)$/.test(file)) continue;
    const name = file.slice(file.lastIndexOf('/') + 1);
    byName[name] = [...new Set([...(byName[name] || []), file])];
  }
  return byName;
}

async function useSmb(smb) {
  const { SMB_ADDRESS: address, SMB_USER: username, SMB_PASSWORD: password } = process.env;
  const session = await smb.connect({ address, username, password });
  try {
    const shares = await session.listShares();
    const reader = await session.openReader('media', 'nested/a/b/deep.txt');
    const text = (await reader.readAt(0, 64)).toString();
    await reader.close();
    return {
      shares: shares.map((s) => s.name).sort(),
      text,
      classes: session instanceof smb.SmbSession && reader instanceof smb.SmbReader,
      version: smb.version(),
    };
  } finally {
    await session.close();
  }
}

function useNowPlaying(nowPlaying) {
  const bridge = nowPlaying.create(() => {});
  bridge.update({
    title: 'Consumer Song', artist: 'The Packages', duration: 180, position: 12, playing: true,
    canPrevious: false, canNext: true, canPlay: true, canPause: true, canSeek: true,
  });
  bridge.dispose();
  return 'published';
}

async function useVideoScaler(scaler, surface) {
  const width = 128;
  const height = 96;
  const started = await scaler.start(width, height, [2]);
  try {
    // A grey I420 frame: luma, then quarter-size Cb and Cr
    const planes = new Uint8Array(width * height * 3 / 2).fill(128);
    const out = await scaler.process(planes, width, height, 'I420');
    const seen = surface.view(out.ioSurface);
    const luma = seen.planes[0].data;
    const viewed = { width: seen.width, height: seen.height, grey: luma[luma.length >> 1] };
    scaler.release(out.slot, out.session);
    return { width: started.outputWidth, height: started.outputHeight, ioSurface: out.ioSurface.length, viewed,
      detached: luma.byteLength === 0 };
  } finally {
    scaler.stop();
  }
}

module.exports = async function exercise({ smb, audioOutput, nowPlaying, videoScaler, videoScalerSurface }) {
  const device = audioOutput.current();
  return {
    smb: await useSmb(smb),
    audioOutput: device === null ? null : { uid: device.uid, rate: device.rate },
    nowPlaying: useNowPlaying(nowPlaying),
    videoScaler: await useVideoScaler(videoScaler, videoScalerSurface),
    libraries: mappedLibraries(),
  };
};

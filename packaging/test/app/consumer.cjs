'use strict';
// A CommonJS host: requires the four installed packages (and video_scaler/surface) and prints what one call on each gave.
const exercise = require('./exercise.cjs');

const modules = {
  smb: require('vantrel_smb'),
  audioOutput: require('audio_output'),
  nowPlaying: require('now_playing'),
  videoScaler: require('video_scaler'),
  videoScalerSurface: require('video_scaler/surface'),
};

exercise(modules).then((report) => {
  report.keys = Object.fromEntries(Object.entries(modules).map(([k, m]) => [k, Object.keys(m).sort()]));
  report.spread = Object.keys({ ...modules.audioOutput }).length;
  console.log(JSON.stringify(report));
});

'use strict';
// video_scaler/surface: zero-copy views of the surfaces that process() lends, from the package's
// second binary (see packaging/load-addon.js).
module.exports = require('../../packaging/load-addon.js')(__dirname, 'video_scaler_surface');

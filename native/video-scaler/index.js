'use strict';
// Loads the built addon: from VANTREL_ADDON_DIR when set, else from the default build folder.
const path = require('node:path');

const dir = process.env.VANTREL_ADDON_DIR || path.join(__dirname, '..', '..', 'build', 'addons');
module.exports = require(path.join(dir, 'video_scaler.node'));

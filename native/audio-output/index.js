'use strict';
// The addon's exports, from the package's prebuilt binary or, in the repository, from the build
// folder that VANTREL_ADDON_DIR names (see packaging/load-addon.js).
module.exports = require('../../packaging/load-addon.js')(__dirname);

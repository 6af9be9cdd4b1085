'use strict';
// Loads the test-only control addon from the build's addon folder.
const path = require('node:path');

const dir = process.env.VANTREL_ADDON_DIR || path.join(__dirname, '..', '..', 'build', 'addons');
module.exports = require(path.join(dir, 'platform_control.node'));

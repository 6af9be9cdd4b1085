'use strict';
// Loads the test-only control addon from the build's addon folder (a relative VANTREL_ADDON_DIR is
// taken from the working folder).
const path = require('node:path');

const dir = process.env.VANTREL_ADDON_DIR || path.join(__dirname, '..', '..', 'build', 'addons');
module.exports = require(path.resolve(dir, 'platform_control.node'));

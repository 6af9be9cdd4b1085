'use strict';
// The 1 GiB patterned file the streaming benchmarks read.
const fs = require('node:fs');

const GiB = 1024 * 1024 * 1024;

// readBack leaves the file in the page cache, so the first stream measured does not pay the disk.
function writeBigFile(file, { readBack = false } = {}) {
  const block = Buffer.allocUnsafe(64 * 1024 * 1024);
  for (let i = 0; i < block.length; i++) block[i] = (i * 131 + 7) & 0xff;
  const fd = fs.openSync(file, 'w');
  try {
    for (let off = 0; off < GiB; off += block.length) fs.writeSync(fd, block, 0, block.length, off);
  } finally {
    fs.closeSync(fd);
  }
  if (!readBack) return;
  const rd = fs.openSync(file, 'r');
  try {
    while (fs.readSync(rd, block) > 0);
  } finally {
    fs.closeSync(rd);
  }
}

module.exports = { GiB, writeBigFile };

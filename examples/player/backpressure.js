'use strict';
// Writes that wait for a slow reader without outliving it.

// Writes `data` to `stream`; resolves true once it takes more, false when it has closed (then
// or before: a reader that left before the wait began must not leave it waiting for good).
function write(stream, data) {
  if (stream.destroyed || stream.closed) return Promise.resolve(false);
  if (stream.write(data)) return Promise.resolve(true);
  return new Promise((resolve) => {
    const done = (ok) => {
      stream.off('drain', onDrain);
      stream.off('close', onClose);
      resolve(ok);
    };
    const onDrain = () => done(true);
    const onClose = () => done(false);
    stream.on('drain', onDrain);
    stream.on('close', onClose);
    if (stream.destroyed || stream.closed) done(false);
  });
}

module.exports = { write };

'use strict';
// The track's bytes for the <audio> element: HTTP range requests answered with readAt on one
// open SmbReader, which is closed when the track changes or ends.

const { write } = require('./backpressure');

const READ = 256 * 1024;

// The range a Range header asks of a file of `size` bytes: undefined for none (the whole file),
// null for one that cannot be served (several ranges, or none inside the file).
function byteRange(header, size) {
  if (!header) return undefined;
  const m = /^bytes=(\d*)-(\d*)$/.exec(header);
  if (!m || (m[1] === '' && m[2] === '')) return null;
  let start;
  let end = size - 1;
  if (m[1] === '') {
    start = Math.max(size - Number(m[2]), 0);
  } else {
    start = Number(m[1]);
    if (m[2] !== '') end = Math.min(Number(m[2]), size - 1);
  }
  return start < size && start <= end ? { start, end } : null;
}

class TrackReader {
  constructor(session) {
    this.session = session;
    this.current = null;  // { share, path, reader: Promise<SmbReader> }
  }

  // The reader of this track, opening it (and closing the last track's) if it is not the current.
  reader(share, file) {
    if (this.current && this.current.share === share && this.current.path === file) return this.current.reader;
    const last = this.current;
    const reader = this.session.openReader(share, file);
    this.current = { share, path: file, reader };
    // A failed open is not kept: the next request tries again and gets its own error
    reader.catch(() => { if (this.current?.reader === reader) this.current = null; });
    if (last) last.reader.then((r) => r.close(), () => {});
    return reader;
  }

  async close() {
    const last = this.current;
    this.current = null;
    if (last) await last.reader.then((r) => r.close(), () => {});
  }

  async serve(share, file, req, res) {
    const reader = await this.reader(share, file);
    const size = reader.size;
    const range = byteRange(req.headers.range, size);
    if (range === null) {
      res.writeHead(416, { 'content-range': `bytes */${size}` });
      res.end();
      return;
    }
    const { start, end } = range ?? { start: 0, end: size - 1 };
    res.writeHead(range ? 206 : 200, {
      'content-type': contentType(file), 'accept-ranges': 'bytes', 'content-length': String(end - start + 1),
      'cache-control': 'no-store', ...(range ? { 'content-range': `bytes ${start}-${end}/${size}` } : {}),
    });
    // One read ahead of the socket: the browser's own buffering sets the pace, and a request it
    // drops (a seek) stops the reads
    let offset = start;
    let next = offset <= end ? reader.readAt(offset, Math.min(READ, end + 1 - offset)) : null;
    while (offset <= end && !res.destroyed) {
      const data = await next;
      offset += data.length;
      if (data.length === 0) break;
      next = offset <= end ? reader.readAt(offset, Math.min(READ, end + 1 - offset)) : null;
      if (!await write(res, data)) break;
    }
    if (next) next.catch(() => {});
    res.end();
  }
}

const TYPES = { mp3: 'audio/mpeg', ogg: 'audio/ogg', oga: 'audio/ogg', opus: 'audio/ogg', flac: 'audio/flac',
  wav: 'audio/wav', m4a: 'audio/mp4', aac: 'audio/aac', mp4: 'video/mp4' };

function contentType(file) {
  return TYPES[file.split('.').pop().toLowerCase()] || 'application/octet-stream';
}

module.exports = { TrackReader, contentType, byteRange };

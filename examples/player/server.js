'use strict';
// The player's HTTP side: the page, a small JSON API over the share, the track's bytes by range,
// the song map, a stream of events (media keys, the output device) and a stream of upscaled
// frames. Everything is served on 127.0.0.1 to requests that name this host, so that another
// site open in the browser cannot drive it.
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const { TrackReader } = require('./track-reader');
const { SongMaps } = require('./song-maps');
const { Devices } = require('./devices');
const { streamVideo } = require('./video');

const root = path.join(__dirname, '..', '..');
const smb = require(path.join(root, 'native/smb'));
const nowPlaying = require(path.join(root, 'native/now-playing'));

const PAGE = {
  '/': ['index.html', 'text/html; charset=utf-8'],
  '/player.js': ['player.js', 'text/javascript; charset=utf-8'],
  '/video-canvas.js': ['video-canvas.js', 'text/javascript; charset=utf-8'],
  '/player.css': ['player.css', 'text/css; charset=utf-8'],
  '/favicon.ico': ['favicon.svg', 'image/svg+xml'],
};

class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// An SMB failure's "kind|detail" as an HTTP answer.
function fromSmb(error) {
  const kind = String(error.message).split('|')[0];
  const status = { 'not-found': 404, 'not-a-directory': 400, invalid: 400, access: 403 }[kind] ?? 502;
  return new HttpError(status, error.message.replace('|', ': '));
}

function sendJson(res, value, status = 200) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'content-type': 'application/json', 'cache-control': 'no-store' });
  res.end(body);
}

function readBody(req, limit = 64 * 1024) {
  return new Promise((resolve, reject) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => {
      body += chunk;
      if (body.length > limit) reject(new HttpError(413, 'request too large'));
    });
    req.on('end', () => {
      try {
        resolve(body ? JSON.parse(body) : {});
      } catch {
        reject(new HttpError(400, 'the body is not JSON'));
      }
    });
    req.on('error', reject);
  });
}

// share and path from the query: both strings; the addon itself refuses a path that climbs out.
function location(url) {
  const share = url.searchParams.get('share');
  const file = url.searchParams.get('path') ?? '';
  if (!share) throw new HttpError(400, 'share is missing');
  return { share, path: file };
}

async function createServer(options) {
  const session = await smb.connect({ address: options.smb, username: options.user, password: options.password });
  const events = new Set();
  const broadcast = (type, data) => {
    const line = `event: ${type}\ndata: ${JSON.stringify(data)}\n\n`;
    for (const res of events) res.write(line);
  };

  const track = new TrackReader(session);
  const songMaps = new SongMaps(track, options.work);
  const devices = new Devices((device) => broadcast('device', device));
  const bridge = nowPlaying.create((command) => broadcast('command', command));
  let video = null;

  async function publish(body) {
    const playing = body.playing === true;
    const duration = Number(body.duration) || 0;
    const position = Math.min(Math.max(Number(body.position) || 0, 0), duration || 0);
    // A track without artwork leaves the key out: the addon refuses it unset
    const artworkPath = await songMaps.artwork(body.share, body.path).catch(() => undefined);
    bridge.update({
      title: String(body.title || path.posix.basename(String(body.path || ''))), artist: String(body.artist || ''),
      album: String(body.album || ''), ...(artworkPath ? { artworkPath } : {}), duration, position, playing,
      canPrevious: false, canNext: false, canPlay: true, canPause: true, canSeek: duration > 0,
    });
  }

  const routes = {
    'GET /api/config': async () => ({ share: options.share, credits: options.credits }),
    'GET /api/shares': async () => (await session.listShares()).filter((s) => s.disk).map((s) => s.name),
    'GET /api/list': async (url) => {
      const { share, path: folder } = location(url);
      const entries = await session.listDirectory(share, folder);
      return entries.filter((e) => !e.hidden && !e.name.startsWith('.'))
        .sort((a, b) => (b.folder - a.folder) || a.name.localeCompare(b.name))
        .map(({ name, folder: isFolder, size }) => ({ name, folder: isFolder, size }));
    },
    'GET /api/stat': async (url) => {
      const { share, path: file } = location(url);
      return session.stat(share, file);
    },
    'GET /api/song-map': async (url) => {
      const { share, path: file } = location(url);
      return songMaps.get(share, file);
    },
    'GET /api/device': async () => devices.describe(),
    'POST /api/playback': async (url, req) => {
      const body = await readBody(req);
      await publish(body);
      if (body.playing && body.share && body.path) {
        devices.follow(await songMaps.rate(body.share, body.path));
        broadcast('device', devices.describe());
      }
      return { published: true };
    },
    'POST /api/track/close': async () => {
      await track.close();
      bridge.clear();
      return { closed: true };
    },
  };

  async function handle(req, res) {
    const url = new URL(req.url, 'http://127.0.0.1');
    const page = req.method === 'GET' && PAGE[url.pathname];
    if (page) {
      const body = fs.readFileSync(path.join(__dirname, 'page', page[0]));
      res.writeHead(200, { 'content-type': page[1], 'cache-control': 'no-store' });
      res.end(body);
      return;
    }
    if (req.method === 'GET' && url.pathname === '/api/events') {
      res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-store' });
      res.write(`event: device\ndata: ${JSON.stringify(devices.describe())}\n\n`);
      events.add(res);
      res.on('close', () => events.delete(res));
      return;
    }
    if (req.method === 'GET' && url.pathname === '/api/audio') {
      const { share, path: file } = location(url);
      await track.serve(share, file, req, res);
      return;
    }
    if (req.method === 'GET' && url.pathname === '/api/video') {
      const { share, path: file } = location(url);
      // One video at a time: the scaler is one per process
      const last = video;
      if (last) {
        last.stop();
        await last.done.catch(() => {});
      }
      const stream = streamVideo(session, share, file, res);
      video = stream;
      await stream.done.finally(() => { if (video === stream) video = null; });
      return;
    }
    const route = routes[`${req.method} ${url.pathname}`];
    if (!route) throw new HttpError(404, `no such page: ${url.pathname}`);
    sendJson(res, await route(url, req));
  }

  let address = null;
  const server = http.createServer((req, res) => {
    // Only requests made to this host by name: a page elsewhere that rebinds a name of its own
    // to 127.0.0.1 is refused
    if (req.headers.host !== address) {
      res.writeHead(421, { 'content-type': 'text/plain' });
      res.end('misdirected request\n');
      return;
    }
    handle(req, res).catch((error) => {
      const failure = error instanceof HttpError ? error : (/\|/.test(error.message) ? fromSmb(error) : error);
      if (res.headersSent) {
        res.destroy();
        return;
      }
      sendJson(res, { error: failure.message }, failure.status ?? 500);
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(options.port, '127.0.0.1', resolve);
  });
  address = `127.0.0.1:${server.address().port}`;

  return {
    url: `http://${address}/`,
    async close() {
      for (const res of events) res.end();
      if (video) {
        video.stop();
        await video.done.catch(() => {});
      }
      await new Promise((resolve) => {
        server.close(resolve);
        server.closeAllConnections();
      });
      await songMaps.close();
      devices.stop();
      bridge.dispose();
      await track.close();
      await session.close();
    },
  };
}

module.exports = { createServer, HttpError };

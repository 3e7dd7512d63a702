// A fake of the music services the song-information pages ask (the ZMI
// service, iTunes, Deezer) for the page suites: one HTTPS loopback server per
// service, certificates from a throw-away authority.
//
//   const music = await startMusicFake();
//   music.on('itunes', '/search', { body: { results: [...] } });
//   music.on('zmi', '/api/v1/album', (req) => ({ status: 429, body: {} }));
//   startStudio({ env: music.env() });
//
// on(service, path, reply): the answer for requests to that path (the query
// aside). `reply` is { status = 200, body, type = 'application/json' } or a
// function of the request giving one, possibly through a promise (to hold an
// answer back); a text or Buffer body is sent as it is, anything else as
// JSON. Unset paths answer 404.
// url[service]: each fake's origin. env(): the program's environment to ask
// these fakes and trust the authority. requests: every request, in order, as
// { service, path, query (URLSearchParams), agent }.
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { makeAuthority } from './service_fake.mjs';

const ENV_NAMES = { zmi: 'VORELL_ZMI_URL', itunes: 'VORELL_ITUNES_URL', deezer: 'VORELL_DEEZER_URL' };

export async function startMusicFake() {
  const dir = mkdtempSync(join(tmpdir(), 'vade-music-'));
  const authority = makeAuthority(dir);
  const requests = [];
  const replies = new Map();
  const servers = [];
  const url = {};
  for (const service of Object.keys(ENV_NAMES)) {
    const server = createServer({ cert: authority.cert, key: authority.key }, async (req, res) => {
      const where = new URL(req.url, 'https://fake');
      const request = { service, path: where.pathname, query: where.searchParams, agent: req.headers['user-agent'] };
      requests.push(request);
      const set = replies.get(service + ' ' + where.pathname);
      let reply = { status: 404, body: { error: 'not set' } };
      try {
        if (set) reply = await (typeof set === 'function' ? set(request) : set);
      } catch (e) {
        reply = { status: 500, body: { error: String(e) } };
      }
      if (res.destroyed) return;
      const raw = typeof reply.body === 'string' || Buffer.isBuffer(reply.body);
      const body = raw ? reply.body : JSON.stringify(reply.body ?? null);
      res.writeHead(reply.status ?? 200, { 'Content-Type': reply.type ?? 'application/json' });
      res.end(body);
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    url[service] = `https://127.0.0.1:${server.address().port}`;
    servers.push(server);
  }
  return {
    url,
    requests,
    on(service, path, reply) {
      replies.set(service + ' ' + path, reply);
    },
    env() {
      const env = { CURL_CA_BUNDLE: authority.ca };
      for (const [service, name] of Object.entries(ENV_NAMES)) env[name] = url[service];
      return env;
    },
    async stop() {
      for (const server of servers) {
        server.closeAllConnections?.();
        await new Promise((resolve) => server.close(resolve));
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The track searches of fix info on all three fakes. `pick(request)` gives
// the tracks a service finds (or a promise of them, to hold an answer back)
// as { title, artist, album, year, duration (seconds), cover }; the request
// carries `text`, the lower-cased words searched for (iTunes and Deezer send
// one text, the ZMI service artist and title apart).
export function answerTracks(music, pick) {
  const found = async (request, text) => (await pick({ ...request, text: text.toLowerCase() })) || [];
  music.on('itunes', '/search', async (req) => ({
    body: {
      results: (await found(req, req.query.get('term') || '')).map((t) => ({
        trackName: t.title, artistName: t.artist, collectionName: t.album ?? '',
        releaseDate: t.year ? `${t.year}-03-01T08:00:00Z` : undefined,
        trackTimeMillis: t.duration ? Math.round(t.duration * 1000) : undefined,
        artworkUrl100: t.cover ?? '',
      })),
    },
  }));
  music.on('zmi', '/api/v1/track', async (req) => ({
    body: {
      results: (await found(req, `${req.query.get('artist') || ''} ${req.query.get('title') || ''}`)).map((t) => ({
        title: t.title, artist: t.artist, album: t.album ?? '', year: t.year ?? '',
        duration: t.duration, cover: t.cover ?? '',
      })),
    },
  }));
  music.on('deezer', '/search', async (req) => ({
    body: {
      data: (await found(req, req.query.get('q') || '')).map((t) => ({
        title: t.title, duration: t.duration, artist: { name: t.artist },
        album: { title: t.album ?? '', cover_xl: t.cover ?? '' },
      })),
    },
  }));
}

// A fake of the maker's web service for the page suites: HTTPS on loopback
// with a certificate from a throw-away authority that openssl makes at
// start. Start the program with env() so it asks this fake and trusts the
// authority. `answer(path, body)` gives the reply object for each POST;
// `requests` keeps what was sent, in order.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

function openssl(args) {
  const run = spawnSync('openssl', args, { encoding: 'utf8' });
  assert.equal(run.status, 0, `openssl ${args.join(' ')}: ${run.stderr}`);
}

// A throw-away authority in `dir` and a loopback server certificate it
// signed: { ca (path of its PEM, for CURL_CA_BUNDLE), cert, key }.
export function makeAuthority(dir) {
  const f = (name) => join(dir, name);
  // P-256: an RSA key takes openssl ten times as long to make.
  const newkey = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1'];
  writeFileSync(f('san.ext'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\n');
  openssl(['req', '-x509', ...newkey, '-nodes', '-days', '2', '-subj', '/CN=Vade Test Authority',
    '-keyout', f('ca.key'), '-out', f('ca.pem')]);
  openssl(['req', ...newkey, '-nodes', '-subj', '/CN=127.0.0.1', '-keyout', f('server.key'),
    '-out', f('server.csr')]);
  openssl(['x509', '-req', '-in', f('server.csr'), '-CA', f('ca.pem'), '-CAkey', f('ca.key'), '-CAcreateserial',
    '-days', '2', '-extfile', f('san.ext'), '-out', f('server.pem')]);
  return { ca: f('ca.pem'), cert: readFileSync(f('server.pem')), key: readFileSync(f('server.key')) };
}

export async function startServiceFake(answer) {
  const dir = mkdtempSync(join(tmpdir(), 'vade-service-'));
  const authority = makeAuthority(dir);
  const requests = [];
  const server = createServer({ cert: authority.cert, key: authority.key }, (req, res) => {
    let text = '';
    req.setEncoding('utf8');
    req.on('data', (d) => { text += d; });
    req.on('end', () => {
      let body = null;
      try {
        body = JSON.parse(text);
      } catch (e) {
        // Kept as null: the test sees what came.
      }
      requests.push({ path: req.url, text, body, type: req.headers['content-type'], agent: req.headers['user-agent'] });
      const reply = answer(req.url, body);
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(reply));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `https://127.0.0.1:${server.address().port}`;
  return {
    url,
    requests,
    env: () => ({ VORELL_SERVICE_URL: url, CURL_CA_BUNDLE: authority.ca }),
    async stop() {
      await new Promise((resolve) => server.close(resolve));
      server.closeAllConnections?.();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

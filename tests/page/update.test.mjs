// The update bar against the real program: a signed feed and a package
// served over HTTPS with a test authority, found by the page's own check
// after start, installed by a click while the button counts the download,
// then the stub installer runs and the program ends by itself.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expectVisibleText, startStudio, until } from './harness.mjs';
import { makeAuthority } from './service_fake.mjs';

const ARTIFACTS = process.env.VORELL_PAGE_ARTIFACTS;
const PACKAGE = Buffer.alloc(600_000, 'VORELL');
const INSTALLING = 'Installing… VORELL Vade will reopen by itself in a moment.';

let dir;
let server;
let studio;
let page;
let exited;

function run(command, args) {
  const r = spawnSync(command, args, { encoding: 'utf8' });
  assert.equal(r.status, 0, `${command} ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

async function shot(name) {
  if (!ARTIFACTS) return;
  mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: join(ARTIFACTS, `update-${name}.png`) });
}

// The feed signed with a key made for this run; the package trickles out
// in 20 pieces, so the download takes a few seconds.
function serve(authority, published) {
  const httpsServer = createServer({ cert: authority.cert, key: authority.key }, (req, res) => {
    const path = req.url.split('?')[0];
    if (path === '/vorell/dj/latest.json') return res.end(published.feed);
    if (path === '/vorell/dj/latest.json.sig') return res.end(published.signature);
    if (path !== '/vorell/dj/VORELL-Vade-1.2.deb') {
      res.writeHead(404);
      return res.end();
    }
    res.writeHead(200, { 'Content-Length': PACKAGE.length });
    const piece = PACKAGE.length / 20;
    let at = 0;
    const timer = setInterval(() => {
      res.write(PACKAGE.subarray(at, at + piece));
      at += piece;
      if (at >= PACKAGE.length) {
        clearInterval(timer);
        res.end();
      }
    }, 200);
    res.on('close', () => clearInterval(timer));
  });
  return new Promise((resolve) => httpsServer.listen(0, '127.0.0.1', () => resolve(httpsServer)));
}

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'vade-update-'));
  const authority = makeAuthority(dir);
  const key = join(dir, 'signing.pem');
  run('openssl', ['genpkey', '-algorithm', 'ed25519', '-out', key]);
  const der = spawnSync('openssl', ['pkey', '-in', key, '-pubout', '-outform', 'DER']).stdout;
  const publicKey = der.subarray(der.length - 32).toString('base64');

  const published = { feed: '', signature: '' };
  server = await serve(authority, published);
  const base = `https://127.0.0.1:${server.address().port}`;
  const feed = JSON.stringify({
    version: 'v1.2',
    notes: 'Smoother crossfades and a faster library.',
    linux: {
      url: `${base}/vorell/dj/VORELL-Vade-1.2.deb`,
      sha256: createHash('sha256').update(PACKAGE).digest('hex'),
      size: PACKAGE.length,
    },
  });
  writeFileSync(join(dir, 'feed.json'), feed);
  published.feed = feed;
  published.signature = spawnSync('openssl', ['pkeyutl', '-sign', '-rawin', '-inkey', key, '-in', join(dir, 'feed.json')])
    .stdout.toString('base64');

  const installer = join(dir, 'installer.sh');
  // Like the helper, the stand-in accepts its arguments on the descriptor it is handed.
  writeFileSync(installer,
    `#!/bin/sh\nprintf '%s\\n' "$@" > '${dir}/args.part'\nmv '${dir}/args.part' '${dir}/args'\nprintf 'accepted\\n' >&3\n`);
  chmodSync(installer, 0o755);
  studio = await startStudio({
    env: {
      VORELL_UPDATE_URL: base,
      CURL_CA_BUNDLE: authority.ca,
      VORELL_TEST_UPDATE_KEY: publicKey,
      VORELL_TEST_INSTALLER: installer,
    },
  });
  page = studio.page;
  exited = new Promise((resolve) => studio.child.on('exit', (code, signal) => resolve({ code, signal })));
});

after(async () => {
  await studio?.close();
  server?.close();
  server?.closeAllConnections?.();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('the page finds the update, counts the download and the program hands over to the installer',
  { timeout: 120_000 }, async () => {
    // The page checks by itself a few seconds after it opens.
    await page.locator('#updateBar').waitFor({ state: 'visible', timeout: 30_000 });
    await expectVisibleText(page.locator('#updateTitle'), 'VORELL Vade v1.2 is ready');
    await expectVisibleText(page.locator('#updateNotes'), 'Smoother crossfades and a faster library.');
    await shot('offered');

    await page.click('#btnUpdate');
    await until(() => page.textContent('#btnUpdate'), (t) => /^Downloading [1-9]\d?%$/.test(t),
      'the button counting the download', 30_000);
    await shot('downloading');
    await until(() => page.textContent('#updateNotes'), (t) => t === INSTALLING, 'the installing note', 60_000);
    await expectVisibleText(page.locator('#updateNotes'), INSTALLING);
    assert.equal(await page.textContent('#btnUpdate'), 'Installing…');
    assert.equal(await page.isDisabled('#btnUpdate'), true);
    await shot('installing');

    let timer;
    const end = await Promise.race([exited, new Promise((r) => { timer = setTimeout(() => r('still running'), 30_000); })]);
    clearTimeout(timer);
    assert.deepEqual(end, { code: 0, signal: null });
    await until(() => existsSync(join(dir, 'args')), (there) => there, 'the installer started');
    const args = readFileSync(join(dir, 'args'), 'utf8').trim().split('\n');
    assert.equal(args[0], '--install-update');
    assert.match(args[1], /\/vorell-vade\/updates\/[0-9a-f]{16}\/VORELL-Vade-Setup-v1\.2\.deb$/);
    assert.deepEqual(args.slice(2), ['--wait-pid', String(studio.child.pid), '--ready-fd', '3']);
    assert.deepEqual(readFileSync(args[1]), PACKAGE);
  });

// The main page script against the real program: the top bar without an
// engine, the Encoder form's load, clean-up and delayed save, and the
// checks that keep Go live and Record only from starting an engine.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { expectVisibleText, startStudio } from './harness.mjs';

const stored = {
  server: {
    server_type: 'shoutcast2',
    host: '  https://radio.example.com/live/stream ',
    port: 8123,
    password: '',
    sid: 0,
    mount: '',
    username: '',
    station_name: 'Night Owls',
    genre: 'Deep Cuts',
  },
  audio: { device: 'in:unplugged-card' },
  archive: { enabled: false, max_total_gb: -5, min_free_gb: -2.5 },
};

let studio;
let page;

const isHidden = (id) => page.evaluate((i) => document.getElementById(i).hidden, id);

before(async () => {
  // The maker's service on a port where nothing listens: the lookup fails.
  studio = await startStudio({
    files: { 'settings.json': JSON.stringify(stored) },
    env: { VORELL_SERVICE_URL: 'https://127.0.0.1:1' },
  });
  page = studio.page;
  await page.click('#tabEncoder');
  await page.waitForSelector('#viewEncoder', { state: 'visible' });
  // Every command the page sends, in order, through the page-wide invoke.
  await page.evaluate(() => {
    window.__sent = [];
    const real = window.invoke;
    window.invoke = (name, args) => {
      window.__sent.push(name);
      return real(name, args);
    };
  });
});

after(async () => {
  await studio?.close();
});

function readSettings() {
  try {
    return JSON.parse(readFileSync(join(studio.dataDir, 'settings.json'), 'utf8'));
  } catch (e) {
    return null; // not written yet, or caught mid-rename
  }
}

// Polls settings.json until `check` accepts it; fails with the last text.
async function settingsWhere(check, ms = 15_000) {
  const deadline = Date.now() + ms;
  let last = null;
  while (Date.now() < deadline) {
    last = readSettings();
    if (last && check(last)) return last;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail('settings.json never matched: ' + JSON.stringify(last));
}

test('the start stores the cleaned form and fills the fields', { timeout: 30_000 }, async () => {
  const saved = await settingsWhere((s) => s.server.host === 'radio.example.com');
  assert.equal(saved.server.port, 8123);
  assert.equal(saved.server.sid, 1);
  assert.equal(saved.server.mount, '/stream');
  assert.equal(saved.server.username, 'source');
  assert.equal(saved.server.genre, 'Deep Cuts');
  assert.equal(saved.archive.max_total_gb, 0);
  assert.equal(saved.archive.min_free_gb, 0);
  assert.match(saved.archive.folder, /\/VORELL Archives\/\{year\}\/\{month\}$/);

  assert.equal(await page.inputValue('#host'), '  https://radio.example.com/live/stream ');
  assert.equal(await page.inputValue('#genreSel'), '__other');
  assert.equal(await page.inputValue('#genre'), 'Deep Cuts');
  assert.equal(await isHidden('sidField'), false);
  assert.equal(await isHidden('mountField'), true);
  assert.equal(await isHidden('userField'), true);
  assert.equal(await page.textContent('#arcFolderName'), 'VORELL Archives');
  assert.equal(await page.inputValue('#device'), 'in:unplugged-card');
  assert.equal(await page.textContent('#device option:checked'), 'Saved device (not connected right now)');
  assert.equal(saved.audio.device, 'in:unplugged-card');
  const example = await page.textContent('#arcExample');
  assert.match(example, /^Night-Owls_Vade_\d{4}-\d\d-\d\d_0600\.mp3/);
});

test('with no engine the pill reads OFF AIR and the tiles are at rest', { timeout: 30_000 }, async () => {
  await page.waitForFunction(() => window.__sent.includes('get_status'));
  assert.equal(await page.textContent('#airText'), 'OFF AIR');
  assert.equal(await page.getAttribute('#airPill', 'class'), 'pill pill-off');
  assert.equal(await page.textContent('#airClock'), '');
  assert.equal(await page.textContent('#stState'), 'Off');
  assert.equal(await page.textContent('#stListeners'), '—');
  assert.equal(await isHidden('topListeners'), true);
  assert.equal(await page.textContent('#btnVade'), '● GO VADE');
  assert.equal(await page.textContent('#arcStatus'), 'Archives are off.');
});

test('edits are cleaned and saved shortly after the last key', { timeout: 30_000 }, async () => {
  await page.fill('#host', 'http://stream.example.net:80/path/x');
  await page.fill('#port', '');
  await page.fill('#sid', '0');
  await page.selectOption('#serverType', 'icecast');
  await page.fill('#mount', '   ');
  await page.fill('#username', '');
  await page.fill('#arcMaxGb', '-3');
  await page.fill('#arcMinFree', '2.5');
  await page.locator('summary', { hasText: 'File name' }).click();
  await page.fill('#arcName', '  ');
  await page.fill('#gain', '1.5');
  assert.equal(await page.textContent('#gainVal'), '+1.5 dB');
  await page.selectOption('#genreSel', 'Jazz');
  assert.equal(await isHidden('genre'), true);
  // Saves follow each pause in typing, so wait for the one holding the last edit.
  const saved = await settingsWhere((s) => s.server.host === 'stream.example.net:80'
    && s.server.genre === 'Jazz' && s.audio.gain_db === 1.5);
  assert.equal(saved.server.server_type, 'icecast');
  assert.equal(saved.server.sid, 1);
  assert.equal(saved.server.mount, '/stream');
  assert.equal(saved.server.username, 'source');
  assert.equal(saved.archive.max_total_gb, 0);
  assert.equal(saved.archive.min_free_gb, 2.5);
  assert.equal(saved.archive.filename, '{station}_{show}_{year}-{month}-{day}_{hour}{min}');
  assert.equal(saved.audio.gain_db, 1.5);
  assert.equal(saved.server.genre, 'Jazz');
  assert.equal(await isHidden('mountField'), false);
  assert.equal(await isHidden('userField'), false);
  assert.equal(await isHidden('sidField'), true);
});

test('a port beyond the program\'s range fails the save with its reason', { timeout: 30_000 }, async () => {
  const before = readSettings();
  await page.fill('#port', '70000');
  await page.waitForFunction(() => document.getElementById('alert').textContent.startsWith('Could not save settings: '));
  assert.equal(await isHidden('alert'), false);
  await expectVisibleText(page.locator('#alert'), /save_settings.*70000/);
  assert.equal(readSettings().server.port, before.server.port);
  await page.fill('#port', '8010');
  await settingsWhere((s) => s.server.port === 8010);
});

test('Go live and Record only refuse what cannot start, without starting', { timeout: 30_000 }, async () => {
  const cases = [
    { host: 'radio.example.com', password: '', button: '#btnVade',
      text: 'Enter the server address and password first (Connection box).' },
    { host: '   ', password: 'hackme', button: '#btnVade',
      text: 'Enter the server address and password first (Connection box).' },
    { host: 'radio.example.com', password: 'hackme', button: '#btnRecord',
      text: 'Turn on Stream archives first, then press Record only.' },
  ];
  for (const c of cases) {
    await page.evaluate(() => {
      window.__sent.length = 0;
      document.getElementById('alert').hidden = true;
    });
    await page.fill('#host', c.host);
    await page.fill('#password', c.password);
    await page.click(c.button);
    await page.waitForSelector('#alert:not([hidden])');
    await expectVisibleText(page.locator('#alert'), c.text);
    assert.equal(await page.evaluate(() => document.getElementById('alert').classList.contains('warn')), true);
    const sent = await page.evaluate(() => window.__sent.slice());
    assert.ok(sent.includes('save_settings'), 'the form is saved first: ' + sent);
    assert.ok(!sent.includes('start_engine'), 'nothing starts: ' + sent);
  }
  // The password typed last is stored, the host cleaned.
  const saved = await settingsWhere((s) => s.server.password === 'hackme');
  assert.equal(saved.server.host, 'radio.example.com');
  assert.equal(await page.textContent('#airText'), 'OFF AIR');
});

test('a title goes to the saved server; refusals show their own sentence', { timeout: 30_000 }, async () => {
  // Without a server address the title fails with the connection's sentence,
  // and nothing leaves the machine.
  await page.fill('#host', '');
  await page.fill('#title', '  Artist - Song  ');
  await page.press('#title', 'Enter');
  await page.waitForFunction(() => document.getElementById('titleMsg').textContent !== 'Sending…' &&
    document.getElementById('titleMsg').textContent !== '');
  await expectVisibleText(page.locator('#titleMsg'), 'Can\'t find server ""');

  // With an address and a password the engine is asked; with no sound
  // server the stored input device cannot start, and the refusal shows as
  // the red alert; the buttons come back.
  await page.fill('#host', 'radio.example.com');
  await page.fill('#password', 'hackme');
  await page.evaluate(() => { window.__sent.length = 0; });
  await page.click('#btnVade');
  await page.waitForFunction(() => window.__sent.includes('start_engine') &&
    document.getElementById('alert').textContent ===
      'That audio device is not connected right now. Plug it in or pick another one.');
  await expectVisibleText(page.locator('#alert'),
    'That audio device is not connected right now. Plug it in or pick another one.');
  assert.equal(await page.evaluate(() => document.getElementById('alert').className), 'alert');
  await page.waitForFunction(() => !document.getElementById('btnVade').disabled);
  assert.equal(await page.textContent('#btnVade'), '● GO VADE');
  assert.equal(await page.isDisabled('#btnRecord'), false);

  await page.click('#brandBtn');
  await page.waitForSelector('#aboutDlg[open]');
  await page.click('#btnCheckUpdate');
  // The update server (harness: a loopback port where nothing listens).
  await page.waitForFunction(() => document.getElementById('updateMsg').textContent.startsWith("Couldn't reach the update server ("));
  await expectVisibleText(page.locator('#updateMsg'), /^Couldn't reach the update server \(.+\)$/);
  assert.equal(await isHidden('updateBar'), true);
  await page.click('#aboutClose');
  await page.waitForSelector('#aboutDlg:not([open])', { state: 'attached' });
  // A refused command is also logged by the browser as a failed request.
  assert.deepEqual(studio.errors.filter((e) => !e.startsWith('Failed to load resource')), []);
});

test('extra outputs: add, edit, an empty port stores 0, remove', { timeout: 30_000 }, async () => {
  await page.click('#btnAddOutput');
  const box = page.locator('#outputs .output.open');
  await box.waitFor();
  assert.match(await box.locator('.out-sum').textContent(), /Output 2/);
  await box.getByLabel('Output name').fill('Backup');
  await box.locator('select').first().selectOption('icecast');
  await page.locator('#outputs .output.open').getByLabel('Mount point').waitFor();
  const open = page.locator('#outputs .output.open');
  await open.getByLabel('Server address').fill('https://b.example.org/x');
  await open.getByLabel('Port').fill('');
  await open.getByLabel('Mount point').fill('/live');
  let saved = await settingsWhere((s) => s.extra_outputs.length === 1 && s.extra_outputs[0].server.mount === '/live');
  const out = saved.extra_outputs[0];
  assert.equal(out.name, 'Backup');
  assert.equal(out.enabled, true);
  // Extra outputs keep the address as typed and have no port default.
  assert.equal(out.server.host, 'https://b.example.org/x');
  assert.equal(out.server.port, 0);
  assert.equal(out.server.server_type, 'icecast');
  assert.equal(out.bitrate, saved.audio.bitrate);

  await open.getByRole('button', { name: 'Done ▴' }).click();
  await page.locator('#outputs .output:not(.open)').waitFor();
  assert.equal(await page.locator('#outputs .out-sum').getAttribute('aria-expanded'), 'false');
  assert.match(await page.textContent('#outputs .out-sum'), /▸Backup/);
  await page.click('#outputs .out-sum');
  await page.locator('#outputs .output.open').getByRole('button', { name: 'Remove' }).click();
  await page.waitForFunction(() => document.getElementById('outputs').textContent ===
    'No extra outputs. Your show goes to the main connection only.');
  saved = await settingsWhere((s) => s.extra_outputs.length === 0);
});

test('scheduled archive times: add, pick days, the example follows', { timeout: 30_000 }, async () => {
  assert.equal(await isHidden('windows'), true);
  assert.equal(await isHidden('btnAddWindow'), true);
  await page.check('input[name="arcMode"][value="schedule"]');
  await page.waitForSelector('#btnAddWindow', { state: 'visible' });
  await page.click('#btnAddWindow');
  const row = page.locator('#windows .win').first();
  await row.waitFor();
  await row.getByRole('button', { name: 'Monday' }).click();
  await page.locator('#windows .win').first().getByRole('button', { name: 'Sunday' }).click();
  await page.locator('#windows .win').first().getByLabel('Show name').fill('Drive Time');
  const saved = await settingsWhere((s) => s.archive.mode === 'schedule' &&
    s.archive.windows.length === 1 && s.archive.windows[0].name === 'Drive Time');
  assert.deepEqual(saved.archive.windows[0], { name: 'Drive Time', days: [1, 2, 3, 4, 6], start: '06:00', end: '09:00' });
  assert.equal(await page.locator('#windows .day.on').count(), 5);
  await page.waitForFunction(() => document.getElementById('arcExample').textContent.includes('_Drive-Time_'));
});

test('the main menu opens under its button and reaches About', { timeout: 30_000 }, async () => {
  await page.evaluate(() => { window.__sent.length = 0; });
  await page.click('#tabMenu');
  const menu = page.locator('.ctx-menu');
  await menu.waitFor();
  const labels = await menu.getByRole('menuitem').allTextContents();
  assert.deepEqual(labels, [
    'ℹ️  About VORELL Vade', '🔄  Check for updates', '📱  Phone remote', '🌤  Weather', '↺  Reset the layout',
    '❓  Help & guides ↗', '👤  My account ↗', '🧩  More VORELL apps ↗',
  ]);
  assert.equal(await menu.locator('.ctx-sep').count(), 1);
  const button = await page.locator('#tabMenu').boundingBox();
  const box = await menu.boundingBox();
  assert.ok(Math.abs(box.y - (button.y + button.height + 6)) < 1.5, JSON.stringify({ button, box }));
  await menu.getByRole('menuitem', { name: 'My account ↗' }).click();
  await page.waitForFunction(() => window.__sent.includes('open_site'));
  await page.click('#tabMenu');
  await page.locator('.ctx-menu').getByRole('menuitem', { name: 'About VORELL Vade' }).click();
  await page.waitForSelector('#aboutDlg[open]');
  // A click on the backdrop closes it.
  await page.mouse.click(5, 5);
  await page.waitForSelector('#aboutDlg:not([open])', { state: 'attached' });
});

test('hosted-station box: code row, lookup failure, and a stored station', { timeout: 30_000 }, async () => {
  assert.equal(await page.textContent('#ssTitle'), 'No radio server yet?');
  assert.equal(await page.textContent('#ssHave'), 'Use my VORELLStream');
  await page.click('#ssHave');
  await page.waitForSelector('#ssCode', { state: 'visible' });
  assert.equal(await isHidden('ssButtons'), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'ssCode');
  await page.fill('#ssCode', '  ST-1234 ');
  await page.press('#ssCode', 'Enter');
  await page.waitForFunction(() => document.getElementById('ssMsg').textContent.startsWith('✗ '));
  await expectVisibleText(page.locator('#ssMsg'), '✗ Can\'t reach 127.0.0.1 — check the internet and try again.');
  await page.click('#ssCancel');
  assert.equal(await isHidden('ssCodeRow'), true);
  assert.equal(await isHidden('ssButtons'), false);
  assert.equal(await page.textContent('#ssMsg'), '');

  // A station found earlier, matching the stored host and port, lights the box.
  const saved = readSettings();
  await page.evaluate(({ host, port }) => localStorage.setItem('vorell.stream', JSON.stringify({
    status: 'active', name: 'Night <b>Owls</b>', host, port, plan: 'Starter', listeners_max: 50,
    listen: 'https://listen.example.com/owls',
  })), saved.server);
  // The address carries the key, which the page took out of the address bar;
  // a change of the fragment alone would not load the page again.
  await page.goto('about:blank');
  await page.goto(studio.address);
  await page.waitForFunction(() => document.getElementById('ssCard').classList.contains('on'));
  assert.equal(await page.textContent('#ssTitle'), '✓ VORELLStream · Night <b>Owls</b>');
  assert.equal(await page.textContent('#ssSub'),
    'Starter plan · up to 50 listeners · listen link: https://listen.example.com/owls');
  assert.equal(await page.textContent('#ssHave'), 'Update from my station code');
  assert.equal(await isHidden('ssPlans'), true);
});

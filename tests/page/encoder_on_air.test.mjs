// The Encoder view's Radio sound card, quality chips, stream health and
// dead-air watch against the real program, on air to a real icecast2.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { appendFileSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ICECAST, ICECAST_SOURCE_PASSWORD, makeSongs, startIcecast, startStudio, until, watchFaults } from './harness.mjs';

let studio;
let page;
let icecast;
let answers;

function readSettings() {
  try {
    return JSON.parse(readFileSync(join(studio.dataDir, 'settings.json'), 'utf8'));
  } catch (e) {
    return null; // not written yet, or caught mid-rename
  }
}

// The program's own answer, asked past the page's counting invoke.
const ask = (name, args = {}) => page.evaluate(([n, a]) => window.__realInvoke(n, a), [name, args]);
const sent = (name) => page.evaluate((n) => window.__sent.filter((c) => c.name === n).length, name);
// When the page first sent `name`, in ms of Date.now().
const firstSent = (name) => page.evaluate((n) => window.__sent.find((c) => c.name === n)?.at, name);
const text = (id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const shown = (id) => page.evaluate((i) => !document.getElementById(i).hidden, id);

let faults;
// The song AutoDJ fills the silence with, made while the program starts.
let songsDir;
let fillSong;

before(async () => {
  songsDir = mkdtempSync(join(tmpdir(), 'vade-encoder-on-air-songs-'));
  fillSong = makeSongs(songsDir, [['fill.mp3', { seconds: 60, title: 'Filler', artist: 'The Owls' }]]);
  fillSong.catch(() => {});
  const haveIcecast = existsSync(ICECAST);
  if (haveIcecast) icecast = await startIcecast();
  const settings = {
    server: {
      server_type: 'icecast', host: '127.0.0.1', port: icecast ? icecast.port : 8000,
      password: ICECAST_SOURCE_PASSWORD, username: 'source', mount: '/health', station_name: 'Health FM',
    },
    audio: { input_enabled: false, bitrate: 128, mono: false },
    archive: { enabled: false },
  };
  answers = join(tmpdir(), `vade-encoder-on-air-dialogs-${process.pid}`);
  writeFileSync(answers, '');
  studio = await startStudio({ files: { 'settings.json': JSON.stringify(settings) }, env: { VORELL_TEST_DIALOGS: answers } });
  page = studio.page;
  faults = watchFaults(page, /status of 400/);
  await page.waitForFunction(() => settings !== null && pollTimer !== null && typeof applyQueue === 'function' && typeof sendComp === 'function');
  await page.evaluate(() => {
    window.__sent = [];
    window.__realInvoke = window.invoke;
    window.invoke = (name, args) => {
      window.__sent.push({ name, at: Date.now() });
      return window.__realInvoke(name, args);
    };
  });
  await page.click('#tabEncoder');
  await page.waitForSelector('#viewEncoder', { state: 'visible' });
});

after(async () => {
  await studio?.close();
  icecast?.stop();
  for (const f of [answers, answers + '.log', songsDir]) if (f) rmSync(f, { recursive: true, force: true });
});

test('the Radio sound card and the Decks page drive the same processor and EQ', async () => {
  const chips = (id) => page.evaluate((i) => Array.from(document.getElementById(i).children)
    .map((c) => c.textContent + (c.classList.contains('on') ? ' *' : '')), id);
  assert.deepEqual(await chips('rsComp'), ['Gentle', 'Radio', 'Punchy', 'Loud & proud', 'Talk / voice', 'Late night']);
  await until(() => text('rsGrVal'), (t) => t === 'off', 'the processor shown off');
  assert.equal(await page.isChecked('#rsCompOn'), false);

  await page.click('#rsComp >> text=Punchy');
  await until(() => ask('comp_get'), (c) => c.on && c.settings.amount === 0.6 && c.settings.punch === 0.75 &&
    c.settings.output_db === 1, 'the processor set to Punchy');
  assert.equal(await page.isChecked('#rsCompOn'), true);
  assert.ok((await chips('rsComp')).includes('Punchy *'));

  await page.click('#rsEq >> text=Talk radio');
  await until(() => ask('master_eq_get'), (e) => e.on && e.gains.join() === '-6,-4,-1,1,3,4,3,1,-1,-3',
    'the EQ set to Talk radio');
  await until(() => chips('rsEq'), (c) => c.includes('Talk radio *'), 'the Talk radio chip lit');
  const band = (i) => page.evaluate((n) => {
    const b = document.getElementById('rsEqBars').children[n];
    const bar = b.querySelector('.rs-bar');
    return [b.querySelector('.rs-val').textContent, bar.className, parseFloat(bar.style.height), parseFloat(bar.style.top)];
  }, i);
  assert.deepEqual(await band(0), ['-6', 'rs-bar down', 25, 50]);
  const [label, cls, height, top] = await band(5);
  assert.deepEqual([label, cls], ['+4', 'rs-bar up']);
  assert.ok(Math.abs(height - (4 / 12) * 50) < 1e-3 && Math.abs(top - (50 - (4 / 12) * 50)) < 1e-3, `${height} ${top}`);

  // The Decks page shows what the Encoder view set.
  await page.click('#rsFine');
  await page.waitForSelector('#viewDecks', { state: 'visible' });
  assert.equal(await page.isChecked('#compOn'), true);
  assert.equal(await page.isChecked('#eqOn'), true);
  assert.equal(await page.inputValue('#eqPreset'), 'Talk radio');
  assert.ok((await chips('compPresets')).some((c) => c.startsWith('Punchy') && c.endsWith(' *')));

  // And the other way round.
  await page.click('#compOn');
  await until(() => ask('comp_get'), (c) => !c.on, 'the processor off');
  await page.click('#tabEncoder');
  await until(() => text('rsGrVal'), (t) => t === 'off', 'the Radio sound card showing it off');
  assert.equal(await page.isChecked('#rsCompOn'), false);
  assert.equal(await page.evaluate(() => document.getElementById('rsComp').classList.contains('dim')), true);
});

test('the push-titles switch is the Decks page\'s title switch', async () => {
  assert.equal(await page.isChecked('#ngsTitles'), await page.isChecked('#autoTitle'));
  await page.click('#ngsTitles');
  assert.equal(await page.isChecked('#autoTitle'), false);
  assert.equal(await page.evaluate(() => localStorage.getItem('vorell.autoTitle')), '0');
  await page.click('#ngsTitles');
  assert.equal(await page.isChecked('#autoTitle'), true);
});

describe('on air', { skip: existsSync(ICECAST) ? false : 'icecast2 is not installed' }, () => {
  test('quality chips pick the bitrate, the health card charts the upload, and silence is filled once',
    { timeout: 180_000 }, async () => {
      // Quality chips stand in for the hidden select.
      const pills = () => page.evaluate(() => Array.from(document.getElementById('qPills').children)
        .map((c) => c.textContent + (c.classList.contains('on') ? ' *' : '')));
      await until(pills, (p) => p.includes('128k *'), 'the 128k chip lit');
      assert.deepEqual(await pills(), ['64k', '96k', '112k', '128k *', '192k', '256k', '320k']);
      await page.click('#qPills >> text=96k');
      await until(readSettings, (s) => s && s.audio.bitrate === 96, 'the 96k choice saved');
      assert.equal(await page.inputValue('#bitrate'), '96');
      await page.click('#qPills >> text=128k');
      await until(readSettings, (s) => s && s.audio.bitrate === 128, 'the 128k choice saved');

      // A song in the AutoDJ list, added from the PC.
      const [song] = await fillSong;
      appendFileSync(answers, JSON.stringify([song]) + '\n');
      await page.click('#tabDecks');
      await page.click('#btnQFiles');
      await until(() => ask('queue_get'), (q) => q.songs.length === 1, 'the song in the AutoDJ list');
      await page.click('#tabEncoder');

      // The fill is on; the alarm is on by default.
      await page.click('#ngsFill');
      assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('vorell.ngs'))), { alarm: true, fill: true });
      assert.equal(await text('hlState'), "Shows while you're on air");
      assert.equal(await text('hlKbps'), '—');

      // The station kept for this server shows its card, on air once live.
      await page.evaluate((port) => localStorage.setItem('vorell.stream', JSON.stringify({
        name: 'Health FM', host: '127.0.0.1', port, listen: `http://127.0.0.1:${port}/health`,
      })), icecast.port);
      await until(() => shown('stCard'), (x) => x, 'the station card');
      assert.equal(await text('stAir'), 'Off air');

      const start = Date.now();
      await page.click('#btnVade');
      await until(() => text('stAir'), (t) => t === '● ON AIR', 'the station card on air', 30_000);
      assert.equal(await page.evaluate(() => document.getElementById('stAir').className), 'st-air vade');

      // The dead-air alarm after about 10 s of silence.
      const alarm = await until(() => text('ngsAlarm'), (t) => t !== '', 'the dead-air alarm', 30_000);
      const after = (Date.now() - start) / 1000;
      assert.ok(after >= 9, `the alarm came after ${after} s`);
      assert.equal(alarm, '⚠ Dead air — your stream has been silent for 10 s. Play a deck or check your mixer.');
      assert.equal(await shown('ngsAlarm'), true);
      // The count goes on; a busy machine reads it a little later.
      const silentFor = Number((await text('ngsState')).match(/^silent (\d+) s$/)?.[1]);
      assert.ok(silentFor >= 10 && silentFor < 30, `silent for ${silentFor} s`);
      assert.equal(await page.evaluate(() => document.getElementById('ngsState').className), 'small hl-warn');
      // The toast shows on other views only.
      assert.equal(await page.isVisible('#deadAir'), false);
      await page.click('#tabDecks');
      await until(() => page.isVisible('#deadAir'), (x) => x, 'the dead-air toast on the Decks view');
      assert.match(await text('deadAir'), /^⚠ Dead air — your stream has been silent for \d+ s\./);
      await page.click('#tabEncoder');
      await until(() => page.isVisible('#deadAir'), (x) => !x, 'the toast hidden on the Encoder view');

      // Nothing plays: the stream carries silence at 128 kbps.
      await until(() => text('hlKbps'), (t) => /^\d+ kbps$/.test(t), 'an upload rate', 20_000);
      // Ten good seconds in a row; the rates seen go into a failure.
      await until(() => page.evaluate(() => [$('hlState').textContent, hlHistory.map(Math.round).join(' ')]),
        ([t]) => t === 'Steady', 'a steady stream', 40_000);
      const bars = await page.evaluate(() => Array.from(document.getElementById('hlBars').children)
        .map((b) => [b.className, parseFloat(b.style.height)]));
      assert.equal(bars.length, 60);
      assert.deepEqual(bars[0], ['none', 4]);
      assert.equal(bars[59][0], 'ok');
      assert.ok(bars[59][1] > 50 && bars[59][1] <= 100, `the newest bar ${bars[59][1]} % high`);
      const kbps = parseInt(await text('hlKbps'), 10);
      assert.ok(kbps > 100 && kbps < 160, `${kbps} kbps`);

      // At 30 s AutoDJ takes over, once.
      await until(() => sent('autodj_set'), (n) => n === 1, 'the AutoDJ fill', 40_000);
      const fillAfter = ((await firstSent('autodj_set')) - start) / 1000;
      assert.ok(fillAfter >= 29, `the fill came after ${fillAfter} s`);
      await until(() => ask('queue_get'), (q) => q.enabled, 'AutoDJ on in the program');
      await until(() => ask('mixer_status'), (m) => m.decks.some((d) => d.playing), 'AutoDJ playing the song', 20_000);
      // The song ends the silence, and with it the messages.
      await until(() => shown('ngsAlarm'), (x) => !x, 'the alarm gone with the sound', 20_000);
      assert.equal(await text('ngsState'), 'Watching');
      assert.equal(await sent('autodj_set'), 1);

      await page.click('#btnVade');
      await until(() => text('hlState'), (t) => t === "Shows while you're on air", 'off air', 20_000);
      await until(() => text('stAir'), (t) => t === 'Off air', 'the station card off air');
      await until(() => text('ngsState'), (t) => t === '', 'the silence watch at rest');
    });
});

test('no page errors on the way', () => {
  assert.deepEqual(faults, []);
});

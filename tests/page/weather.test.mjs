// The weather dialog and the top-bar chip against the real program, with a
// fake of the maker's web service (HTTPS with a test authority) finding
// cities and answering their weather, driven by clicks and keys and read
// from what the page shows.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startStudio, until } from './harness.mjs';
import { startServiceFake } from './service_fake.mjs';

const ARTIFACTS = process.env.VORELL_PAGE_ARTIFACTS;

const MIAMI = { name: 'Miami', area: 'Florida, <b>United States</b>', lat: 25.77, lon: -80.19 };
const MIAMI_OH = { name: 'Miami', area: 'Oklahoma, United States', lat: 36.87, lon: -94.88 };
const OSLO = { name: 'Oslo', area: 'Norway', lat: 59.91, lon: 10.75 };

// Days from Monday 2 June 2025: days[1] to days[5] are Tuesday to Saturday.
const days = (hi, lo, code, rain) => [2, 3, 4, 5, 6, 7].map((d, k) => ({
  date: `2025-06-0${d}`, hi: hi + k, lo: lo + k, code: k === 1 ? code : 0, rain: k === 1 ? rain : 0,
}));
const FORECAST = {
  f: {
    25.77: { temp: 84, feels: 88, humidity: 70, wind: 12, code: 1, days: days(86, 75, 2, 10) },
    59.91: { temp: 25, feels: 18, humidity: 80, wind: 6, code: 73, days: days(30, 20, 85, 60) },
  },
  c: {
    25.77: { temp: 29, feels: 31, humidity: 70, wind: 19, code: 1, days: days(30, 24, 2, 10) },
    59.91: { temp: -4, feels: -8, humidity: 80, wind: 10, code: 73, days: days(-1, -7, 85, 60) },
  },
};

let fake;
let studio;
let page;
// What the fake does instead of answering: { find } or { get } reply objects.
let instead = {};

const finds = () => fake.requests.filter((r) => r.body?.a === 'find');
const gets = () => fake.requests.filter((r) => r.body?.a === 'get');
const stored = () => page.evaluate(() => JSON.parse(localStorage.getItem('vorell.weather')));
const text = (selector) => page.locator(selector).innerText();
const cards = () => page.locator('#wxCards .wx-card').allInnerTexts();
const oneLine = (s) => s.replace(/\s+/g, ' ').trim();

async function shot(name) {
  if (!ARTIFACTS) return;
  mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: join(ARTIFACTS, `weather-${name}.png`) });
}

async function addCity(typed, pick) {
  const before = gets().length;
  await page.fill('#wxCity', typed);
  await page.press('#wxCity', 'Enter');
  await page.locator('#wxFound').getByRole('button', { name: pick }).click();
  await until(() => gets().length, (n) => n > before, 'the weather asked again');
}

before(async () => {
  fake = await startServiceFake((path, body) => {
    if (path !== '/lic/weather.php' || !body) return { ok: false, error: 'Unknown request.' };
    if (instead[body.a]) return instead[body.a];
    if (body.a === 'find') {
      const all = [MIAMI, MIAMI_OH, OSLO];
      return { ok: true, places: all.filter((p) => p.name.toLowerCase().startsWith(body.q.toLowerCase())) };
    }
    return { ok: true, weather: body.places.map((p) => FORECAST[body.unit]?.[p.lat] ?? null) };
  });
  studio = await startStudio({ env: fake.env(), viewport: { width: 1280, height: 860 } });
  page = studio.page;
  await studio.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(studio.address).origin });
  await page.waitForFunction(() => typeof openWeather === 'function' && settings !== null);
});

after(async () => {
  await studio?.close();
  await fake?.stop();
});

test('the menu opens the dialog, one letter asks nothing, and a city found shows its card, the chip and the sentence', async () => {
  assert.equal(await page.locator('#wxChip').isHidden(), true, 'no chip without cities');
  await page.click('#tabMenu');
  await page.locator('.ctx-menu').getByRole('menuitem', { name: /Weather/ }).click();
  const dlg = page.locator('#wxDlg');
  await dlg.waitFor({ state: 'visible' });
  assert.equal(await text('#wxHead'), '🌤 Weather');
  assert.equal(await page.getAttribute('#wxCity', 'placeholder'), 'Add a city — Miami, London, Toronto…');
  assert.equal(oneLine(await text('#wxCards')),
    'Add your city and the cities your listeners live in. The first one also shows in the top bar.');
  assert.equal(await page.locator('#wxAir').isHidden(), true);
  assert.equal(await page.getAttribute('#wxUnitF', 'aria-pressed'), 'true');
  assert.equal(await text('.wx-credit'), 'Forecast from Open-Meteo · updates every 30 minutes');

  await page.fill('#wxCity', ' M ');
  await page.click('#wxAddBtn');
  await page.fill('#wxCity', 'miami');
  await page.press('#wxCity', 'Enter');
  const picks = page.locator('#wxFound .wx-pick');
  await until(() => picks.allInnerTexts(), (t) => t.length === 2, 'two places found');
  assert.deepEqual((await picks.allInnerTexts()).map(oneLine),
    ['Miami Florida, <b>United States</b>', 'Miami Oklahoma, United States'], 'the service\'s words as text');
  assert.deepEqual(finds().map((r) => r.body), [{ a: 'find', q: 'miami' }], 'one letter sent nothing');

  await picks.first().click();
  await page.locator('#wxCards .wx-card:not(.wx-wait)').waitFor();
  assert.equal(await page.locator('#wxFound').innerText(), '');
  assert.equal(await page.inputValue('#wxCity'), '');
  assert.deepEqual(gets().at(-1).body, { a: 'get', places: [{ lat: 25.77, lon: -80.19 }], unit: 'f' });
  const [card] = await cards();
  assert.equal(oneLine(card), oneLine(`Miami Florida, <b>United States</b> Top bar × 🌤 84° partly cloudy
    Feels like 88° · 💧70% · 💨12 mph Tue 🌤 87°/76° Wed ☀️ 88°/77° Thu ☀️ 89°/78° Fri ☀️ 90°/79° Sat ☀️ 91°/80°`));
  assert.equal(await text('#wxScript'),
    "Here's your weather check. Miami, 84 degrees and partly cloudy right now, tomorrow a high of 87. Stay tuned!");
  assert.equal(await text('#wxAir .wx-air-head'), '🎙 Read on air\nReady to read live\nCopy');

  // The chip in the top bar, glowing amber for partly cloudy.
  await page.locator('#wxChip').waitFor({ state: 'visible' });
  assert.equal(oneLine(await text('#wxChip')), '🌤 Miami 84°');
  assert.equal(await page.$eval('#wxChip', (c) => c.style.getPropertyValue('--wc')), '255,176,0');
  assert.equal(await page.locator('#wxChip .wx-bars > i').count(), 30);
  assert.deepEqual(await stored(), { unit: 'f', places: [MIAMI] });

  // Copy puts the sentence on the clipboard and says so for a moment.
  // Every text the button shows is recorded, so a slow poll misses none.
  await page.evaluate(() => {
    const btn = document.getElementById('wxCopy');
    window.copyTexts = [];
    new MutationObserver(() => window.copyTexts.push(btn.textContent))
      .observe(btn, { childList: true, characterData: true, subtree: true });
  });
  await page.click('#wxCopy');
  await until(() => page.evaluate(() => window.copyTexts), (t) => t.length === 2, 'the copy confirmed, then over');
  assert.deepEqual(await page.evaluate(() => window.copyTexts), ['Copied', 'Copy']);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), await text('#wxScript'));
  await shot('one-city');
});

test('°C asks the service again in Celsius and the card speaks km/h', async () => {
  const before = gets().length;
  await page.click('#wxUnitC');
  await until(() => gets().length, (n) => n > before, 'a refresh in Celsius');
  assert.equal(gets().at(-1).body.unit, 'c');
  await until(() => cards(), (c) => c.length === 1 && c[0].includes('29°'), 'the card in Celsius');
  assert.match(oneLine((await cards())[0]), /Feels like 31° · 💧70% · 💨19 km\/h/);
  assert.equal(await page.getAttribute('#wxUnitC', 'aria-pressed'), 'true');
  assert.equal(await page.getAttribute('#wxUnitF', 'aria-pressed'), 'false');
  assert.equal(oneLine(await text('#wxChip')), '🌤 Miami 29°');
  assert.equal((await stored()).unit, 'c');
});

test('a second city goes to the top bar with its arrow, and its snow reaches the sentence', async () => {
  await addCity('Oslo', /Oslo/);
  await until(() => cards(), (c) => c.length === 2 && c[1].includes('-4°'), 'Oslo\'s card');
  assert.equal(oneLine(await text('#wxChip')), '🌤 Miami 29° · 🌨 Oslo -4°');
  assert.equal(await text('#wxScript'), "Here's your weather check. Miami, 29 degrees and partly cloudy right now, " +
    'tomorrow a high of 31. Oslo, -4 degrees and snow right now, with a good chance of snow tomorrow. Stay tuned!');

  await page.getByRole('button', { name: 'Move Oslo to the top' }).click();
  const [first, second] = (await cards()).map(oneLine);
  assert.match(first, /^Oslo Norway Top bar × 🌨 -4° snow/);
  assert.match(second, /^Miami Florida, <b>United States<\/b> ↑ × 🌤 29°/);
  assert.equal(oneLine(await text('#wxChip')), '🌨 Oslo -4° · 🌤 Miami 29°');
  assert.equal(await page.$eval('#wxChip', (c) => c.style.getPropertyValue('--wc')), '255,255,255');
  assert.deepEqual((await stored()).places.map((p) => p.name + ' ' + p.lat), ['Oslo 59.91', 'Miami 25.77']);
});

test('the service\'s refusals show as its text, and the weather already shown stays', async () => {
  instead = { find: { ok: false, error: 'Too many searches — <i>wait</i> a minute.' } };
  await page.fill('#wxCity', 'Lima');
  await page.press('#wxCity', 'Enter');
  await until(() => text('#wxFound'), (t) => t.startsWith('Too'), 'the refusal in the list');
  assert.equal(await text('#wxFound'), 'Too many searches — <i>wait</i> a minute.');

  // Closed with its button, opened again from the chip: it asks again.
  await page.click('#wxClose');
  await page.locator('#wxDlg').waitFor({ state: 'hidden' });
  instead = { get: { ok: false, error: 'The <b>forecast</b> is resting.' } };
  await page.click('#wxChip');
  await page.locator('#wxDlg').waitFor({ state: 'visible' });
  await until(() => text('#wxMsg').catch(() => ''), (t) => t !== '', 'the refusal in the message line');
  assert.equal(await text('#wxMsg'), 'The <b>forecast</b> is resting.');
  await until(() => cards(), (c) => c.every((t) => !t.includes('Loading…')), 'the refresh over');
  assert.match(oneLine((await cards())[0]), /^Oslo Norway Top bar × 🌨 -4° snow/);
  assert.equal(oneLine(await text('#wxChip')), '🌨 Oslo -4° · 🌤 Miami 29°');

  // Weather without "ok" true is still a refusal, with the standing text.
  instead = { get: { weather: [FORECAST.c[59.91], FORECAST.c[25.77]] } };
  const before = gets().length;
  await page.click('#wxUnitF');
  await until(() => gets().length, (n) => n > before, 'a refresh in Fahrenheit');
  await until(() => text('#wxMsg'), (t) => t === 'Weather isn\'t available right now.', 'the standing refusal');
  await until(() => cards(), (c) => c.every((t) => t.endsWith('Not available right now.')), 'no weather in °F yet');
  assert.equal(await page.locator('#wxChip').isHidden(), true);
  assert.equal(await page.locator('#wxAir').isHidden(), true);

  instead = {};
  await page.click('#wxUnitC');
  await until(() => cards(), (c) => c.length === 2 && c[0].includes('-4°'), 'the weather back');
  assert.equal(await page.locator('#wxMsg').isHidden(), true, 'the message cleared');
});

test('removing the cities empties the dialog and hides the chip; a click outside closes it', async () => {
  await page.getByRole('button', { name: 'Remove Miami' }).click();
  assert.equal((await cards()).length, 1);
  assert.equal(oneLine(await text('#wxChip')), '🌨 Oslo -4°');
  await page.getByRole('button', { name: 'Remove Oslo' }).click();
  assert.equal((await cards()).length, 0);
  assert.equal(oneLine(await text('#wxCards')),
    'Add your city and the cities your listeners live in. The first one also shows in the top bar.');
  assert.equal(await page.locator('#wxChip').isHidden(), true);
  assert.equal(await page.locator('#wxAir').isHidden(), true);
  assert.deepEqual(await stored(), { unit: 'c', places: [] });

  // A click in the dialog's own padding keeps it; one on the backdrop closes it.
  const box = await page.locator('#wxDlg').boundingBox();
  await page.mouse.click(box.x + 4, box.y + box.height / 2);
  assert.equal(await page.locator('#wxDlg').isVisible(), true);
  await page.mouse.click(5, box.y + box.height / 2);
  await page.locator('#wxDlg').waitFor({ state: 'hidden' });
});

test('six kept cities refuse a seventh before asking, and the full dialog fits wide and small windows', async () => {
  const six = [OSLO, MIAMI,
    { name: 'Llanfairpwllgwyngyllgogerychwyrndrobwllllantysiliogogogoch', area: 'Wales, United Kingdom of Great Britain and Northern Ireland', lat: 25.77, lon: 1 },
    { name: 'Miami', area: 'Oklahoma', lat: 59.91, lon: 2 }, { name: 'Nowhere', area: '', lat: 1, lon: 1 },
    { name: 'Bergen', area: 'Norway', lat: 59.91, lon: 3 }];
  await page.evaluate((places) => localStorage.setItem('vorell.weather', JSON.stringify({ unit: 'f', places })), six);
  await page.reload();
  await page.waitForFunction(() => typeof openWeather === 'function' && settings !== null);
  // The refresh at page start fills the chip before the dialog is opened.
  await page.locator('#wxChip').waitFor({ state: 'visible' });
  assert.equal(oneLine(await text('#wxChip')), '🌨 Oslo 25° · 🌤 Miami 84°');
  await page.click('#wxChip');
  await until(() => cards(), (c) => c.length === 6 && c.every((t) => !t.includes('Loading…')), 'six cards');
  assert.match((await cards())[4], /Not available right now\.$/);

  const asked = finds().length;
  await page.fill('#wxCity', 'Lima');
  await page.click('#wxAddBtn');
  assert.equal(await text('#wxFound'), 'You can keep up to 6 cities. Remove one first.');
  assert.equal(finds().length, asked, 'nothing was asked');

  for (const [name, viewport] of [['1280', { width: 1280, height: 860 }], ['800', { width: 800, height: 600 }]]) {
    await page.setViewportSize(viewport);
    // Nothing sticks out of the window or sideways out of the dialog and its cards.
    const cut = await page.evaluate(() => {
      const dlg = document.getElementById('wxDlg');
      const r = dlg.getBoundingClientRect();
      const out = [];
      if (r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) out.push('dialog outside the window');
      for (const e of [dlg, ...dlg.querySelectorAll('.wx-head, .wx-add, .wx-card, .wx-top, .wx-days, .wx-day, .wx-air')]) {
        if (e.scrollWidth > e.clientWidth + 1) out.push(`${e.className} is cut (${e.scrollWidth} > ${e.clientWidth})`);
      }
      return out;
    });
    assert.deepEqual(cut, [], `at ${name}`);
    await shot(`six-${name}`);
    await page.locator('#wxAir').scrollIntoViewIfNeeded();
    await shot(`six-${name}-end`);
  }
  await page.setViewportSize({ width: 1280, height: 860 });
  assert.deepEqual(studio.errors.filter((e) => !/status of [45]\d\d/.test(e)), []);
});

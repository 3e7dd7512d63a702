// The weather script's pure parts: codes to words and icons, the chip's
// glow and text, the sentence read on air in both units, the kept list.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageContext, plain } from './page_scripts.mjs';

const { ctx, table } = pageContext(['app.js', 'weather.js']);

const MIAMI = { name: 'Miami', area: 'Florida, United States', lat: 25.77, lon: -80.19 };
const OSLO = { name: 'Oslo', area: 'Norway', lat: 59.91, lon: 10.75 };
const LIMA = { name: 'Lima', area: 'Peru', lat: -12.05, lon: -77.04 };

// A weather entry with tomorrow's code, rain and high.
const weather = (temp, code, tomorrow) => ({
  temp, feels: temp, humidity: 60, wind: 9, code,
  days: tomorrow ? [{ date: '2025-06-02', hi: 1, lo: 0, code: 0, rain: 0 }, { date: '2025-06-03', lo: 0, ...tomorrow }] : [],
});

test('weather codes read as the first row they fit', () => {
  const look = (c) => { const { words, icon } = ctx.wxCode(c); return `${words} ${icon}`; };
  const rows = [
    [0, 'sunny ☀️'], [1, 'partly cloudy 🌤'], [2, 'partly cloudy 🌤'], [3, 'cloudy ☁️'], [4, 'foggy 🌫'],
    [45, 'foggy 🌫'], [48, 'foggy 🌫'], [51, 'drizzle 🌦'], [57, 'drizzle 🌦'], [61, 'rain 🌧'], [67, 'rain 🌧'],
    [71, 'snow 🌨'], [77, 'snow 🌨'], [80, 'rain showers 🌧'], [82, 'rain showers 🌧'], [85, 'snow showers 🌨'],
    [86, 'snow showers 🌨'], [87, 'thunderstorms ⛈'], [95, 'thunderstorms ⛈'], [99, 'thunderstorms ⛈'],
  ];
  for (const [code, want] of rows) assert.equal(look(code), want, `code ${code}`);
});

test('the chip glows amber, violet, white or blue with the top city\'s code', () => {
  table('wxGlow', [
    [0, '255,176,0'], [2, '255,176,0'], [3, '133,183,235'], [70, '133,183,235'], [71, '255,255,255'],
    [77, '255,255,255'], [80, '133,183,235'], [85, '255,255,255'], [86, '255,255,255'], [94, '133,183,235'],
    [95, '167,139,250'], [99, '167,139,250'],
  ]);
});

test('the chip shows the first two cities that have weather; the glow follows the first city', () => {
  const places = [MIAMI, OSLO, LIMA];
  const chip = (data) => plain(ctx.wxChipParts(places, data));
  assert.deepEqual(chip([weather(84, 1), weather(12, 71), weather(20, 95)]), {
    hidden: false, glow: '255,176,0',
    cities: [{ icon: '🌤', name: 'Miami', temp: '84°' }, { icon: '🌨', name: 'Oslo', temp: '12°' }],
  });
  // Miami has no weather yet: the others show, and the glow is cloudy's.
  assert.deepEqual(chip([null, weather(12, 85), weather(20, 95)]), {
    hidden: false, glow: '133,183,235',
    cities: [{ icon: '🌨', name: 'Oslo', temp: '12°' }, { icon: '⛈', name: 'Lima', temp: '20°' }],
  });
  assert.deepEqual(chip([null, null, weather(-3, 0)]).cities, [{ icon: '☀️', name: 'Lima', temp: '-3°' }]);
  assert.equal(chip([null, null, null]).hidden, true);
  assert.equal(chip([]).hidden, true);
});

test('the on-air sentence names each city with weather, tomorrow\'s rain or snow from 50 %, else its high', () => {
  const say = (places, data) => ctx.wxScript(places, data);
  assert.equal(say([MIAMI], [weather(84, 0, { code: 0, rain: 10, hi: 88 })]),
    "Here's your weather check. Miami, 84 degrees and sunny right now, tomorrow a high of 88. Stay tuned!");
  // The same in Celsius: the numbers are the service's, the words the same.
  assert.equal(say([MIAMI, OSLO], [weather(29, 2, { code: 61, rain: 80, hi: 31 }), weather(-4, 73, { code: 85, rain: 50, hi: -1 })]),
    "Here's your weather check. Miami, 29 degrees and partly cloudy right now, with a good chance of rain tomorrow. " +
    'Oslo, -4 degrees and snow right now, with a good chance of snow tomorrow. Stay tuned!');
  assert.equal(say([OSLO], [weather(-4, 73, { code: 85, rain: 49, hi: -1 })]),
    "Here's your weather check. Oslo, -4 degrees and snow right now, tomorrow a high of -1. Stay tuned!");
  // Rain with a snow code tomorrow, and no tomorrow at all.
  assert.equal(say([LIMA, OSLO], [null, weather(1, 3)]),
    "Here's your weather check. Oslo, 1 degrees and cloudy right now. Stay tuned!");
  assert.equal(say([LIMA], [weather(18, 45, { code: 71, rain: 100, hi: 19 })]),
    "Here's your weather check. Lima, 18 degrees and foggy right now, with a good chance of snow tomorrow. Stay tuned!");
  assert.equal(say([MIAMI, OSLO], [null, null]), '');
  assert.equal(say([], []), '');
});

test('forecast days are named by their US English weekday at noon', () => {
  table('wxWeekday', [
    ['2025-06-02', 'Mon'], ['2025-06-08', 'Sun'], ['2024-02-29', 'Thu'], ['2025-03-30', 'Sun'],
    ['2025-13-01', ''], ['2025-02-30', ''], ['yesterday', ''], [null, ''], ['2025-6-2', ''],
  ]);
});

test('the kept list: a damaged value gives the defaults, unusable places drop, at most six stay', () => {
  const seven = Array.from({ length: 7 }, (x, i) => ({ name: 'C' + i, area: '', lat: i, lon: i }));
  table('wxLoad', [
    [null, { unit: 'f', places: [] }],
    ['', { unit: 'f', places: [] }],
    ['{"unit":"c","places":[', { unit: 'f', places: [] }],
    ['[1,2]', { unit: 'f', places: [] }],
    ['"c"', { unit: 'f', places: [] }],
    ['{"unit":"c"}', { unit: 'c', places: [] }],
    ['{"unit":"kelvin","places":"Miami"}', { unit: 'f', places: [] }],
    [JSON.stringify({ unit: 'c', places: [MIAMI, null, { name: 'X' }, { name: 'Y', lat: '1', lon: 2 }, OSLO] }),
      { unit: 'c', places: [MIAMI, OSLO] }],
    [JSON.stringify({ places: [{ name: 7, lat: 1, lon: 2 }] }), { unit: 'f', places: [{ name: '7', area: '', lat: 1, lon: 2 }] }],
    [JSON.stringify({ unit: 'f', places: seven }), { unit: 'f', places: seven.slice(0, 6) }],
  ]);
});

test('a seventh city is refused; moving and removing carry each city\'s weather along', () => {
  const six = Array.from({ length: 6 }, (x, i) => ({ name: 'C' + i, area: '', lat: i, lon: i }));
  assert.deepEqual(plain(ctx.wxAdd(six, MIAMI)), { error: 'You can keep up to 6 cities. Remove one first.' });
  assert.deepEqual(plain(ctx.wxAdd(six.slice(0, 5), MIAMI)).places.map((p) => p.name), ['C0', 'C1', 'C2', 'C3', 'C4', 'Miami']);

  const places = [MIAMI, OSLO, LIMA];
  const data = [{ temp: 1 }, null, { temp: 3 }];
  const names = (r) => [r.places.map((p) => p.name), r.data];
  assert.deepEqual(names(plain(ctx.wxToTop(places, data, 2))), [['Lima', 'Miami', 'Oslo'], [{ temp: 3 }, { temp: 1 }, null]]);
  assert.deepEqual(names(plain(ctx.wxToTop(places, data, 1))), [['Oslo', 'Miami', 'Lima'], [null, { temp: 1 }, { temp: 3 }]]);
  assert.deepEqual(names(plain(ctx.wxToTop(places, data, 0))), [['Miami', 'Oslo', 'Lima'], data]);
  assert.deepEqual(names(plain(ctx.wxWithout(places, data, 0))), [['Oslo', 'Lima'], [null, { temp: 3 }]]);
  assert.deepEqual(names(plain(ctx.wxWithout(places, data, 2))), [['Miami', 'Oslo'], [{ temp: 1 }, null]]);
  // Data shorter than the list (a city just added) reads as none.
  assert.deepEqual(names(plain(ctx.wxWithout(places, [{ temp: 1 }], 0))), [['Oslo', 'Lima'], [null, null]]);
  assert.deepEqual(places.map((p) => p.name), ['Miami', 'Oslo', 'Lima'], 'the list itself is left as it was');
});

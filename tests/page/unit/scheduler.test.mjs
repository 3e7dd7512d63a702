// The scheduler script's pure functions, loaded after the scripts it builds
// on into a bare context: no document, so none of them starts itself.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import vm from 'node:vm';
import { pageContext, plain } from './page_scripts.mjs';

// One zone with a daylight-saving change for every local date below.
process.env.TZ = 'Europe/Berlin';

// The page has URL; the bare context gets the same one.
const { ctx, table } = pageContext(['app.js', 'ctxmenu.js', 'decks.js', 'fixinfo.js', 'library-list.js', 'autodj.js', 'layout.js', 'scheduler.js'], { URL });

// Local dates inside the context, so they are its own Date objects.
const at = (y, mo, d, h, mi, s = 0) => vm.runInContext(`new Date(${y}, ${mo - 1}, ${d}, ${h}, ${mi}, ${s})`, ctx);

const ALL = [0, 1, 2, 3, 4, 5, 6];
const show = (over) => ({
  id: 1, enabled: true, name: 'Show', kind: 'playlist', playlist: 'P', url: '', days: [0],
  start: '18:00', end: '20:00', color: '#3B9EFF', ...over,
});
const insert = (over) => ({
  id: 9, enabled: true, name: 'ID', every: 'hour', minute: 0, time: '12:00', days: ALL, timing: 'break', ...over,
});

test('clock labels are on the 12-hour clock and times read as minutes', () => {
  table('clock12', [
    [0, '12:00 AM'], [59, '12:59 AM'], [60, '1:00 AM'], [11 * 60 + 5, '11:05 AM'], [12 * 60, '12:00 PM'],
    [13 * 60 + 30, '1:30 PM'], [23 * 60 + 59, '11:59 PM'], [1440 + 90, '1:30 AM'],
  ]);
  table('toMinutes', [['06:00', 360], ['23:59', 1439], ['0:5', 5], ['00:00', 0]]);
  assert.ok(Number.isNaN(ctx.toMinutes('later')));
});

test('weekdays count from Monday, and day lists get their short labels', () => {
  // 14 December 2026 is a Monday.
  const days = [14, 15, 16, 17, 18, 19, 20].map((d) => ctx.weekdayOf(at(2026, 12, d, 12, 0)));
  assert.deepEqual(days, [0, 1, 2, 3, 4, 5, 6]);
  table('dayLabel', [
    [[ALL], 'Every day'], [[[6, 5, 4, 3, 2, 1, 0]], 'Every day'], [[[0, 1, 2, 3, 4]], 'Mon–Fri'],
    [[[5, 6]], 'Weekends'], [[[0, 2, 6]], 'Mon Wed Sun'], [[[3]], 'Thu'], [[[0, 1, 2, 3, 4, 5]], 'Mon Tue Wed Thu Fri Sat'],
  ]);
  table('relayHost', [['https://radio.example:8000/live', 'radio.example:8000'], ['not a link', 'another station'], ['', 'another station']]);
});

test('the show on now follows the runner rule, past midnight into the next day', () => {
  const late = show({ id: 2, name: 'Late', days: [0], start: '22:00', end: '02:00' });
  const off = show({ id: 3, name: 'Off', enabled: false, days: ALL, start: '00:00', end: '23:59' });
  const day = show({ id: 4, name: 'Day', days: [0, 1], start: '09:00', end: '12:00' });
  const twin = show({ id: 5, name: 'Twin', days: [0], start: '10:00', end: '11:00' });
  const shows = [off, late, day, twin];
  const name = (d, m) => (ctx.showOnNow(shows, d, m) || { name: null }).name;
  const rows = [
    [[0, 9 * 60], 'Day'], [[0, 10 * 60 + 30], 'Day'], [[0, 12 * 60], null], [[0, 8 * 60 + 59], null],
    [[0, 22 * 60], 'Late'], [[0, 23 * 60 + 59], 'Late'], [[1, 0], 'Late'], [[1, 119], 'Late'], [[1, 120], null],
    [[1, 22 * 60], null], [[0, 60], null], [[1, 9 * 60], 'Day'],
  ];
  for (const [[d, m], want] of rows) assert.equal(name(d, m), want, `day ${d} minute ${m}`);
  // Sunday's late show runs on into Monday.
  assert.equal(ctx.showOnNow([show({ days: [6], start: '23:00', end: '01:00' })], 0, 30)?.start, '23:00');
});

test('coming up lists events in time order, and within a minute show start, end, inserts, actions', () => {
  const sch = {
    enabled: true,
    shows: [
      show({ id: 1, name: 'Morning', days: [0], start: '10:00', end: '11:00', playlist: 'Hits' }),
      show({ id: 2, name: 'Relay', kind: 'relay', url: 'http://other.example/s', days: [0], start: '11:00', end: '12:00' }),
    ],
    inserts: [insert({ name: 'Top', every: 'hour', minute: 0, timing: 'now' }), insert({ name: 'Off', enabled: false })],
    actions: [{ id: 7, enabled: true, name: 'Live', action: 'go_vade', time: '11:00', days: [0] }],
  };
  const got = plain(ctx.comingUp(sch, at(2026, 12, 14, 9, 59, 30), 6)).map((e) => [e.kind, e.day, ctx.clock12(e.minute), e.name, e.detail]);
  assert.deepEqual(got, [
    ['show', 0, '10:00 AM', 'Morning', 'Hits · until 11:00 AM'],
    ['insert', 0, '10:00 AM', 'Top', 'right on time'],
    ['show', 0, '11:00 AM', '📡 Relay', 'relay from other.example · until 12:00 PM'],
    ['insert', 0, '11:00 AM', 'Top', 'right on time'],
    ['action', 0, '11:00 AM', 'Live', ''],
    ['end', 0, '12:00 PM', 'Relay ends', 'back to AutoDJ'],
  ]);
  // Morning's end at 11:00 is not listed: Relay is on then.
  // A show past midnight ends on the day after, and now itself is not listed.
  const late = { enabled: true, shows: [show({ name: 'Late', days: [6], start: '23:00', end: '01:00' })], inserts: [], actions: [] };
  const ev = plain(ctx.comingUp(late, at(2026, 12, 20, 23, 0), 2));
  assert.deepEqual(ev.map((e) => [e.kind, e.day, e.minute]), [['end', 0, 60], ['show', 6, 1380]]);
  assert.deepEqual(plain(ctx.comingUp({ enabled: false, shows: [], inserts: [], actions: [] }, at(2026, 12, 14, 0, 0), 6)), []);
});

test('the now card\'s share of a show counts on past midnight', () => {
  const late = show({ start: '22:00', end: '02:00' });
  table('showProgress', [
    [[late, 22 * 60], 0], [[late, 23 * 60], 25], [[late, 60], 75],
    [[show({ start: '18:00', end: '20:00' }), 19 * 60 + 30], 75],
  ]);
});

test('the week draws a show past midnight as two pieces, the second on the next day', () => {
  const pieces = (shows) => plain(ctx.weekPieces(shows)).map((p) => [p.day, p.from, p.to]);
  assert.deepEqual(pieces([show({ days: [0], start: '22:00', end: '02:00' })]), [[0, 1320, 1440], [1, 0, 120]]);
  assert.deepEqual(pieces([show({ days: [6], start: '23:00', end: '00:30' })]), [[0, 0, 30], [6, 1380, 1440]]);
  assert.deepEqual(pieces([show({ days: [2], start: '06:00', end: '09:00' })]), [[2, 360, 540]]);
  assert.deepEqual(pieces([show({ days: [2], start: '22:00', end: '00:00' })]), [[2, 1320, 1440]]);
  assert.deepEqual(pieces([show({ enabled: false }), show({ start: '10:00', end: '10:00' })]), []);
  // A click 23:30 down a column opens 23:00 to 01:00; 2 AM opens 2 to 4.
  table('slotAt', [[23.5 * 26, { start: '23:00', end: '01:00' }], [2 * 26, { start: '02:00', end: '04:00' }],
    [0, { start: '00:00', end: '02:00' }], [22 * 26 - 1, { start: '21:00', end: '23:00' }]]);
});

test('insert and action rows say when they play, on which days and how', () => {
  table('insertDetail', [
    [insert({ every: 'hour', minute: 5, timing: 'break' }), 'Every hour at :05 · Every day · station ID break'],
    [insert({ every: '30', minute: 15, timing: 'now', days: [5, 6] }), 'Every 30 min (:15 and :45) · Weekends · right on time'],
    [insert({ every: '30', minute: 45, timing: 'song_end' }), 'Every 30 min (:15 and :45) · Every day · after the song'],
    [insert({ every: 'time', time: '17:30', timing: '', days: [0, 1, 2, 3, 4] }), 'At 5:30 PM · Mon–Fri · after the song'],
  ]);
  table('actionDetail', [[{ time: '05:55', days: [0] }, 'At 5:55 AM · Mon']]);
});

test('saving checks in order, and overlaps are found in minutes of the week', () => {
  const news = show({ id: 50, name: 'Morning', days: [0], start: '08:00', end: '10:00' });
  const other = show({ id: 60, name: 'Drive', days: [0], start: '10:00', end: '12:00' });
  const overlap = (name, day) => `This overlaps “${name}” on ${day}. Change the time or the days.`;
  const rows = [
    // Ending exactly when the other begins is fine; one minute in is not.
    [['show', news, [other]], ''],
    [['show', { ...news, end: '10:01' }, [other]], overlap('Drive', 'Mon')],
    [['show', { ...news, start: '11:59', end: '13:00' }, [other]], overlap('Drive', 'Mon')],
    [['show', { ...news, start: '12:00', end: '13:00' }, [other]], ''],
    // The same show, a disabled one, and another day never clash.
    [['show', { ...news, id: 60, start: '10:00', end: '12:00' }, [other]], ''],
    [['show', { ...news, start: '10:00', end: '11:00' }, [{ ...other, enabled: false }]], ''],
    [['show', { ...news, days: [1] }, [other]], ''],
    // Across midnight: Monday 23:00-01:00 against Tuesday 00:30.
    [['show', { ...news, start: '23:00', end: '01:00' }, [{ ...other, days: [1], start: '00:30', end: '02:00' }]], overlap('Drive', 'Mon')],
    [['show', { ...news, start: '23:00', end: '01:00' }, [{ ...other, days: [1], start: '01:00', end: '02:00' }]], ''],
    // Across Sunday to Monday, both ways round.
    [['show', { ...news, days: [6], start: '23:00', end: '01:00' }, [{ ...other, days: [0], start: '00:59', end: '03:00' }]], overlap('Drive', 'Sun')],
    [['show', { ...news, days: [0], start: '00:00', end: '02:00' }, [{ ...other, days: [6], start: '22:00', end: '00:01' }]], overlap('Drive', 'Mon')],
    [['show', { ...news, days: [0], start: '00:00', end: '02:00' }, [{ ...other, days: [6], start: '22:00', end: '00:00' }]], ''],
    // The day named is the edited show's.
    [['relay', { ...news, kind: 'relay', url: 'http://x.example', days: [3, 4], start: '10:30', end: '11:00' }, [{ ...other, days: [4] }]], overlap('Drive', 'Fri')],
    // The checks before the overlap win, in order.
    [['show', { ...news, days: [], playlist: '' }, [other]], 'Pick at least one day.'],
    [['relay', { ...news, url: 'ftp://x.example' }, []], 'Paste the other station\'s stream link (it starts with http:// or https://).'],
    [['relay', { ...news, url: 'https://' }, []], 'Paste the other station\'s stream link (it starts with http:// or https://).'],
    [['relay', { ...news, url: 'https:// x' }, []], 'Paste the other station\'s stream link (it starts with http:// or https://).'],
    [['relay', { ...news, url: 'https://x', playlist: '' }, []], ''],
    [['show', { ...news, playlist: '' }, []], 'Pick a playlist for this show.'],
    [['show', { ...news, end: '08:00' }, [other]], 'Set a start and an end time.'],
    [['show', { ...news, start: '' }, []], 'Set a start and an end time.'],
    [['insert', insert({ source: '' }), []], 'Pick a sound file or a folder of sounds.'],
    [['insert', insert({ source: '/s/id.mp3', days: [] }), []], 'Pick at least one day.'],
    [['insert', insert({ source: '/s/id.mp3' }), [other]], ''],
    [['action', { days: [0], time: '06:00', action: 'stop' }, []], ''],
  ];
  table('checkItem', rows.map(([args, want]) => [args, want]));
});

test('blanks: a new show takes the next colour and today, inserts play every day as a break', () => {
  const monday = at(2026, 12, 14, 9, 0);
  const s = plain(ctx.blankItem('show', monday, 9));
  assert.equal(s.color, '#FF8A3D');
  assert.deepEqual([s.name, s.days, s.start, s.end, s.kind], ['New show', [0], '18:00', '20:00', 'playlist']);
  assert.deepEqual(plain(ctx.blankItem('relay', at(2026, 12, 20, 9, 0), 0)).days, [6]);
  assert.deepEqual(plain(ctx.blankItem('insert', monday, 0)).timing, 'break');
  assert.deepEqual(plain(ctx.blankItem('action', monday, 0)).name, 'Go live on the server');
  for (const n of ['New show', 'Relay', 'Station ID', 'Turn off AutoDJ']) assert.ok(ctx.isDefaultName(n), n);
  assert.ok(!ctx.isDefaultName('Breakfast'));
  const id = ctx.newItemId(1_700_000_000_000);
  assert.ok(id >= 17_000_000_000_000 && id <= 17_000_000_000_009 && Number.isSafeInteger(id));
  table('fileTitle', [['/s/Top of hour.mp3', 'Top of hour'], ['/s/.hidden', '.hidden'], ['/s/a.b.wav', 'a.b'], ['plain', 'plain']]);
});

test('the chip counts the last ten seconds to a break insert, and shows a break on air', () => {
  const sch = (over, enabled = true) => ({ enabled, shows: [], inserts: [insert(over)], actions: [] });
  const rows = [
    [[sch({}), null, at(2026, 12, 14, 11, 59, 50)], { seconds: 10 }],
    [[sch({}), null, at(2026, 12, 14, 11, 59, 49)], null],
    [[sch({}), null, at(2026, 12, 14, 11, 59, 59)], { seconds: 1 }],
    [[sch({}), null, at(2026, 12, 14, 12, 0, 0)], null],
    // Only breaks, only enabled, only on its days; off means no countdown.
    [[sch({ timing: 'now' }), null, at(2026, 12, 14, 11, 59, 55)], null],
    [[sch({ enabled: false }), null, at(2026, 12, 14, 11, 59, 55)], null],
    [[sch({ days: [1] }), null, at(2026, 12, 14, 11, 59, 55)], null],
    [[sch({ days: [1] }), null, at(2026, 12, 14, 23, 59, 55)], { seconds: 5 }],
    [[sch({}, false), null, at(2026, 12, 14, 11, 59, 55)], null],
    [[sch({ every: '30', minute: 15 }), null, at(2026, 12, 14, 11, 44, 52)], { seconds: 8 }],
    [[sch({ every: 'hour', minute: 75 }), null, at(2026, 12, 14, 11, 14, 52)], { seconds: 8 }],
    [[sch({ every: 'time', time: '17:30' }), null, at(2026, 12, 14, 17, 29, 51)], { seconds: 9 }],
    // At the spring change 01:59 is followed by 03:00.
    [[sch({}), null, at(2027, 3, 28, 1, 59, 50)], { seconds: 10 }],
    [[sch({}, false), { station_break: true }, at(2026, 12, 14, 8, 0)], { onAir: true }],
    [[sch({}), { station_break: false }, at(2026, 12, 14, 8, 0)], null],
  ];
  table('chipState', rows);
});

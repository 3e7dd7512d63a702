// The scheduler view against the real program, with the page's clock held
// on a Monday just before noon and page and program in one time zone: the
// now card and coming-up list, the week grid's blocks and its empty-spot
// clicks, the editor's checks and saving, the event rows and their
// switches, the station-ID chip and the log.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expectVisibleText, makeSong, openBrowser, startProgram, until, watchFaults } from './harness.mjs';

const ZONE = 'America/New_York';
// Monday 14 December 2026, 11:59:50 in that zone.
const NOW = new Date('2026-12-14T11:59:50-05:00');
// The program's scheduler clock (VORELL_TEST_CLOCK_OFFSET, whole seconds)
// runs from this moment as the program starts: away from every show, insert
// and action of the suite, so the running scheduler takes none of them up,
// and some fifteen seconds before the suite reaches the break the scheduler
// plays, so that its clock's next minute comes about fifteen seconds later.
const PROGRAM_START = new Date('2026-12-14T10:20:30-05:00');
const HOUR_PX = 26;
const MARKUP = '<img src=x onerror="window.__pwned=1">';

const LOG = Array.from({ length: 10 }, (_, k) => `${String(10 - k).padStart(2, '0')}:00 · Line ${10 - k}`);

const SCHEDULE = {
  enabled: false,
  shows: [{
    id: 11, enabled: true, name: 'Late Night', playlist: 'Morning Mix', days: [0], start: '22:00', end: '02:00',
    color: '#A78BFA', start_mode: 'song_end', shuffle: false, back_to_autodj: true, kind: 'playlist', url: '',
    go_vade: false, stop_after: false,
  }],
  inserts: [{
    id: 21, enabled: true, name: MARKUP, icon: '🔔', source: '/nowhere/id.mp3', every: 'hour', minute: 0,
    time: '12:00', days: [0, 1, 2, 3, 4, 5, 6], timing: 'break',
  }, {
    id: 22, enabled: true, name: 'Half', icon: '🎵', source: '/nowhere/half.mp3', every: '30', minute: 15,
    time: '12:00', days: [5, 6], timing: 'now',
  }],
  actions: [{ id: 31, enabled: true, name: 'Go live on the server', icon: '🔴', action: 'go_vade', time: '05:55', days: [0, 1, 2, 3, 4] }],
};

let root;
let clockOffset;
let program;
let context;
let page;
let faults;

before(async () => {
  root = mkdtempSync(join(tmpdir(), 'vade-scheduler-page-'));
  // The browser first: its start takes the longest and varies the most, and
  // the program's clock should be where PROGRAM_START plans it.
  context = await openBrowser(join(root, 'profile'));
  page = context.pages()[0] ?? await context.newPage();
  faults = watchFaults(page);
  const cdp = await context.newCDPSession(page);
  await cdp.send('Emulation.setTimezoneOverride', { timezoneId: ZONE });
  await page.clock.setFixedTime(NOW);
  clockOffset = Math.round((PROGRAM_START.getTime() - Date.now()) / 1000);
  program = await startProgram({
    env: { TZ: ZONE, VORELL_TEST_CLOCK_OFFSET: String(clockOffset) },
    files: {
      'schedule.json': JSON.stringify(SCHEDULE),
      'schedule_state.json': JSON.stringify({ current_show: null, base: null, log: LOG }),
    },
  });
  // A saved playlist for the editor's choice.
  const lists = join(program.dataDir, 'playlists');
  mkdirSync(lists, { recursive: true });
  writeFileSync(join(lists, 'Morning Mix.m3u8'), '#EXTM3U\n/nowhere/a.mp3\n/nowhere/b.mp3\n');
  await page.goto(program.address);
  await page.waitForFunction(() => typeof schedule !== 'undefined' && schedule.shows.length > 0
    && document.querySelectorAll('#week .wk-block').length > 0);
  await page.click('#tabScheduler');
});

after(async () => {
  await context?.close().catch(() => {});
  program?.stop();
  if (program) rmSync(program.root, { recursive: true, force: true });
  if (root) rmSync(root, { recursive: true, force: true });
});

const saved = () => page.evaluate(() => invoke('schedule_get'));
const texts = (sel) => page.$$eval(sel, (list) => list.map((e) => e.textContent));
const editorOpen = () => page.$eval('#schEditorWrap', (e) => !e.hidden);
// The editor shows once it has the saved playlists.
const editorShown = () => page.waitForFunction(() => !document.getElementById('schEditorWrap').hidden);

// Clicks a day column at the height of `minutes` past midnight.
async function clickWeek(day, minutes) {
  const box = await page.evaluate(([d, y]) => {
    const col = document.querySelectorAll('#week .wk-col')[d];
    const wrap = document.querySelector('.week-wrap');
    wrap.scrollIntoView({ block: 'start' });
    wrap.scrollTop = Math.max(0, y - 100);
    const r = col.getBoundingClientRect();
    return { x: r.left + 6, y: r.top + y };
  }, [day, (minutes / 60) * HOUR_PX]);
  await page.mouse.click(box.x, box.y);
}

test('the page runs in the program\'s zone and starts from the saved schedule', async () => {
  assert.equal(await page.evaluate(() => Intl.DateTimeFormat().resolvedOptions().timeZone), ZONE);
  assert.equal(await page.evaluate(() => new Date().getHours()), 11);
  assert.equal(await page.textContent('#btnSchOn'), 'Scheduler OFF');
  assert.equal(await page.textContent('#schNowTitle'), 'AutoDJ');
  assert.equal(await page.textContent('#schNowSub'), 'No show right now — AutoDJ plays your playlist');
  assert.equal(await page.textContent('#schNext'), 'Next show: Late Night · 10:00 PM');
  assert.deepEqual((await texts('#schUpcoming li')).slice(0, 2),
    [`12:00 PM${MARKUP} · station ID break`, `1:00 PM${MARKUP} · station ID break`]);
  assert.deepEqual(await page.$$eval('#schUpcoming li', (l) => l.map((e) => e.className)),
    ['up-insert', 'up-insert', 'up-insert', 'up-insert', 'up-insert', 'up-insert']);
  // The grid opens at 6 AM.
  await page.waitForFunction((px) => document.querySelector('.week-wrap').scrollTop === px, 6 * HOUR_PX);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

test('the log shows the newest eight lines the scheduler answers', async () => {
  const lines = await until(() => texts('#schLog li'), (l) => l.length === 8, 'the log list');
  assert.deepEqual(lines, LOG.slice(0, 8));
});

test('a show past midnight draws as two blocks, Monday to midnight and Tuesday from midnight', async () => {
  const blocks = await page.$$eval('#week .wk-col', (cols) => cols.flatMap((c, d) => [...c.querySelectorAll('.wk-block')]
    .map((b) => [d, b.style.top, b.style.height, b.title, b.querySelector('b').textContent,
      b.style.getPropertyValue('--c')])));
  assert.deepEqual(blocks, [
    [0, `${22 * HOUR_PX}px`, `${2 * HOUR_PX - 2}px`, 'Late Night · 10:00 PM–2:00 AM', 'Late Night', '#A78BFA'],
    [1, '0px', `${2 * HOUR_PX - 2}px`, 'Late Night · 10:00 PM–2:00 AM', 'Late Night', '#A78BFA'],
  ]);
  assert.deepEqual(await page.$$eval('#week .wk-day', (l) => l.map((e) => e.className)),
    ['wk-day today', 'wk-day', 'wk-day', 'wk-day', 'wk-day', 'wk-day', 'wk-day']);
  // A block opens its show for editing.
  await page.locator('#week .wk-col').nth(1).locator('.wk-block').click();
  await editorShown();
  assert.equal(await page.textContent('#edTitle'), 'Edit · Late Night');
  assert.deepEqual(await page.$$eval('#schEditorWrap .ed-kind', (l) => l.map((b) => b.disabled)), [false, true, true, true]);
  await page.keyboard.press('Escape');
  assert.equal(await editorOpen(), false);
});

test('a click at 23:30 opens a new show from 23:00 to 01:00 on that day', async () => {
  await clickWeek(2, 23 * 60 + 30);
  await editorShown();
  assert.equal(await page.textContent('#edTitle'), 'New show');
  assert.deepEqual([await page.inputValue('#edStart'), await page.inputValue('#edEnd')], ['23:00', '01:00']);
  assert.deepEqual(await page.$$eval('#edDays button', (l) => l.map((b) => b.classList.contains('on'))),
    [false, false, true, false, false, false, false]);
  assert.equal(await page.isHidden('#edDelete'), true);
  assert.deepEqual(await page.$$eval('#edPlaylist option', (l) => l.map((o) => o.textContent)), ['Morning Mix (2)']);
  await page.click('#edCancel');
  assert.equal(await editorOpen(), false);
});

test('an overlapping show is refused with the other show and the day, and a fitting one is saved', async () => {
  await clickWeek(0, 21 * 60 + 10);
  await editorShown();
  assert.deepEqual([await page.inputValue('#edStart'), await page.inputValue('#edEnd')], ['21:00', '23:00']);
  await page.fill('#edName', 'Warm Up');
  await page.click('#edSave');
  await expectVisibleText(page.locator('#edMsg'), 'This overlaps “Late Night” on Mon. Change the time or the days.');
  assert.equal(await page.getAttribute('#edMsg', 'class'), 'msg bad-text');
  assert.equal((await saved()).shows.length, 1);
  // Ending exactly when Late Night begins is fine.
  await page.fill('#edEnd', '22:00');
  await page.click('#edSave');
  await page.waitForFunction(() => document.getElementById('schEditorWrap').hidden);
  const shows = (await until(saved, (s) => s.shows.length === 2, 'the new show saved')).shows;
  const { id, ...rest } = shows[1];
  assert.ok(id > 0);
  assert.deepEqual(
    [rest.name, rest.playlist, rest.days, rest.start, rest.end, rest.kind, rest.start_mode, rest.back_to_autodj],
    ['Warm Up', 'Morning Mix', [0], '21:00', '22:00', 'playlist', 'song_end', true]);
  assert.equal(await page.locator('#week .wk-col').nth(0).locator('.wk-block').count(), 2);
  assert.equal(await page.textContent('#schNext'), 'Next show: Warm Up · 9:00 PM');
});

test('a relay needs a proper stream link, and its test shows what the link did', async () => {
  await page.click('#btnAddShow');
  await editorShown();
  await page.click('#schEditorWrap .ed-kind[data-kind="relay"]');
  await page.waitForFunction(() => document.getElementById('edTitle').textContent === 'New relay');
  assert.equal(await page.textContent('#edTitle'), 'New relay');
  assert.equal(await page.textContent('#edSave'), 'Save relay');
  assert.equal(await page.inputValue('#edName'), 'Relay');
  for (const link of ['ftp://radio.example/live', 'https://', '']) {
    await page.fill('#edUrl', link);
    await page.click('#edSave');
    await expectVisibleText(page.locator('#edMsg'),
      'Paste the other station\'s stream link (it starts with http:// or https://).');
  }
  // An empty link only puts the focus on the field.
  await page.click('#edTestUrl');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'edUrl');
  await page.fill('#edUrl', 'http://127.0.0.1:1/none');
  await page.click('#edTestUrl');
  const msg = await until(() => page.textContent('#edUrlMsg'), (t) => t.startsWith('❌ '), 'the link test failing');
  assert.ok(msg.length > 2);
  assert.equal(await page.getAttribute('#edUrlMsg', 'class'), 'msg bad-text');
  assert.equal(await page.isEnabled('#edTestUrl'), true);
  assert.equal(await page.textContent('#edTestUrl'), '▶ Test');
  await page.click('#schEditorWrap', { position: { x: 5, y: 5 } });
  assert.equal(await editorOpen(), false);
  assert.equal((await saved()).shows.length, 2);
});

test('insert and action rows: details, the switch that saves at once, editing and deleting', async () => {
  assert.deepEqual(await texts('#events li .sch-what small'),
    ['Every hour at :00 · Every day · station ID break', 'Every 30 min (:15 and :45) · Weekends · right on time']);
  assert.deepEqual(await texts('#events li .sch-what b'), [MARKUP, 'Half']);
  assert.deepEqual(await texts('#actions li'), ['🔴Go live on the serverAt 5:55 AM · Mon–Fri']);
  const half = page.locator('#events li').nth(1);
  await half.locator('.mini-switch').click();
  await until(saved, (s) => s.inserts[1].enabled === false, 'the switch saved');
  assert.equal(await editorOpen(), false);
  assert.match(await half.getAttribute('class'), /\boff\b/);

  await half.click();
  await editorShown();
  assert.equal(await page.textContent('#edTitle'), 'Edit · Half');
  assert.deepEqual([await page.inputValue('#edEvery'), await page.inputValue('#edMinute')], ['30', '15']);
  assert.equal(await page.isHidden('#edTimeF'), true);
  assert.equal(await page.$eval('input[name="edStartMode"]:checked', (e) => e.value), 'now');
  await page.click('#edDelete');
  assert.equal(await page.textContent('#edDelete'), 'Click again to delete');
  await page.click('#edDelete');
  await until(saved, (s) => s.inserts.length === 1, 'the insert deleted');
  assert.equal(await editorOpen(), false);

  // A new action: its default name follows the choice, and actions keep time order.
  await page.click('#btnAddAction');
  await editorShown();
  assert.equal(await page.inputValue('#edName'), 'Go live on the server');
  await page.selectOption('#edAction', 'autodj_on');
  assert.equal(await page.inputValue('#edName'), 'Turn on AutoDJ');
  await page.fill('#edActTime', '05:00');
  await page.click('#edSave');
  const actions = (await until(saved, (s) => s.actions.length === 2, 'the action saved')).actions;
  assert.deepEqual(actions.map((a) => [a.name, a.time, a.icon, a.action]),
    [['Turn on AutoDJ', '05:00', '🎛️', 'autodj_on'], ['Go live on the server', '05:55', '🔴', 'go_vade']]);
});

test('the chip counts down to a break only while the schedule is on', async () => {
  assert.equal(await page.isHidden('#sidChip'), true);
  await page.click('#btnSchOn');
  assert.equal(await page.textContent('#btnSchOn'), 'Scheduler ON');
  assert.match(await page.getAttribute('#btnSchOn', 'class'), /\bon\b/);
  await page.waitForFunction(() => !document.getElementById('sidChip').hidden);
  assert.equal(await page.textContent('#sidChip'), '🔔 Station ID in 0:10');
  assert.equal(await page.getAttribute('#sidChip', 'class'), 'sid-chip');
  await until(saved, (s) => s.enabled === true, 'the switch saved');
  await page.click('#btnSchOn');
  await page.waitForFunction(() => document.getElementById('sidChip').hidden);
  await until(saved, (s) => s.enabled === false, 'the switch saved');
});

// The program's own clock, not the page's: the runner plays the break at
// its clock's next minute, and the chip follows the mixer status.
test('a break the scheduler plays shows on the chip, which stops it, and in the log', { timeout: 120_000 }, async () => {
  const sound = makeSong(root, 'jingle.mp3', { seconds: 60, freq: 880 });
  const hhmm = (d) => new Intl.DateTimeFormat('en-GB', { timeZone: ZONE, hour: '2-digit', minute: '2-digit', hourCycle: 'h23' })
    .format(d);
  const programNow = Date.now() + clockOffset * 1000;
  const time = hhmm(new Date(programNow + 65_000));
  await page.evaluate((insert) => invoke('schedule_save', {
    schedule: { ...schedule, enabled: true, inserts: [insert] },
  }), { id: 40, enabled: true, name: 'Jingle', icon: '🔔', source: sound, every: 'time', minute: 0, time,
    days: [0, 1, 2, 3, 4, 5, 6], timing: 'break' });
  await page.waitForFunction(() => document.getElementById('sidChip').className === 'sid-chip on',
    null, { timeout: 100_000 });
  assert.equal(await page.textContent('#sidChip'), '🔔 Station ID on air Stop');
  assert.equal(await page.textContent('#sidChip u'), 'Stop');
  await page.click('#sidChip');
  // The page's own copy is still switched off: no countdown follows.
  await page.waitForFunction(() => document.getElementById('sidChip').hidden);
  assert.equal((await page.evaluate(() => invoke('mixer_status'))).station_break, false);
  await until(() => texts('#schLog li'), (l) => l[0] === `${time} · Jingle on the air`, 'the log line', 20_000);
  await page.evaluate(() => invoke('schedule_save', { schedule: { ...schedule, enabled: false } }));
});

test('no console faults along the way', () => {
  assert.deepEqual(faults, []);
});

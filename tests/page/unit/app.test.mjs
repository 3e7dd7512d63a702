// The main page script's pure functions, loaded into a bare context: no
// document, so the script must not start itself.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import vm from 'node:vm';
import { pageContext, plain } from './page_scripts.mjs';

const { ctx, table } = pageContext(['app.js']);

const GB = 1073741824;

test('loading without a document starts nothing', () => {
  assert.equal(vm.runInContext('settings', ctx), null);
  assert.equal(vm.runInContext('busy', ctx), false);
  assert.deepEqual(plain(vm.runInContext('status', ctx)), {});
});

test('formatters', () => {
  table('fmtBytes', [
    [0, '0 MB'], [undefined, '0 MB'], [1048576, '1.0 MB'], [1572864, '1.5 MB'],
    [GB - 1048576, '1023.0 MB'], [GB, '1.00 GB'], [1.5 * GB, '1.50 GB'],
  ]);
  table('fmtDuration', [
    [3725, '1:02:05'], [0, '0:00:00'], [-5, '0:00:00'], [59.9, '0:00:59'], [36000, '10:00:00'],
  ]);
  table('fmtLen', [
    [0, '0:00'], [-3, '0:00'], [59.5, '1:00'], [3599.4, '59:59'], [3600, '1:00:00'], [3725, '1:02:05'],
  ]);
  table('fmtGain', [[1.5, '+1.5 dB'], [0, '0 dB'], [-3, '-3 dB'], ['2', '+2 dB'], ['x', '0 dB']]);
});

test('form normalisations', () => {
  table('cleanHost', [
    ['  https://radio.example.com/live/stream ', 'radio.example.com'],
    ['HTTP://a.example.org', 'a.example.org'],
    ['a.example.org/', 'a.example.org'],
    ['10.0.0.5', '10.0.0.5'],
    ['', ''],
  ]);
  table('portValue', [['', 8000], ['0', 8000], ['abc', 8000], ['8010', 8010], ['80x', 80], ['70000', 70000]]);
  table('sidValue', [['', 1], ['0', 1], ['-4', 1], ['3', 3], ['x', 1]]);
  table('textOr', [[['  ', '/stream'], '/stream'], [[' /live ', '/stream'], '/live'], [['', 'source'], 'source']]);
  table('gbValue', [['-5', 0], ['', 0], ['x', 0], ['2.5', 2.5], ['10', 10]]);
  table('numberOr0', [['', 0], ['-3.5', -3.5], ['abc', 0]]);
});

test('sanitize replaces unsafe characters and trims dots and hyphens', () => {
  table('sanitize', [
    ['My Station', 'My-Station'],
    ['a<b>c:d"e/f\\g|h?i*j', 'a-b-c-d-e-f-g-h-i-j'],
    ['..-x-..', 'x'],
    ['tab\there\n', 'tab-here'],
    ['\u0000x\u001f', 'x'],
    ['Café Ünï', 'Café-Ünï'],
    ['a.b-c', 'a.b-c'],
    ['', 'untitled'],
    ['. -', 'untitled'],
  ]);
});

test('file-name pattern and the three example names', () => {
  const d = new Date(2026, 2, 5, 7, 8, 9);
  const pattern = '{station}_{show}_{year}-{month}-{day}_{hour}{min}';
  table('renderPattern', [
    [[pattern, 'My Station', 'Morning Show', d], 'My-Station_Morning-Show_2026-03-05_0708'],
    [['{sec}{sec}{foo}', 'a', 'b', d], '0909{foo}'],
    [['{station}/{show}', 'A/B', '', d], 'A-B/untitled'],
  ]);
  const day = new Date(2026, 10, 2, 15, 30);
  const archive = (mode, extra = {}) => ({ mode, filename: pattern, windows: [], ...extra });
  table('exampleNames', [
    [[archive('schedule', { windows: [{ name: 'Breakfast' }] }), 'Radio X', day],
      ['Radio-X_Breakfast_2026-11-02_0600.mp3', 'Radio-X_Breakfast_2026-11-02_0700.mp3',
        'Radio-X_Breakfast_2026-11-02_0800.mp3']],
    [[archive('schedule'), 'R', day], ['R_Show_2026-11-02_0600.mp3', 'R_Show_2026-11-02_0700.mp3', 'R_Show_2026-11-02_0800.mp3']],
    [[archive('always'), 'R', day], ['R_Logger_2026-11-02_0600.mp3', 'R_Logger_2026-11-02_0700.mp3', 'R_Logger_2026-11-02_0800.mp3']],
    [[archive('vade', { filename: '{year}/{month}/{hour}' }), 'R', day],
      ['2026-11-06.mp3', '2026-11-07.mp3', '2026-11-08.mp3']],
  ]);
});

test('archive folder base and titles', () => {
  table('arcBase', [
    ['/home/u/Documents/VORELL Archives/{year}/{month}', '/home/u/Documents/VORELL Archives'],
    ['/srv/radio/', '/srv/radio'],
    ['rel/dir/{year}', 'rel/dir'],
    ['/a/b\\c/{year}', '/a/b\\c'],
    ['/{station}/x', ''],
    ['', ''],
  ]);
  table('arcTitle', [
    ['/x/Morning_Show_2026-11-02_0600.mp3', 'Morning Show'],
    ['Morning_Show_2026-11-02_0600.MP3', 'Morning Show'],
    ['/x/Talk--Time__2026-01-01_1230_part2.mp3', 'Talk Time'],
    ['/x/Jazz Night.mp3', 'Jazz Night'],
    ['/x/Show 2026-11-02_930.mp3', 'Show'],
    ['/x/2026-11-02_0600.mp3', '2026-11-02_0600.mp3'],
    ['/x/__.mp3', '__.mp3'],
  ]);
});

test('disk bars keep a tiny archive visible', () => {
  table('diskParts', [
    [{ total: 100 * GB, free: 40 * GB, archive_bytes: 10 * GB }, { other: 50, arc: 10 }],
    [{ total: 1000, free: 400, archive_bytes: 1 }, { other: 59.9, arc: 0.8 }],
    [{ total: 100, free: 0, archive_bytes: 500 }, { other: 0, arc: 100 }],
    [{ total: 100, free: 100, archive_bytes: 0 }, { other: 0, arc: 0 }],
    [{ total: 0, free: 5, archive_bytes: 1 }, null],
  ]);
});

const off = { running: false, broadcasting: false, stream: { state: '', vade_since: null } };
const live = (stream, extra = {}) => ({ running: true, broadcasting: true, started_at: 100, stream, outputs: [], ...extra });

test('air pill and server tile follow the engine and the main stream', () => {
  const rows = [
    [off, { text: 'OFF AIR', cls: 'pill-off', since: null }, 'Off'],
    [{}, { text: 'OFF AIR', cls: 'pill-off', since: null }, 'Off'],
    [{ running: true, broadcasting: false, started_at: 100, stream: {} },
      { text: 'RECORDING ONLY', cls: 'pill-rec', since: 100 }, 'Not broadcasting'],
    [live({ state: 'vade', vade_since: 150 }), { text: 'ON AIR', cls: 'pill-vade', since: 150 }, 'Vade'],
    [live({ state: 'reconnecting' }), { text: 'RECONNECTING', cls: 'pill-wait', since: null }, 'Reconnecting…'],
    [live({ state: 'connecting' }), { text: 'CONNECTING', cls: 'pill-wait', since: null }, 'Connecting…'],
    [live({ state: 'idle' }), { text: 'CONNECTING', cls: 'pill-wait', since: null }, 'Off'],
    [live({ state: '' }), { text: 'CONNECTING', cls: 'pill-wait', since: null }, 'Starting…'],
  ];
  for (const [s, pill, tile] of rows) {
    assert.deepEqual(plain(ctx.airState(s)), pill, JSON.stringify(s));
    assert.equal(ctx.serverTile(s), tile, JSON.stringify(s));
  }
});

test('listener total and its sub-line', () => {
  const main = (extra) => ({ state: 'vade', listeners: null, listeners_peak: null, listeners_max: null, ...extra });
  const out = (stream) => ({ name: 'B', bitrate: 128, stream });
  table('listenerSummary', [
    [off, { total: null, sub: '' }],
    [live(main()), { total: null, sub: 'checking the server…' }],
    [live(main({ listeners: 3 }), { outputs: [out(main({ listeners: 4 }))] }), { total: 7, sub: 'on 2 outputs' }],
    [live(main({ listeners: 3, listeners_peak: 9, listeners_max: 100 })), { total: 3, sub: 'peak 9 · max 100' }],
    [live(main({ listeners: 0, listeners_peak: 2 })), { total: 0, sub: 'peak 2' }],
    // One stream counted: the peak and maximum shown are the main stream's.
    [live(main({ state: 'connecting', listeners_peak: 5, listeners_max: 50 }), { outputs: [out(main({ listeners: 2 }))] }),
      { total: 2, sub: 'peak 5 · max 50' }],
    [live(main({ listeners: 1, listeners_peak: 5, listeners_max: 50 }), { outputs: [out(main({ listeners: 2 }))] }),
      { total: 3, sub: 'on 2 outputs' }],
    [live({ state: 'connecting', listeners: 4 }), { total: null, sub: '' }],
    [{ running: true, broadcasting: false, stream: main({ listeners: 4 }) }, { total: null, sub: '' }],
  ]);
});

test('meter width and colour from the peak', () => {
  table('meterFill', [
    [0, { pct: 0, color: 'var(--green)' }],
    [1, { pct: 100, color: 'var(--red)' }],
    [2, { pct: 100, color: 'var(--red)' }],
    [0.001, { pct: 0, color: 'var(--green)' }],
  ]);
  const half = ctx.meterFill(0.5); // about -6 dB
  assert.ok(Math.abs(half.pct - 89.966) < 0.01, String(half.pct));
  assert.equal(half.color, 'var(--amber)');
  assert.equal(ctx.meterFill(0.3).color, 'var(--green)'); // about -10.5 dB
  assert.equal(ctx.meterFill(0.75).color, 'var(--red)'); // about -2.5 dB
});

test('extra outputs pair with the running streams and show their state', () => {
  const o = (enabled, host) => ({ enabled, server: { host } });
  const running = [{ name: 'B', stream: { state: 'vade' } }, { name: 'D', stream: { state: 'connecting' } }];
  assert.deepEqual(plain(ctx.pairOutputs([o(true, 'b'), o(false, 'c'), o(true, '  '), o(true, 'd')], running)),
    [{ state: 'vade' }, null, null, { state: 'connecting' }]);
  assert.deepEqual(plain(ctx.pairOutputs([o(true, 'b')], [])), [null]);
  table('outputLine', [
    [[false, { state: 'vade' }], { text: 'off', cls: 'muted' }],
    [[true, { state: 'vade', listeners: 12 }], { text: '● live · 12', cls: 'ok' }],
    [[true, { state: 'vade', listeners: null }], { text: '● live', cls: 'ok' }],
    [[true, { state: 'idle' }], { text: '', cls: 'warn' }],
    [[true, null], { text: '', cls: 'warn' }],
    [[true, { state: 'reconnecting' }], { text: '● connecting', cls: 'warn' }],
  ]);
});

test('archive status line', () => {
  const run = (archive, extra = {}) => ({ running: true, broadcasting: true, archive, ...extra });
  table('archiveLine', [
    [[run({ state: 'recording' }), false], { text: 'Archives are off.', cls: '' }],
    [[off, true], { text: 'Archives start when you Go Vade or press Record only.', cls: '' }],
    [[run({ state: 'recording', current_file: '/a/b/Show_2026-01-01_0600.mp3', current_bytes: 1048576,
      file_count: 3, total_bytes: 3 * 1048576, free_bytes: 2 * GB, message: '' }), true],
    { text: '● Recording Show_2026-01-01_0600.mp3 · 1.0 MB · 3 files, 3.0 MB total · 2.00 GB free', cls: 'rec' }],
    [[run({ state: 'recording', current_file: '/m/x.mp3', current_bytes: 0, file_count: 0, free_bytes: null,
      moved_to: '/m', message: 'Saved to Music instead' }), true],
    { text: '● Recording x.mp3 · 0 MB — Saved to Music instead', cls: 'rec' }],
    [[run({ state: 'low_disk', message: 'Paused: disk almost full', file_count: 2, total_bytes: 5 }), true],
      { text: 'Paused: disk almost full', cls: 'bad' }],
    [[run({ state: 'error', message: 'No access' }), true], { text: 'No access', cls: 'bad' }],
    [[run({ state: 'waiting', message: '', file_count: 0, free_bytes: 0 }), true], { text: 'Waiting… · 0 MB free', cls: '' }],
  ]);
});

test('a looked-up station fills the connection', () => {
  const rows = [
    // [stored name, stored bitrate, station] -> [name, bitrate, type, sid]
    [['My Station', 320, { server_type: 'icecast', sid: 0, kbps: 128 }], ['Owls FM', 128, 'icecast', 1]],
    [['  my STATION ', 96, { kbps: 128 }], ['Owls FM', 96, 'shoutcast2', 1]],
    [['', 128, { sid: 3 }], ['Owls FM', 128, 'shoutcast2', 3]],
    [['Night Owls', 192, { kbps: 0 }], ['Night Owls', 192, 'shoutcast2', 1]],
  ];
  for (const [[name, bitrate, extra], want] of rows) {
    vm.runInContext(`settings = { server: { station_name: ${JSON.stringify(name)}, host: '', port: 8000,
      password: '' }, audio: { bitrate: ${bitrate} } };`, ctx);
    ctx.applyStation({ status: 'active', name: 'Owls FM', host: 'h.example.com', port: 8010, password: 'pw', ...extra });
    const s = plain(vm.runInContext('settings', ctx));
    assert.deepEqual([s.server.station_name, s.audio.bitrate, s.server.server_type, s.server.sid], want, name);
    assert.deepEqual([s.server.host, s.server.port, s.server.password], ['h.example.com', 8010, 'pw']);
  }
  vm.runInContext('settings = null', ctx);
});

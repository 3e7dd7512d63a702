// The video studio core without a browser: the settings defaults, the PC
// check's findings, the picture selector's entries, the sound pieces' body,
// and the web page source and the video sound's line against a fake
// `invoke` the test answers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import vm from 'node:vm';
import { pageContext, plain } from './page_scripts.mjs';

const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setImmediate(r));
};

test('the page defaults fill what is missing or out of range and keep the rest', () => {
  const { table } = pageContext(['video.js']);
  const defaults = {
    quality: '720p', fps: 30, show_logo: true, show_now_playing: true, show_clock: true, show_vade: true,
    file_sound: true, file_sound_gain: 1, audio_kbps: 128, destinations: [],
  };
  table('vDefaults', [
    [{}, defaults],
    [{ quality: '4k', fps: 0, audio_kbps: 160 }, defaults],
    [{ quality: '1080p', fps: 25, audio_kbps: 96, show_clock: false, file_sound: false, file_sound_gain: 0 },
      { ...defaults, quality: '1080p', fps: 25, audio_kbps: 96, show_clock: false, file_sound: false, file_sound_gain: 0 }],
    [{ audio_kbps: 192, destinations: [{ kind: 'youtube' }], web_url: 'x' },
      { ...defaults, audio_kbps: 192, destinations: [{ kind: 'youtube' }], web_url: 'x' }],
  ]);
});

test('the PC check names each finding, good or not', () => {
  const { table } = pageContext(['video.js']);
  const sw = '✅ Video encoder: your processor (works, uses more CPU)';
  const aac = '✅ Sound encoder: AAC, ready';
  table('pcFindings', [
    [[{ hw: true }, {}, { labels: ['Desk cam'] }],
      ['✅ Video encoder: your graphics card (fast, cool)', aac, '✅ Camera: Desk cam']],
    [[{ hw: false }, {}, { labels: ['A', 'B', 'C'] }], [sw, aac, '✅ Camera: A (+2 more)']],
    [[{ hw: false }, {}, { labels: [''] }], [sw, aac, '✅ Camera: found']],
    [[{ hw: false }, {}, { labels: [] }],
      [sw, aac, '❌ No camera found — plug one in (USB webcam or capture card).']],
    [[null, null, { blocked: true }], [
      "❌ This PC can't encode H.264 video here. Update the system and Chromium, then try again.",
      "❌ This PC can't encode AAC sound here. Update the system and Chromium, then try again.",
      "❌ Camera blocked — allow VORELL Vade to use the camera (the system's settings → Privacy → Camera).",
    ]],
  ]);
});

test('the picture selector lists the cameras, the sources, and the file by its name', () => {
  const { table } = pageContext(['video.js']);
  const rest = [
    { value: '__list', label: '📺 Video playlist' },
    { value: '__tv', label: '📡 Vade TV link (.m3u8)' },
    { value: '__web', label: '🌐 Web page (address)…' },
  ];
  const cams = [{ deviceId: 'a', label: 'Front' }, { deviceId: 'b', label: '' }];
  table('camOptions', [
    [[[], '', false], [
      { value: '', label: '📷 No camera found' },
      { value: '__file', label: '🎞 Play a video file from my PC…' }, ...rest]],
    [[cams, 'show.mp4', true], [
      { value: 'a', label: '📷 Front' }, { value: 'b', label: '📷 Camera 2' },
      { value: '__file', label: '🎞 show.mp4 (pick another…)' }, ...rest,
      { value: '__screen', label: '🖥 Share my screen or a window…' }]],
  ]);
  table('camValue', [
    [['camera', 'b', cams], 'b'],
    [['camera', 'gone', cams], 'a'],
    [['camera', '', []], ''],
    [['file', 'a', cams], '__file'],
    [['web', 'a', cams], '__web'],
  ]);
});

test('a sound piece is the rate, then every float of every block in order', () => {
  const { ctx } = pageContext(['call-audio.js', 'video.js'], { Float32Array, Uint8Array, DataView });
  const body = ctx.rawAudioBody(48000, [new Float32Array([0.5, -0.5]), new Float32Array([0.25, 1, -1, 0])]);
  const view = new DataView(body.buffer);
  assert.equal(body.byteLength, 4 + 6 * 4);
  assert.equal(view.getUint32(0, true), 48000);
  assert.deepEqual([...new Float32Array(body.buffer, 4)], [0.5, -0.5, 0.25, 1, -1, 0]);
  assert.equal(ctx.rawAudioBody(44100, []).byteLength, 4);
});

// The web page source with fake elements, timers and worker.
function webPage(globals = {}) {
  const calls = [];
  const answers = {};
  const invoke = (name, args) => new Promise((resolve, reject) => {
    const call = { name, args, resolve, reject };
    calls.push(call);
    if (name in answers) answers[name](call);
  });
  const els = {};
  // No picture selector: its options need a real document.
  const element = (id) => {
    if (id === 'vCam') return null;
    if (!els[id]) {
      els[id] = {
        id, value: '', textContent: '', hidden: false, classes: new Set(),
        classList: { toggle(c, on) { if (on) els[id].classes.add(c); else els[id].classes.delete(c); } },
        focus() {},
      };
    }
    return els[id];
  };
  const timers = [];
  const posted = [];
  const { ctx } = pageContext(['app.js', 'video-aac.js', 'video-output.js', 'video.js'], {
    invoke,
    document: { getElementById: element },
    setTimeout: (fn, ms) => timers.push({ fn, ms, kind: 'timeout' }),
    clearTimeout: () => {},
    setInterval: (fn, ms) => timers.push({ fn, ms, kind: 'interval', live: true }),
    clearInterval: (id) => { if (timers[id - 1]) timers[id - 1].live = false; },
    createImageBitmap: async (blob) => ({ bitmap: blob.size, close() {} }),
    Blob,
    ...globals,
  });
  const run = (code) => vm.runInContext(code, ctx);
  run('settings = { video: {} }; vSource = "web"');
  run('vHooks').vw = () => ({ postMessage: (m) => posted.push(m) });
  run('vHooks').vq = run('VQ');
  calls.length = 0;
  return { ctx, run, calls, answers, els: element, timers, posted };
}

test('the web page source opens only a typed address the program takes', async () => {
  const p = webPage();
  await p.ctx.startWeb();
  assert.equal(p.els('vMsg').textContent, 'Type the web page address first.');
  assert.ok(p.els('vMsg').classes.has('bad-text'));
  assert.deepEqual(p.calls, []);

  p.els('vWebUrl').value = '  file:///etc/hostname ';
  p.answers.webpage_open = (c) => c.reject("That web address doesn't look right");
  await p.ctx.startWeb();
  assert.deepEqual(plain(p.calls.map((c) => [c.name, c.args])),
    [['webpage_open', { url: 'file:///etc/hostname', width: 1280, height: 720 }]]);
  assert.equal(p.els('vMsg').textContent, "That web address doesn't look right");
  assert.equal(p.run('vWebOn'), false);
  assert.deepEqual(p.posted, []);
  await p.ctx.webFrame();
  assert.equal(p.calls.length, 1, 'no picture is asked for while off');
});

test('the web page reloads on its timer while on, and never after it stops', async () => {
  const p = webPage();
  p.els('vWebUrl').value = 'example.org';
  p.els('vWebRefresh').value = '5';
  p.answers.webpage_open = (c) => c.resolve(null);
  await p.ctx.startWeb();
  assert.equal(p.els('vMsg').textContent, 'Loading the page… it shows in the picture in a few seconds.');
  assert.deepEqual(plain(p.posted), [{ type: 'web', fps: 10 }]);
  assert.deepEqual(plain(p.run('settings.video')).web_refresh, 5);
  const reload = p.timers.find((t) => t.kind === 'interval');
  assert.equal(reload.ms, 300_000);
  reload.fn();
  assert.equal(p.calls.at(-1).name, 'webpage_reload');

  p.ctx.stopWeb();
  assert.equal(reload.live, false);
  assert.deepEqual(plain(p.posted.at(-1)), { type: 'web', fps: 0 });
  assert.equal(p.calls.at(-1).name, 'webpage_close');
  // The message's clearing after 4 s finds the source off and leaves it.
  p.timers.find((t) => t.ms === 4000).fn();
});

test('each tick asks for one picture at a time, draws only real pictures and stops when the viewer is gone', async () => {
  const p = webPage();
  p.els('vWebUrl').value = 'example.org';
  p.answers.webpage_open = (c) => c.resolve(null);
  await p.ctx.startWeb();
  p.posted.length = 0;
  const frames = () => p.calls.filter((c) => c.name === 'webpage_frame');

  p.ctx.webFrame();
  p.ctx.webFrame();
  assert.equal(frames().length, 1, 'a tick while a picture is awaited is skipped');
  frames()[0].resolve(new ArrayBuffer(100));
  await settle();
  assert.deepEqual(p.posted, [], '100 bytes are no picture');

  p.ctx.webFrame();
  frames()[1].resolve(new ArrayBuffer(101));
  await settle();
  assert.deepEqual(plain(p.posted), [{ type: 'frame', frame: { bitmap: 101 } }]);

  p.ctx.webFrame();
  frames()[2].reject('The picture took too long');
  await settle();
  assert.equal(p.run('vWebOn'), true, 'a passing failure waits for the next tick');

  p.ctx.webFrame();
  frames()[3].reject('The web page viewer ended');
  await settle();
  assert.equal(p.run('vWebOn'), false);
  assert.equal(p.els('vMsg').textContent, 'The web page viewer ended');
  assert.ok(p.els('vMsg').classes.has('bad-text'));
  assert.equal(p.calls.at(-1).name, 'webpage_close');
});

test('a start stopped while the page opens closes the viewer and stays off', async () => {
  const p = webPage();
  p.els('vWebUrl').value = 'example.org';
  const started = p.ctx.startWeb();
  p.ctx.stopWeb();
  p.calls[0].resolve(null);
  await started;
  assert.equal(p.run('vWebOn'), false);
  assert.deepEqual(p.posted, []);
  assert.deepEqual(p.calls.map((c) => c.name), ['webpage_open', 'webpage_close']);
});

test('the tab shows the PC check until it passed, and leaving stops the picture unless a video list plays', async () => {
  const stored = new Map();
  const localStorage = { getItem: (k) => stored.get(k) ?? null, setItem: (k, v) => stored.set(k, v) };
  const p = webPage({ localStorage, navigator: {} });
  p.run('vSource = "camera"; vWorker = {}');
  p.els('vSetup').hidden = true;
  p.ctx.videoViewShown(true);
  assert.equal(p.els('vSetup').hidden, true, 'nothing before the settings are bound');

  p.run('vBound = true');
  p.ctx.videoViewShown(true);
  assert.deepEqual([p.els('vSetup').hidden, p.els('vMain').hidden], [false, true]);

  stored.set('vorell.videoReady', 'sw');
  p.ctx.videoViewShown(true);
  await settle();
  assert.deepEqual([p.els('vSetup').hidden, p.els('vMain').hidden], [true, false]);
  assert.deepEqual(plain(p.posted.map((m) => m.type)), ['resume', 'cam'], 'resumed, and no camera here');

  p.posted.length = 0;
  p.run('var vlPlaying = true');
  p.ctx.videoViewShown(false);
  assert.deepEqual(p.posted, [], 'a playing video list keeps the picture');
  p.run('vlPlaying = false');
  p.ctx.videoViewShown(false);
  assert.deepEqual(plain(p.posted.map((m) => m.type)), ['cam', 'pause']);
});

// The video sound's calls so far, as [name, switch or the pieces' samples].
function soundCalls(p) {
  return p.calls.map((c) => [c.name,
    c.name === 'video_sound_in' ? [...new Float32Array(c.args.buffer, 4)] : plain(c.args)]);
}

// A piece of `n` samples at 48 kHz, each `v`.
const piece = (v, n = 2) => ({ rate: 48000, floats: [new Float32Array(n).fill(v)], count: n });
const ON = { on: true, gain: 1 };
const OFF = { on: false, gain: 1 };

// The page with the raw audio bodies of the callers' script.
const soundPage = () => webPage({ rawAudioBody: pageContext(['call-audio.js'], { Float32Array, Uint8Array, DataView }).ctx.rawAudioBody });

test('the video sound goes to the program in order, one call at a time, the pieces that waited going together', async () => {
  const p = soundPage();
  p.ctx.soundLine({ set: OFF });
  p.ctx.soundLine({ set: ON });
  p.ctx.soundLine(piece(0.5));
  p.ctx.soundLine(piece(0.25));
  assert.deepEqual(soundCalls(p), [['video_sound_set', OFF]], 'the switch on waits for the switch off');
  p.calls[0].resolve(null);
  await settle();
  assert.deepEqual(soundCalls(p).slice(1), [['video_sound_set', ON]], 'the pieces wait for the switch that lets them in');
  p.calls[1].reject('The program cannot be reached.');
  await settle();
  assert.deepEqual(soundCalls(p).slice(2), [['video_sound_in', [0.5, 0.5, 0.25, 0.25]]], 'a failed call does not stop the line');
  p.ctx.soundLine({ set: OFF });
  p.ctx.soundLine(piece(1));
  // No answer at all: past its time limit the call counts as failed.
  const limit = p.timers.filter((t) => t.ms === p.run('ANSWER_LIMIT_MS'));
  limit.at(-1).fn();
  await settle();
  assert.deepEqual(soundCalls(p).slice(3), [['video_sound_set', OFF]]);
  p.calls[3].resolve(null);
  await settle();
  assert.deepEqual(soundCalls(p).slice(4), [['video_sound_in', [1, 1]]]);
  p.calls[4].resolve(null);
  await settle();
  assert.equal(p.run('vSndSending'), false);
  p.ctx.soundLine({ set: ON });
  assert.deepEqual(soundCalls(p).slice(5), [['video_sound_set', ON]], 'an idle line sends at once');
});

test('while a call is out, half a second of pieces waits at most: the oldest go, the switches stay', async () => {
  const p = soundPage();
  const PIECE = 1920; // 20 ms of stereo at 48 kHz
  p.ctx.soundLine({ set: ON });
  for (let i = 0; i < 10; i++) p.ctx.soundLine(piece(i, PIECE));
  p.ctx.soundLine({ set: OFF });
  for (let i = 10; i < 30; i++) p.ctx.soundLine(piece(i, PIECE));
  const sent = [];
  for (let k = 0; k < 3; k++) {
    p.calls.at(-1).resolve(null);
    await settle();
    const [name, what] = soundCalls(p).at(-1);
    sent.push([name, name === 'video_sound_in' ? [...new Set(what)] : what, name === 'video_sound_in' ? what.length : 0]);
  }
  const range = (a, b) => Array.from({ length: b - a }, (_, i) => a + i);
  assert.deepEqual(sent, [
    ['video_sound_in', range(5, 10), 5 * PIECE],
    ['video_sound_set', OFF, 0],
    ['video_sound_in', range(10, 30), 20 * PIECE],
  ]);
});

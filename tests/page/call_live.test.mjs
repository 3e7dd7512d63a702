// A call-in from end to end: the studio page of the real program on air to
// a real icecast2 with deck A playing 440 Hz, a fake of the maker's
// call-in line, and a second Chromium as the caller's phone, whose
// microphone plays a 1 kHz tone. Driven by clicks in the studio, the
// caller is picked up and put on air: their tone is found in the stream
// icecast2 serves, and the show (without their own voice) is heard on the
// phone; in private they are off the stream and hear no show; hanging up
// ends the call.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  ICECAST, ICECAST_SOURCE_PASSWORD, expectVisibleText, makeSong, openBrowser, serveFiles, startIcecast, startStudio,
  until, watchFaults,
} from './harness.mjs';
import { decodePcm, goertzel } from './nginx_rtmp.mjs';
import { startCallLineFake } from './call_line_fake.mjs';

const ARTIFACTS = process.env.VORELL_PAGE_ARTIFACTS;
const MOUNT = '/callin';
const MUSIC_HZ = 440;
const CALLER_HZ = 1000;
// A tone counts as there at this amplitude (a full-scale sine is 1; both
// tones are made at 1/8, the music dips to about a third under the caller),
// and as missing below the quiet level.
const THERE = 0.01;
const QUIET = 0.003;
const KEY = 'ab'.repeat(24);

// The caller's phone: its microphone is the browser's fake capture device;
// it answers the studio's offer handed over by the test and keeps what it
// hears for the test to read.
const PHONE_PAGE = `<!doctype html>
<meta charset="utf-8">
<title>Phone</title>
<audio id="heard" autoplay muted></audio>
<script>
let mic = null;
let pc = null;
let ctx = null;
let analyser = null;
async function getMic() {
  // Voice processing off: a steady tone is what noise suppression removes.
  mic = await navigator.mediaDevices.getUserMedia({
    audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false },
  });
  return mic.getAudioTracks().length;
}
async function answerOffer(sdp) {
  pc = new RTCPeerConnection({ iceServers: [] });
  for (const t of mic.getTracks()) pc.addTrack(t, mic);
  pc.ontrack = (ev) => {
    const stream = ev.streams[0] || new MediaStream([ev.track]);
    // Chromium hands a remote stream to audio processing only while an
    // element plays it.
    document.getElementById('heard').srcObject = stream;
    ctx = new AudioContext();
    analyser = ctx.createAnalyser();
    analyser.fftSize = 32768;
    ctx.createMediaStreamSource(stream).connect(analyser);
    const mute = ctx.createGain();
    mute.gain.value = 0;
    analyser.connect(mute);
    mute.connect(ctx.destination);
  };
  await pc.setRemoteDescription({ type: 'offer', sdp });
  await pc.setLocalDescription(await pc.createAnswer());
  await new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') resolve();
    pc.addEventListener('icegatheringstatechange', () => { if (pc.iceGatheringState === 'complete') resolve(); });
  });
  return pc.localDescription.sdp;
}
const connection = () => (pc ? pc.connectionState : 'none');
function heard() {
  if (!analyser) return null;
  const a = new Float32Array(analyser.fftSize);
  analyser.getFloatTimeDomainData(a);
  return { rate: ctx.sampleRate, samples: Array.from(a) };
}
</script>
`;

let dir;
let icecast;
let fake;
let studio;
let page;
let faults;
let files;
let phoneBrowser;
let phone;
let callerId;

async function shot(name) {
  if (!ARTIFACTS) return;
  mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: join(ARTIFACTS, `call-live-${name}.png`) });
}

// The amplitudes of the music's, the caller's and an unused frequency in
// `samples`.
function tones(samples, rate) {
  return {
    music: goertzel(samples, rate, MUSIC_HZ),
    caller: goertzel(samples, rate, CALLER_HZ),
    other: goertzel(samples, rate, 700),
  };
}

const round = (t) => Object.fromEntries(Object.entries(t).map(([k, v]) => [k, Number(v.toFixed(4))]));

// `seconds` of the stream as icecast2 serves it to a listener, decoded,
// as the tones of each whole second; the first seconds are icecast2's
// burst of what was sent before.
async function listen(seconds) {
  const file = join(dir, `heard-${Date.now()}.mp3`);
  // A stream that stalls ends the read after 20 s.
  const ffmpeg = spawn('ffmpeg', ['-v', 'error', '-nostdin', '-y', '-rw_timeout', '20000000',
    '-i', `http://127.0.0.1:${icecast.port}${MOUNT}`, '-t', String(seconds), '-c', 'copy', file],
  { stdio: ['ignore', 'ignore', 'pipe'] });
  let errors = '';
  ffmpeg.stderr.on('data', (d) => { errors += d; });
  const code = await new Promise((resolve) => ffmpeg.on('exit', resolve));
  assert.equal(code, 0, `ffmpeg could not read the stream: ${errors}`);
  const rate = 48000;
  const samples = decodePcm(file, { rate });
  rmSync(file, { force: true });
  const bySecond = [];
  for (let at = 0; at + rate <= samples.length; at += rate) {
    bySecond.push(round(tones(samples.subarray(at, at + rate), rate)));
  }
  return bySecond;
}

// The tones in the last 0.7 s the phone heard.
async function phoneHears() {
  const got = await phone.evaluate(() => heard());
  return got ? round(tones(Float32Array.from(got.samples), got.rate)) : null;
}

before(async () => {
  if (!existsSync(ICECAST)) return;
  dir = mkdtempSync(join(tmpdir(), 'vade-call-live-'));
  const made = spawnSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i',
    `sine=frequency=${CALLER_HZ}:duration=10:sample_rate=48000`, '-ac', '1', '-c:a', 'pcm_s16le', join(dir, 'voice.wav')],
  { encoding: 'utf8' });
  assert.equal(made.status, 0, made.stderr);
  writeFileSync(join(dir, 'phone.html'), PHONE_PAGE);
  const song = makeSong(dir, 'a.mp3', { seconds: 400, freq: MUSIC_HZ, title: 'Harbour Hum', artist: 'Gulls' });

  icecast = await startIcecast();
  fake = await startCallLineFake();
  const settings = {
    server: {
      server_type: 'icecast', host: '127.0.0.1', port: icecast.port, password: ICECAST_SOURCE_PASSWORD,
      username: 'source', mount: MOUNT, station_name: 'Harbour FM',
    },
    audio: { input_enabled: false, bitrate: 128, mono: false },
    archive: { enabled: false },
    calls: { slug: 'harbour-fm', key: KEY, dj_name: 'Sam', max: 5, dip: true, ring: true },
  };
  studio = await startStudio({
    env: { ...fake.env(), VORELL_TEST_ICE_SERVERS: '[]' },
    files: { 'settings.json': JSON.stringify(settings) },
  });
  page = studio.page;
  faults = watchFaults(page);
  await page.waitForFunction(() => settings !== null && mix !== null && typeof loadToDeck === 'function');

  // The phone: its own browser, its microphone the caller's tone.
  files = await serveFiles(dir);
  phoneBrowser = await openBrowser(join(dir, 'phone-profile'), {
    viewport: { width: 390, height: 700 },
    browserArgs: [
      '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
      `--use-file-for-fake-audio-capture=${join(dir, 'voice.wav')}`, '--autoplay-policy=no-user-gesture-required',
    ],
  });
  phone = phoneBrowser.pages()[0] ?? await phoneBrowser.newPage();
  await phone.goto(`http://127.0.0.1:${files.address().port}/phone.html`);

  // Deck A plays the music, and the studio goes on air.
  await page.evaluate((path) => loadToDeck(0, { path }), song);
  await page.waitForFunction(() => deckView[0].peaks !== null);
  await page.click('#deck0 .play');
  await until(() => page.evaluate(() => invoke('mixer_status')), (m) => m.decks[0].playing, 'deck A playing');
  await page.click('#tabEncoder');
  await page.click('#btnVade');
  await until(async () => {
    try {
      const r = await fetch(`http://127.0.0.1:${icecast.port}/status-json.xsl`);
      return (await r.json()).icestats.source?.listenurl ?? null;
    } catch {
      return null;
    }
  }, (url) => typeof url === 'string' && url.endsWith(MOUNT), 'the studio on air at icecast2', 30_000);
});

after(async () => {
  await phoneBrowser?.close().catch(() => {});
  files?.close();
  await studio?.close();
  await fake?.stop();
  icecast?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const skip = existsSync(ICECAST) ? false : 'icecast2 is not installed';
const row = (name) => page.locator('#callList li').filter({ hasText: name });

test('a caller who joins the open line waits in the list', { skip, timeout: 60_000 }, async () => {
  await page.click('#tabCallers');
  await page.locator('#viewCallers').waitFor({ state: 'visible' });
  await page.getByRole('button', { name: 'Open the lines' }).click();
  await page.getByText('Lines are open. Share your link — callers will show up on the left.').waitFor();
  await expectVisibleText(page.locator('#btnLines'), '● Lines open');
  await until(() => fake.line.open, Boolean, 'the line open at the service');
  assert.equal(fake.line.opened.s, 'harbour-fm');
  assert.equal(fake.line.opened.key, KEY);

  assert.equal(await phone.evaluate(() => getMic()), 1, 'the phone has its microphone');
  callerId = fake.join({ name: 'Maria Lopez', city: 'Porto', msg: 'Hello from the harbour!' });
  await row('Maria Lopez').waitFor({ state: 'visible', timeout: 20_000 });
  assert.match(await row('Maria Lopez').innerText(), /Maria Lopez · Porto/);
  await row('Maria Lopez').getByRole('button', { name: '🔴 Put on air' }).waitFor({ state: 'visible' });
});

test('put on air, the caller is heard in the stream and hears the show without themselves',
  { skip, timeout: 240_000 }, async () => {
    assert.ok(callerId, 'a caller in line');
    await row('Maria Lopez').getByRole('button', { name: '🔴 Put on air' }).click();

    // The studio's offer goes to the phone through the line; its answer
    // comes back in the list.
    const offer = await until(() => fake.offerFor(callerId), Boolean, 'the studio\'s offer', 30_000);
    assert.match(offer, /^v=0\r?\n/);
    fake.answer(callerId, await phone.evaluate((sdp) => answerOffer(sdp), offer));
    await until(() => fake.line.states, (s) => s.some((x) => x.id === callerId && x.to === 'onair'),
      'the caller set on air at the service');

    await page.locator('#caLine').getByText('📱 connected').waitFor({ timeout: 30_000 });
    await expectVisibleText(page.locator('#caLine'), '📱 connected');
    await expectVisibleText(page.locator('#caTitle'), 'ON AIR WITH YOU');
    await until(() => phone.evaluate(() => connection()), (c) => c === 'connected', 'the phone connected');
    await shot('on-air');

    // Listeners hear both: the music, dipped while the caller talks, and
    // the caller's tone.
    const heard = await until(() => listen(8), (s) => s.some((t) => t.caller > THERE && t.music > THERE / 2),
      'the caller\'s tone in the stream beside the music', 120_000);
    assert.ok(heard.every((t) => t.other < QUIET), `nothing but the two tones: ${JSON.stringify(heard)}`);

    // The caller hears the show, and not their own voice back.
    await until(phoneHears, (t) => t && t.music > THERE / 2 && t.caller < QUIET && t.other < QUIET,
      'the show on the phone, without the caller\'s own tone', 60_000);
  });

test('talking in private takes the caller off the stream', { skip, timeout: 180_000 }, async () => {
  assert.ok(callerId, 'a caller on air');
  await page.locator('#caPrivate').click();
  await until(() => fake.line.states.at(-1), (s) => s?.id === callerId && s.to === 'private',
    'the caller set private at the service');
  await page.locator('#caTitle').getByText('TALKING PRIVATELY (off air)').waitFor();
  await expectVisibleText(page.locator('#caTitle'), 'TALKING PRIVATELY (off air)');
  await expectVisibleText(page.locator('#caLine'), '📱 connected');
  await shot('private');
  // The seconds after icecast2's burst carry the music alone.
  await until(() => listen(10), (s) => s.length >= 8 && s.slice(-3).every((t) => t.music > THERE && t.caller < QUIET),
    'the stream without the caller', 120_000);
  // The caller hears the DJ's microphone alone, here switched off.
  await until(phoneHears, (t) => t && t.music < QUIET && t.caller < QUIET, 'the show gone from the phone', 30_000);
});

test('hanging up ends the call', { skip, timeout: 60_000 }, async () => {
  assert.ok(callerId, 'a caller on the line');
  await page.locator('#caHang').click();
  await page.locator('#callActive').waitFor({ state: 'hidden' });
  await until(() => fake.line.hangups, (h) => h.includes(callerId), 'the hang-up sent to the service');
  // Today's calls count the time from going on air to the hang-up.
  await expectVisibleText(page.locator('#callHistory li').filter({ hasText: 'Maria Lopez' }),
    /Maria Lopez · Porto\s*\d+:\d\d on air$/);
  assert.equal(await row('Maria Lopez').count(), 0, 'the caller is gone from the list');
  await until(() => phone.evaluate(() => connection()), (c) => c !== 'connected', 'the phone\'s call over', 40_000);
  await shot('hung-up');
});

test('no page errors on the way', { skip }, () => {
  assert.deepEqual(faults, []);
});

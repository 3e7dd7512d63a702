// The decks view against the real program: loading songs onto the decks,
// playing, cueing and seeking, the mixer's knobs, faders and buttons, the
// load-error hints and the poll's pace. The mixer runs on its own clock
// (no audio server), so decks play in real time.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  ICECAST, ICECAST_SOURCE_PASSWORD, expectVisibleText, makeSongs, startIcecast, startPulse, startStudio, until, watchFaults,
} from './harness.mjs';

let studio;
let page;
let songs;
let faults;

// The program's own answer, asked past the page's counting invoke.
const mixerStatus = () => page.evaluate(() => window.__realInvoke('mixer_status'));

const untilStatus = (check, what, ms) => until(mixerStatus, check, what, ms);

// What the DJ reads on a deck card.
const card = (i) => page.evaluate((n) => {
  const c = document.getElementById('deck' + n);
  const t = (cls) => c.querySelector('.' + cls).textContent;
  return {
    title: t('deck-title'), artist: t('deck-artist'), big: t('big-time'), pos: t('t-pos'),
    dur: t('t-left'), pitch: t('deck-pitch-read'), play: t('play'),
    playDisabled: c.querySelector('.play').disabled, playing: c.classList.contains('playing'),
    wave: deckView[n].waveText.slice(),
  };
}, i);

// Commands the page itself sent since the last call, in order.
const sent = () => page.evaluate(() => window.__sent.splice(0));

const load = (deck, path) => page.evaluate(([d, p]) => loadToDeck(d, { path: p }), [deck, path]);

// Both decks paused, as the page's own status shows it.
async function pauseAll() {
  for (const i of [0, 1]) {
    const st = (await mixerStatus()).decks[i];
    if (st.playing) await page.evaluate((d) => window.__realInvoke('deck_cmd', { deck: d, cmd: 'pause' }), i);
  }
  await until(() => page.evaluate(() => mix.decks.some((d) => d.playing)), (x) => !x, 'the page seeing both decks paused');
}

// Without a sound server: one studio for these, closed before the groups
// below start their own.
describe('the decks without a sound server', () => {
  before(async () => {
    const dir = mkdtempSync(join(tmpdir(), 'vade-decks-'));
    songs = { text: join(dir, 'notes.mp3'), dir };
    const made = makeSongs(dir, [
      ['long.mp3', { seconds: 40, title: 'Night Drive', artist: 'The Owls', album: 'Late' }],
      ['short.mp3', { seconds: 30, freq: 660, title: 'Morning', artist: 'Larks' }],
      ['bare.mp3', { seconds: 5, freq: 330 }],
    ]);
    made.catch(() => {});
    studio = await startStudio();
    page = studio.page;
    faults = watchFaults(page, /status of 400/);
    [songs.long, songs.short, songs.bare] = await made;
    writeFileSync(songs.text, 'this is not a song at all\n');
    await page.waitForFunction(() => typeof loadToDeck === 'function' && mix !== null);
    await page.evaluate(() => {
      window.__sent = [];
      window.__realInvoke = window.invoke;
      window.invoke = (name, args) => {
        window.__sent.push({ name, args });
        return window.__realInvoke(name, args);
      };
    });
  });

  after(async () => {
    await studio?.close();
    if (songs) rmSync(songs.dir, { recursive: true, force: true });
  });

  test('empty decks invite a song and their buttons wait for one', async () => {
    for (const [i, letter] of [[0, 'A'], [1, 'B']]) {
      const c = await card(i);
      assert.equal(c.title, 'Load a song');
      assert.equal(c.artist, 'Pick one from the library below — press ' + letter);
      assert.equal(c.playDisabled, true);
      assert.deepEqual(c.wave, [
        '🎵  Deck ' + letter + ' is ready',
        'Click ' + letter + ' on a song, or turn on AutoDJ',
        'to start your broadcast',
      ]);
    }
    assert.equal(await page.textContent('#monName'), 'No speakers — click to pick your headphones ▾');
    assert.equal(await page.evaluate(() => freeDeck()), 0);
  });

  test('the poll slows down while Decks is hidden and nothing plays, and speeds up when a deck starts', async () => {
    // The median gap between the page's next `count` + 1 polls.
    const gaps = async (count) => {
      await page.evaluate(() => { window.__polls = []; });
      await page.evaluate(() => {
        const real = window.invoke;
        window.__pollWrap = real;
        window.invoke = (name, args) => {
          if (name === 'mixer_status') window.__polls.push(performance.now());
          return real(name, args);
        };
      });
      await until(() => page.evaluate(() => window.__polls.length), (n) => n > count, `${count + 1} polls`);
      return page.evaluate(() => {
        window.invoke = window.__pollWrap;
        const t = window.__polls;
        const d = t.slice(1).map((x, k) => x - t[k]).sort((a, b) => a - b);
        return d[Math.floor(d.length / 2)];
      });
    };
    await page.click('#tabEncoder');
    const idle = await gaps(3);
    assert.ok(idle > 500 && idle < 800, `idle poll every ${idle} ms`);

    await load(0, songs.long);
    await page.evaluate(() => window.__realInvoke('deck_cmd', { deck: 0, cmd: 'play' }));
    const busy = await gaps(8);
    assert.ok(busy < 250, `poll every ${busy} ms while a deck plays`);
    await pauseAll();
    await page.click('#tabDecks');
    const shown = await gaps(8);
    assert.ok(shown < 250, `poll every ${shown} ms while Decks is shown`);
    await page.evaluate(() => window.__realInvoke('deck_cmd', { deck: 0, cmd: 'seek', value: 0 }));
  });

  test('a song loads onto deck A, plays, and its time and wave move on', async () => {
    await sent();
    assert.equal(await load(0, songs.long), true);
    const commands = (await sent()).map((c) => c.name);
    assert.deepEqual(commands.filter((n) => n === 'deck_load' || n === 'deck_set'), ['deck_load', 'deck_set']);
    await until(() => page.evaluate(() => !!deckView[0].peaks), (x) => x, 'the wave of the loaded song');
    let c = await card(0);
    assert.equal(c.artist, 'The Owls · Late');
    assert.equal(c.dur, '0:40');
    assert.equal(c.play, '▶ PLAY');
    assert.equal(c.playDisabled, false);
    assert.equal(c.pitch, 'pitch 0.0%');

    // The played part of the wave turns from the deck's colour to its darker wave colour.
    const colourAt = (frac) => page.evaluate((f) => {
      const canvas = document.querySelector('#deck0 .wave');
      const g = canvas.getContext('2d');
      const x = Math.floor(canvas.width * f);
      return Array.from(g.getImageData(x - 2, 0, 5, canvas.height).data)
        .reduce((out, v, k) => { if (k % 4 === 0 && v > out) out = v; return out; }, 0);
    }, frac);
    const before = await colourAt(0.1);
    assert.equal(before, 0x3B, 'unplayed bars in deck A blue');

    await page.click('#deck0 .play');
    const st = await untilStatus((s) => s.decks[0].playing && s.decks[0].position > 5, 'deck A playing past 5 s');
    assert.ok(st.decks[0].position < 40);
    c = await until(() => card(0), (x) => x.play === '❚❚ PAUSE' && x.playing, 'the card marked playing');
    assert.match(c.big, /^-0:3\d$/);
    await until(() => colourAt(0.1), (v) => v === 0x2B, 'the played part drawn in the wave colour');

    // A playing deck refuses a new song with the page's own words, sending nothing.
    await sent();
    assert.equal(await load(0, songs.short), false);
    await expectVisibleText(page.locator('#libMsg'),
      'Deck A is playing. Pause it first, or load to the other deck.');
    assert.deepEqual((await sent()).filter((x) => x.name === 'deck_load'), []);
    assert.equal(await page.evaluate(() => freeDeck()), 1);

    await page.click('#deck0 .play');
    await untilStatus((s) => !s.decks[0].playing, 'deck A paused');
    await until(() => card(0), (x) => x.play === '▶ PLAY' && !x.playing, 'the card back to PLAY');
  });

  test('set cue, seek by a click on the wave, and cue back', async () => {
    await load(0, songs.long);
    await page.evaluate(() => window.__realInvoke('deck_cmd', { deck: 0, cmd: 'seek', value: 12 }));
    await untilStatus((s) => Math.abs(s.decks[0].position - 12) < 0.5, 'the seek to 12 s');
    await page.click('#deck0 .setcue');
    await untilStatus((s) => Math.abs(s.decks[0].cue - 12) < 0.5, 'the cue at 12 s');

    const box = await page.locator('#deck0 .wave').boundingBox();
    await page.mouse.click(box.x + box.width * 0.75, box.y + box.height / 2);
    const st = await untilStatus((s) => Math.abs(s.decks[0].position - 30) < 1, 'the jump to three quarters');
    assert.equal(st.decks[0].playing, false);
    await until(() => card(0), (c) => c.pos === '0:30', 'the card showing 0:30');

    await page.click('#deck0 .play');
    await untilStatus((s) => s.decks[0].playing && s.decks[0].position > 30.5, 'playing from 30 s');
    await page.click('#deck0 .cue');
    const back = await untilStatus((s) => !s.decks[0].playing && Math.abs(s.decks[0].position - 12) < 0.5,
      'stopped back at the cue');
    assert.equal(back.decks[0].cue, st.decks[0].cue);
  });

  test('pitch slider and reset', async () => {
    const slider = page.locator('#deck0 .pitch');
    await slider.fill('3.5');
    await untilStatus((s) => Math.abs(s.decks[0].pitch - 0.035) < 1e-4, 'pitch +3.5 %');
    await page.locator('#deck0 .play').focus();
    await until(() => card(0), (c) => c.pitch === 'pitch +3.5%', 'the pitch read-out');
    await page.click('#deck0 .pitch-reset');
    await untilStatus((s) => s.decks[0].pitch === 0, 'pitch back to 0');
    await until(() => card(0), (c) => c.pitch === 'pitch 0.0%', 'the pitch read-out at 0');
  });

  test('EQ knobs keep to their limits and steps by mouse, wheel and keys', async () => {
    const knob = page.locator('.eq-col[data-deck="1"] .knob[data-key="eq_high"]');
    const label = page.locator('.eq-col[data-deck="1"] .knob-label', { hasText: /^HI$/ });
    const high = async () => (await mixerStatus()).decks[1].eq[2];
    const seen = () => knob.evaluate((k) => [k.title, k.style.getPropertyValue('--rot')]);
    const box = await knob.boundingBox();
    const cx = box.x + box.width / 2;
    const cy = box.y + box.height / 2;

    // 0.25 dB per pixel upward, stopping at +6.
    await page.mouse.move(cx, cy);
    await page.mouse.down();
    await page.mouse.move(cx, cy - 10, { steps: 2 });
    await until(high, (v) => v === 2.5, 'a 10 px drag to +2.5 dB');
    await page.mouse.move(cx, cy - 200, { steps: 4 });
    await page.mouse.up();
    await until(high, (v) => v === 6, 'the drag stopped at +6 dB');
    assert.deepEqual(await seen(), ['+6 dB', '135deg']);

    await page.mouse.move(cx, cy);
    const steps = [
      [() => page.mouse.wheel(0, 100), 5],
      [() => page.mouse.wheel(0, 100), 4],
      [() => page.mouse.wheel(0, -100), 5],
      [() => knob.press('ArrowDown'), 4],
      [() => knob.press('ArrowLeft'), 3],
      [() => knob.press('ArrowUp'), 4],
      [() => knob.press('ArrowRight'), 5],
      [() => knob.press('ArrowRight'), 6],
      [() => knob.press('ArrowRight'), 6],
      [() => knob.dblclick(), 0],
      [() => label.click(), -26],
      [() => knob.press('ArrowDown'), -26],
      [() => label.click(), 0],
    ];
    for (const [act, want] of steps) {
      await act();
      await until(high, (v) => v === want, `eq_high at ${want}`);
    }
    await label.click();
    await until(seen, (s) => s[0] === 'killed' && s[1] === '-135deg', 'the killed tooltip');
    assert.equal(await label.evaluate((l) => l.classList.contains('kill')), true);

    // Down by 21 px from 0: -5.25 rounds to the nearest half dB.
    await label.click();
    await until(high, (v) => v === 0, 'back to 0');
    await page.mouse.move(cx, cy);
    await page.mouse.down();
    await page.mouse.move(cx, cy + 21, { steps: 3 });
    await page.mouse.up();
    await until(high, (v) => v === -5, 'a 21 px drag down to -5 dB');
    assert.deepEqual(await seen(), ['-5 dB', String(-135 + 270 * 21 / 32) + 'deg']);

    // The knob follows the program too.
    await page.evaluate(() => window.__realInvoke('deck_set', { deck: 1, key: 'eq_low', value: -40 }));
    const low = page.locator('.eq-col[data-deck="1"] .knob[data-key="eq_low"]');
    await until(() => low.getAttribute('title'), (t) => t === 'killed', 'the low knob killed by the program');
  });

  test('crossfader, faders and the master meters follow the program', async () => {
    await pauseAll();
    await load(0, songs.long);
    await load(1, songs.short);
    await until(() => card(1), (c) => c.title === 'Morning' && c.artist === 'Larks', 'deck B loaded');

    await page.locator('#volA').fill('0.3');
    await page.locator('#xfader').fill('1');
    let st = await untilStatus((s) => s.controls.crossfader === 1 && Math.abs(s.decks[0].volume - 0.3) < 1e-6,
      'crossfader on B and deck A at 0.3');
    assert.equal(st.decks[1].volume, 0.8);

    const meters = () => page.evaluate(() => ['mmL', 'mmR'].map((id) => parseFloat(document.getElementById(id).style.height) || 0));
    await until(meters, (m) => m[0] === 0 && m[1] === 0, 'silent meters with nothing playing');
    await page.click('#deck1 .play');
    await page.click('#deck0 .play');
    await untilStatus((s) => s.decks[0].playing && s.decks[1].playing, 'both decks playing');
    // ffmpeg's tone peaks near -18 dBFS: green bars around 70 %.
    const m = await until(meters, (x) => x[0] > 50 && x[1] > 50, 'the meters rising');
    assert.ok(m[0] < 90, `meter at ${m[0]} %`);
    await until(() => page.evaluate(() => dominantDeck(mix)), (d) => d === 1, 'deck B dominant');

    await page.dblclick('#xfader');
    st = await untilStatus((s) => s.controls.crossfader === 0.5, 'the crossfader back in the middle');
    assert.equal(await page.locator('#xfader').inputValue(), '0.5');
    await page.locator('#volA').fill('0.8');
    await untilStatus((s) => s.decks[0].volume === 0.8, 'deck A at 0.8');
    // Equal gains at the middle: deck A wins the tie.
    await until(() => page.evaluate(() => [mix.controls.crossfader, mix.decks[0].volume, mix.decks[1].playing]),
      (x) => x[0] === 0.5 && x[1] === 0.8 && x[2], 'the page seeing both decks play at the middle');
    assert.equal(await page.evaluate(() => dominantDeck(mix)), 0);

    await pauseAll();
    await until(meters, (x) => x[0] === 0 && x[1] === 0, 'the meters falling to nothing');
  });

  test('talk while held, monitor mute and volume', async () => {
    const talk = page.locator('#btnTalk');
    const box = await talk.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await untilStatus((s) => s.controls.talk === true, 'talk on while held');
    await until(() => talk.evaluate((b) => b.classList.contains('on')), (on) => on, 'the talk button lit');
    await page.mouse.up();
    await untilStatus((s) => s.controls.talk === false, 'talk off on release');
    await until(() => talk.evaluate((b) => b.classList.contains('on')), (on) => !on, 'the talk button dark');

    await page.locator('#monVol').fill('0.4');
    await untilStatus((s) => Math.abs(s.controls.monitor_volume - 0.4) < 1e-6, 'monitor volume 0.4');
    await page.click('#monMute');
    await untilStatus((s) => s.controls.monitor_mute === true, 'monitor muted');
    await until(() => page.evaluate(() => [$('monMute').textContent, $('monVol').disabled]),
      (x) => x[0] === '🔇' && x[1] === true, 'the mute button and a locked volume');
    await page.click('#monMute');
    await untilStatus((s) => s.controls.monitor_mute === false, 'monitor unmuted');
    await until(() => page.evaluate(() => [$('monMute').textContent, $('monVol').disabled]),
      (x) => x[0] === '🔊' && x[1] === false, 'the speaker icon back');
  });

  test('the speakers menu says when nothing is plugged in', async () => {
    await page.click('#monName');
    const lines = await until(
      () => page.evaluate(() => [...document.querySelectorAll('.ctx-menu button')].map((b) => [b.textContent, b.disabled])),
      (x) => x.length > 0, 'the speakers menu');
    assert.deepEqual(lines, [
      ['Hear the show on:', true],
      ['No speakers or headphones found — plug them in', true],
    ]);
    await page.keyboard.press('Escape');
  });

  test('a song that cannot be opened shows why on the deck', async () => {
    await pauseAll();
    const cases = [
      [join(songs.dir, 'gone.mp3'), '(os error 2)', 'It may have been moved or deleted.'],
      [join(songs.long, 'inside.mp3'), '(os error 20)', 'It may have been moved or deleted.'],
      ['/media/dj/USB STICK/set/one.mp3', '(os error 2)', 'Is drive /media/dj/USB STICK plugged in?'],
      [songs.text, '', null],
    ];
    for (const [path, code, hint] of cases) {
      assert.equal(await load(1, path), false, path);
      const message = await page.textContent('#libMsg');
      assert.ok(message.includes(code), `${path}: ${message}`);
      const c = await card(1);
      const shown = c.wave.slice(-2);
      assert.equal(shown[0], "⚠ Can't find this song", path);
      if (hint) assert.equal(shown[1], hint, path);
      else assert.equal(shown[1], message.replace(/^Can't open the song \(/, '').replace(/\)$/, '').slice(0, 90), path);
    }
    // The deck keeps the song it had.
    assert.equal((await card(1)).title, 'Morning');
  });

  test('a song without tags is named after its file, with an empty second line', async () => {
    await load(1, songs.bare);
    const c = await until(() => card(1), (x) => x.dur === '0:05', 'the bare song on deck B');
    assert.equal(c.title, 'bare');
    assert.equal(c.artist, '');
  });

  test('no page errors on the way', () => {
    assert.deepEqual(faults, []);
  });
});

// On air to a real icecast2: the strip, and one title per song.
describe('song titles on air', { skip: existsSync(ICECAST) ? false : 'icecast2 is not installed' }, () => {
  let air;
  let icecast;
  let gone;
  let onAir;
  let songsDir;

  const strip = () => onAir.evaluate(() => ['esState', 'esServer', 'esFormat', 'esTitle', 'esGo']
    .map((id) => document.getElementById(id).textContent));
  const titlesSent = () => onAir.evaluate(() => window.__titles.slice());
  const message = () => onAir.textContent('#titleMsg');
  const serverTitle = async () => {
    const r = await fetch(`http://127.0.0.1:${icecast.port}/status-json.xsl`);
    const stats = (await r.json()).icestats;
    const source = Array.isArray(stats.source) ? stats.source[0] : stats.source;
    return source ? source.title ?? null : null;
  };

  before(async () => {
    const dir = mkdtempSync(join(tmpdir(), 'vade-decks-air-'));
    songsDir = dir;
    const made = makeSongs(dir, [
      ['one.mp3', { seconds: 120, title: 'Night Drive', artist: 'The Owls' }],
      ['two.mp3', { seconds: 120, freq: 550, title: 'Morning' }],
    ]);
    made.catch(() => {});
    icecast = await startIcecast();
    const settings = {
      server: {
        server_type: 'icecast', host: '127.0.0.1', port: icecast.port, password: ICECAST_SOURCE_PASSWORD,
        username: 'source', mount: '/decks', station_name: 'Decks Test FM',
      },
      audio: { input_enabled: false, bitrate: 96, mono: true },
    };
    air = await startStudio({ files: { 'settings.json': JSON.stringify(settings) } });
    onAir = air.page;
    air.faults = watchFaults(onAir, /status of 400/);
    air.songs = await made;
    await onAir.waitForFunction(() => typeof loadToDeck === 'function' && settings !== null && pollTimer !== null);
    // Titles the page asks to send, when it asks; while `__titleHold` is a
    // promise, the asks wait for it before they reach the program.
    await onAir.evaluate(() => {
      window.__titles = [];
      window.__titleTimes = [];
      window.__titleHold = null;
      const real = window.invoke;
      window.invoke = async (name, args) => {
        if (name === 'send_title') {
          window.__titles.push(args.title);
          window.__titleTimes.push(performance.now());
          await window.__titleHold;
        }
        return real(name, args);
      };
    });
  });

  after(async () => {
    await air?.close();
    icecast?.stop();
    gone?.close();
    if (songsDir) rmSync(songsDir, { recursive: true, force: true });
  });

  test('going on air shows in the strip, and each song title is sent once', { timeout: 90_000 }, async () => {
    let seen = await strip();
    assert.deepEqual(seen, ['● ENCODER OFF', `127.0.0.1:${icecast.port}`, 'MP3 96 kbps mono', '', '● GO VADE']);

    await onAir.evaluate(([a]) => loadToDeck(0, { path: a }), air.songs);
    await onAir.click('#deck0 .play');
    await onAir.click('#esGo');
    seen = await until(strip, (x) => x[0] === '● ON AIR', 'the strip on air', 30_000);
    assert.equal(seen[4], '■ STOP');

    await until(titlesSent, (t) => t.length === 1, 'the first title sent', 15_000);
    await until(serverTitle, (t) => t === 'The Owls - Night Drive', 'the title on the server');
    // The strip shows the title once the next status answer carries it.
    await until(strip, (x) => x[3] === 'Now playing: The Owls - Night Drive', 'the title in the strip');
    assert.equal(await onAir.inputValue('#title'), 'The Owls - Night Drive');
    // The send's own line lives on the Encoder view.
    await onAir.click('#tabEncoder');
    await expectVisibleText(onAir.locator('#titleMsg'), 'Sent: The Owls - Night Drive');
    await onAir.click('#tabDecks');

    // Deck B takes over at the crossfader: its song, once.
    await onAir.evaluate(([, b]) => loadToDeck(1, { path: b }), air.songs);
    await onAir.click('#deck1 .play');
    await onAir.locator('#xfader').fill('1');
    await until(titlesSent, (t) => t.length === 2, 'the second title sent', 15_000);
    await until(serverTitle, (t) => t === 'Morning', 'the second title on the server');
    await new Promise((r) => setTimeout(r, 4000));
    assert.deepEqual(await titlesSent(), ['The Owls - Night Drive', 'Morning']);

    // Switched off, a change of song sends nothing.
    await onAir.uncheck('#autoTitle');
    assert.equal(await onAir.evaluate(() => localStorage.getItem('vorell.autoTitle')), '0');
    await onAir.locator('#xfader').fill('0');
    await new Promise((r) => setTimeout(r, 4000));
    assert.equal((await titlesSent()).length, 2);

    await onAir.click('#esGo');
    await until(strip, (x) => x[0] === '● ENCODER OFF' && x[4] === '● GO VADE', 'the strip off air', 20_000);
    assert.deepEqual(air.faults, []);
  });

  test('a new broadcast sends the song in front again, and says nothing was sent until then', { timeout: 90_000 }, async () => {
    // The last broadcast's last title was deck B's; deck B takes the
    // crossfader again before going back on air.
    await onAir.locator('#xfader').fill('1');
    await onAir.check('#autoTitle');
    // Its send waits in the page until let go.
    await onAir.evaluate(() => {
      window.__titles = [];
      window.__titleHold = new Promise((r) => { window.__letTitlesGo = r; });
    });
    await onAir.click('#esGo');
    await until(strip, (x) => x[0] === '● ON AIR', 'back on air', 30_000);
    await until(titlesSent, (t) => t.length === 1, 'the title asked for in the new broadcast', 15_000);
    assert.deepEqual(await titlesSent(), ['Morning']);
    // Asked for, not yet sent: the server, the strip and the Encoder view
    // have nothing from this broadcast.
    assert.notEqual(await serverTitle(), 'Morning');
    assert.equal((await strip())[3], '');
    await onAir.click('#tabEncoder');
    assert.equal(await message(), '');
    await onAir.click('#tabDecks');

    await onAir.evaluate(() => { window.__titleHold = null; window.__letTitlesGo(); });
    await until(serverTitle, (t) => t === 'Morning', 'the title on the server again', 20_000);
    await expectVisibleText(onAir.locator('#esTitle'), 'Now playing: Morning');
    await onAir.click('#tabEncoder');
    await expectVisibleText(onAir.locator('#titleMsg'), 'Sent: Morning');
    await onAir.click('#tabDecks');
    await onAir.click('#esGo');
    await until(strip, (x) => x[0] === '● ENCODER OFF', 'the strip off air', 20_000);
    await onAir.locator('#xfader').fill('0');
    assert.deepEqual(air.faults, []);
  });

  test('a title the server refuses is tried again after 5, then 10 seconds', { timeout: 150_000 }, async () => {
    await onAir.check('#autoTitle');
    await onAir.click('#esGo');
    await until(strip, (x) => x[0] === '● ON AIR', 'back on air', 30_000);
    // Deck A has the crossfader: its song goes out again, and the server
    // takes it before it goes away.
    await until(titlesSent, (t) => t.at(-1) === 'The Owls - Night Drive', 'deck A title sent', 15_000);
    await until(message, (m) => m === 'Sent: The Owls - Night Drive', 'deck A title taken', 30_000);
    await onAir.evaluate(() => { window.__titles = []; window.__titleTimes = []; });
    // The server goes away; the engine keeps broadcasting and reconnects.
    // Its port stays taken by a listener that hangs up on every caller, so
    // no other program on the machine can pick it up meanwhile.
    icecast.stop();
    gone = await hangUpOn(icecast.port);
    await until(strip, (x) => x[0] === '● RECONNECTING' || x[0] === '● CONNECTING', 'the strip reconnecting', 30_000);
    await onAir.locator('#xfader').fill('1');

    // A send to a server going away may itself take until its time-out, so
    // the waits are generous; the retry is never earlier than 5 s.
    await until(message, (m) => m.endsWith(' — trying again in 5 s'), 'the first failure', 40_000);
    await until(message, (m) => m.endsWith(' — trying again in 10 s'), 'the second failure', 40_000);
    const times = await onAir.evaluate(() => window.__titleTimes.slice());
    assert.deepEqual(await titlesSent(), ['Morning', 'Morning']);
    const gap = (times[1] - times[0]) / 1000;
    assert.ok(gap >= 5, `retried after ${gap} s`);
    // The title that never went out is not shown as playing.
    assert.equal((await strip())[3], 'Now playing: The Owls - Night Drive');
    await onAir.click('#esGo');
  });

  // A listener on `port` that closes each connection at once, as a server
  // on its way down does; retries while the old owner lets go of the port.
  async function hangUpOn(port) {
    for (let tries = 0; ; tries++) {
      const server = createServer((c) => c.destroy());
      try {
        await new Promise((ok, fail) => {
          server.once('error', fail);
          server.listen(port, '127.0.0.1', ok);
        });
        return server;
      } catch (e) {
        if (e.code !== 'EADDRINUSE' || tries >= 100) throw e;
        await new Promise((r) => setTimeout(r, 50));
      }
    }
  }
});

// Picking the speakers from the devices of a real sound server.
describe('the speakers menu with devices', () => {
  let box;
  let pulse;
  let p;

  const menu = () => p.evaluate(() => [...document.querySelectorAll('.ctx-menu > *')]
    .map((e) => (e.tagName === 'BUTTON' ? [e.textContent, e.disabled] : '-')));
  const openMenu = async () => {
    await p.click('#monName');
    return until(menu, (m) => m.length > 0, 'the speakers menu');
  };

  before(async () => {
    box = await startStudio();
    p = box.page;
    box.faults = watchFaults(p, /status of 400/);
    pulse = await startPulse(box.dirs.runtime, [
      { name: 'desk', description: 'Desk_speakers' },
      { name: 'phones', description: 'Headphones' },
    ], 'phones');
    await p.waitForFunction(() => typeof loadToDeck === 'function' && mix !== null);
  });

  after(async () => {
    await box?.close();
    pulse?.stop();
  });

  test('lists the devices, marks the choice, and plays to the one picked', { timeout: 90_000 }, async () => {
    const first = await until(async () => {
      const m = await openMenu();
      await p.keyboard.press('Escape');
      return m;
    }, (m) => m.length > 2, 'the devices in the menu', 30_000);
    assert.deepEqual(first, [
      ['Hear the show on:', true],
      ['✓ PC default (Headphones)', false],
      '-',
      ['Desk_speakers', false],
      ['Headphones', false],
    ]);

    await openMenu();
    await p.click('.ctx-menu button:has-text("Desk_speakers")');
    const stored = await until(() => p.evaluate(() => window.invoke('get_settings')),
      (s) => s.audio.speakers === 'out:desk', 'the speakers stored');
    assert.equal(stored.audio.speakers, 'out:desk');
    await until(() => p.textContent('#monName'), (t) => t === 'Desk_speakers ▾', 'the monitor line naming the desk', 30_000);
    const again = await openMenu();
    assert.deepEqual(again.slice(1), [
      ['PC default (Headphones)', false], '-', ['✓ Desk_speakers', false], ['Headphones', false],
    ]);
    await p.keyboard.press('Escape');
    assert.deepEqual(box.faults, []);
  });
});

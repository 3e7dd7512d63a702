// The Master EQ and Sound Processor cards against the real program: presets
// (ready-made and the DJ's own) saved, matched and deleted, the bands, the
// knobs and the switches, checked on what the DJ sees, on what the program
// answers and on eq.json, processor.json and eq_presets.json; then the
// lights and the "Working" meter following a loud song on deck A.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startStudio, until } from './harness.mjs';

const TALK_RADIO = [-6, -4, -1, 1, 3, 4, 3, 1, -1, -3];
const SMOOTH = [3, 3, 2, 1, 0, 0, 1, 1, 2, 1];
const WARM_BASS = [4, 4, 3, 1, 0, -1, 0, 1, 2, 2];

const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

// One program and its page; the helpers read what the DJ sees, what the
// program answers and what its files hold.
async function openStudio(options) {
  const studio = await startStudio(options);
  const page = studio.page;
  // Console errors and page exceptions, less a command's failure answer
  // (the page shows those itself) and the site icon.
  const faults = [];
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    const where = m.location().url;
    const path = where ? new URL(where).pathname : '';
    if ((path.startsWith('/ipc/') && /status of 400/.test(m.text())) || path === '/favicon.ico') return;
    faults.push(`${m.text()} (${where})`);
  });
  page.on('pageerror', (e) => { faults.push(String(e)); });
  const ask = (name) => page.evaluate((n) => invoke(n), name);
  const file = (name) => {
    const path = join(studio.dataDir, name);
    return existsSync(path) ? readFileSync(path, 'utf8') : null;
  };
  const seen = () => page.evaluate(() => {
    const menu = document.getElementById('eqPreset');
    const groups = {};
    for (const g of menu.querySelectorAll('optgroup')) groups[g.label] = [...g.children].map((o) => o.value);
    return {
      preset: menu.value,
      groups,
      labels: [...document.querySelectorAll('#geq .band-val')].map((e) => e.textContent),
      sliders: [...document.querySelectorAll('#geq input')].map((e) => Number(e.value)),
      eqOn: document.getElementById('eqOn').checked,
      eqDimmed: document.getElementById('geq').classList.contains('off'),
      del: document.getElementById('eqDelPreset').hidden ? null : document.getElementById('eqDelPreset').textContent,
      saveRow: !document.getElementById('eqSaveRow').hidden,
      compOn: document.getElementById('compOn').checked,
      compDimmed: document.querySelector('.processor').classList.contains('off'),
      knobs: [...document.querySelectorAll('.processor .ck-val')].map((e) => e.textContent),
      chips: [...document.querySelectorAll('#compPresets .chip.on')].map((e) => e.textContent),
      gr: document.getElementById('grVal').textContent,
      grWidth: document.getElementById('grFill').style.width,
    };
  });
  await page.waitForFunction(() => document.querySelectorAll('#geq .band').length === 10
    && document.querySelectorAll('.processor .knob').length === 3);
  return { studio, page, ask, file, seen, faults };
}

const band = (i) => `#geq .band:nth-child(${i + 1}) input`;

describe('a fresh studio', () => {
  let s;

  before(async () => {
    s = await openStudio();
    await until(s.seen, (v) => v.preset === 'Flat' && v.knobs[0] === '50%', 'the cards painted from the program');
  });

  after(async () => {
    const faults = s?.faults ?? [];
    await s?.studio.close();
    assert.deepEqual(faults, []);
  });

  test('the cards start flat and off, with ten bands and the processor at its defaults', async () => {
    const v = await s.seen();
    assert.deepEqual(v.groups, {
      'Ready-made': ['Flat', 'Warm bass', 'Smooth', 'Rap / Hip-hop', 'Carnival / Party', 'Gospel / Vocals', 'Talk radio', 'Loud & clear'],
    });
    assert.deepEqual(v.labels, new Array(10).fill('0'));
    assert.equal(v.eqOn, false);
    assert.equal(v.eqDimmed, true);
    assert.equal(v.del, null);
    assert.deepEqual(v.knobs, ['50%', '50%', '0 dB']);
    assert.deepEqual(v.chips, []);
    assert.equal(v.compOn, false);
    assert.equal(v.compDimmed, true);
    const names = await s.page.evaluate(() => [...document.querySelectorAll('#geq .band')].map((b) => [
      b.querySelector('.band-label').textContent, b.querySelector('input').getAttribute('aria-label'), b.querySelectorAll('.led').length,
    ]));
    assert.deepEqual(names.map((n) => n[0]), ['31', '62', '125', '250', '500', '1k', '2k', '4k', '8k', '16k']);
    assert.deepEqual(names.map((n) => n[1]), ['31 Hz', '62 Hz', '125 Hz', '250 Hz', '500 Hz', '1k Hz', '2k Hz', '4k Hz', '8k Hz', '16k Hz']);
    assert.ok(names.every((n) => n[2] === 14));
    assert.deepEqual(await s.page.evaluate(() => [...document.querySelectorAll('#compPresets .chip')].map((c) => c.textContent)),
      ['Gentle', 'Radio', 'Punchy', 'Loud & proud', 'Talk / voice', 'Late night']);
  });

  test('★ Save preset says what it does to the DJ pointing at it', async () => {
    const { page } = s;
    await page.click('#tabDecks');
    const save = page.locator('.master-eq .card-head button', { hasText: '★ Save preset' });
    await save.scrollIntoViewIfNeeded();
    await save.hover();
    // The pointer rests on the button itself, which carries the tooltip.
    const box = await save.boundingBox();
    const under = await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest('button')?.id,
      [box.x + box.width / 2, box.y + box.height / 2]);
    assert.equal(under, 'eqSavePreset');
    assert.equal(await save.getAttribute('title'), 'Save this sound as your own preset');
  });

  test('a ready-made preset, a band moved by hand, Flat and the switch reach the program and eq.json', async () => {
    const { page, ask, file, seen } = s;
    await page.selectOption('#eqPreset', 'Talk radio');
    await until(() => ask('master_eq_get'), (a) => same(a, { gains: TALK_RADIO, on: true }), 'the program taking Talk radio');
    assert.equal(file('eq.json'), '{"gains":[-6.0,-4.0,-1.0,1.0,3.0,4.0,3.0,1.0,-1.0,-3.0],"on":true}');
    let v = await seen();
    assert.deepEqual(v.labels, ['-6', '-4', '-1', '+1', '+3', '+4', '+3', '+1', '-1', '-3']);
    assert.deepEqual(v.sliders, TALK_RADIO);
    assert.equal(v.eqOn, true);
    assert.equal(v.eqDimmed, false);
    const controls = (await page.evaluate(() => invoke('mixer_status'))).controls;
    assert.deepEqual([controls.eq_on, controls.eq_gains], [true, TALK_RADIO]);

    // Half a dB up on 1k: no preset has that, so the menu says Custom.
    await page.focus(band(5));
    await page.keyboard.press('ArrowUp');
    await until(() => ask('master_eq_get'), (a) => a.gains[5] === 4.5, 'the program taking +4.5 dB at 1k');
    v = await seen();
    assert.equal(v.preset, '');
    assert.equal(v.labels[5], '+4.5');
    // A double click sets the band to 0; eight half steps up bring Talk radio back.
    await page.dispatchEvent(band(5), 'dblclick');
    await until(seen, (x) => x.labels[5] === '0' && x.preset === '', 'the band at 0');
    for (let k = 0; k < 8; k++) await page.keyboard.press('ArrowUp');
    await page.focus('#eqFlat');
    await until(seen, (x) => x.preset === 'Talk radio', 'the menu matching Talk radio again');

    // Flat keeps the switch as it is.
    await page.click('#eqFlat');
    await until(() => ask('master_eq_get'), (a) => same(a, { gains: new Array(10).fill(0), on: true }), 'the program flat and on');
    v = await seen();
    assert.equal(v.preset, 'Flat');
    assert.equal(v.eqOn, true);
    await page.uncheck('#eqOn');
    await until(() => ask('master_eq_get'), (a) => a.on === false, 'the EQ switched off');
    await until(() => file('eq.json'), (t) => t === '{"gains":[0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0],"on":false}', 'eq.json off');
    assert.equal((await seen()).eqDimmed, true);
  });

  test("the DJ's own presets are saved, matched and deleted, and eq_presets.json follows", async () => {
    const { page, ask, file, seen } = s;
    await page.selectOption('#eqPreset', 'Smooth');
    await until(() => ask('master_eq_get'), (a) => same(a, { gains: SMOOTH, on: true }), 'Smooth in the program');

    // An empty name keeps the row open with the focus in the field.
    await page.click('#eqSavePreset');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'eqPresetName');
    assert.equal(await page.getAttribute('#eqPresetName', 'placeholder'), 'Name your sound, e.g. My Night Show');
    await page.fill('#eqPresetName', '   ');
    await page.keyboard.press('Enter');
    assert.equal((await seen()).saveRow, true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'eqPresetName');
    assert.equal(file('eq_presets.json'), null);

    await page.fill('#eqPresetName', '  ★ Night Show ');
    await page.keyboard.press('Enter');
    await until(() => file('eq_presets.json'), (t) => t === '{"★ Night Show":[3.0,3.0,2.0,1.0,0.0,0.0,1.0,1.0,2.0,1.0]}', 'the preset in its file');
    let v = await seen();
    assert.equal(v.saveRow, false);
    assert.equal(v.preset, '★ Night Show');
    assert.equal(v.del, '🗑');
    assert.deepEqual(v.groups['My presets'], ['★ Night Show']);

    // Escape leaves without saving.
    await page.click('#eqSavePreset');
    await page.fill('#eqPresetName', 'Never');
    await page.keyboard.press('Escape');
    assert.equal((await seen()).saveRow, false);

    // A second one from Flat with 62 Hz at +2, saved with the button.
    await page.click('#eqFlat');
    await page.focus(band(1));
    for (let k = 0; k < 4; k++) await page.keyboard.press('ArrowUp');
    await until(seen, (x) => x.labels[1] === '+2' && x.preset === '', 'a custom sound');
    await page.click('#eqSavePreset');
    await page.fill('#eqPresetName', 'Late');
    await page.click('#eqSaveOk');
    const late = '[0.0,2.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0]';
    // The file is in byte order; the menu in the order the page holds them.
    await until(() => file('eq_presets.json'), (t) => t === `{"★ Late":${late},"★ Night Show":[3.0,3.0,2.0,1.0,0.0,0.0,1.0,1.0,2.0,1.0]}`, 'both presets in the file');
    v = await seen();
    assert.equal(v.preset, '★ Late');
    assert.deepEqual(v.groups['My presets'], ['★ Night Show', '★ Late']);
    assert.deepEqual(await ask('eq_presets_get'), { '★ Late': [0, 2, 0, 0, 0, 0, 0, 0, 0, 0], '★ Night Show': SMOOTH });

    // Back to Flat, then the same band by hand: the menu finds the DJ's preset.
    await page.selectOption('#eqPreset', 'Flat');
    await page.focus(band(1));
    for (let k = 0; k < 4; k++) await page.keyboard.press('ArrowUp');
    await until(seen, (x) => x.preset === '★ Late' && x.del === '🗑', 'the menu matching ★ Late');

    // One click only asks; the question goes away after 3 s and nothing is deleted.
    await page.click('#eqDelPreset');
    assert.equal((await seen()).del, 'Delete?');
    await until(seen, (x) => x.del === '🗑', 'the question going away', 6000);
    assert.match(file('eq_presets.json'), /★ Late/);
    // Two clicks delete it.
    await page.click('#eqDelPreset');
    await page.click('#eqDelPreset');
    await until(() => file('eq_presets.json'), (t) => t === '{"★ Night Show":[3.0,3.0,2.0,1.0,0.0,0.0,1.0,1.0,2.0,1.0]}', 'the file without ★ Late');
    v = await seen();
    assert.deepEqual(v.groups['My presets'], ['★ Night Show']);
    assert.equal(v.preset, '');
    assert.equal(v.del, null);
    // The sound stays as it was.
    assert.deepEqual((await ask('master_eq_get')).gains, [0, 2, 0, 0, 0, 0, 0, 0, 0, 0]);

    // After a reload the page finds the preset and the sound again.
    await page.reload();
    await until(seen, (x) => x.labels[1] === '+2' && (x.groups['My presets'] || []).length === 1, 'the page after a reload');
    await page.selectOption('#eqPreset', '★ Night Show');
    await until(() => ask('master_eq_get'), (a) => same(a, { gains: SMOOTH, on: true }), 'the saved preset chosen after the reload');
  });

  test('chips, knobs and the switch set what the program answers and processor.json holds', async () => {
    const { page, ask, file, seen } = s;
    const status = async () => (await page.evaluate(() => invoke('mixer_status'))).controls;
    await page.click('#compPresets .chip:text-is("Punchy")');
    await until(() => ask('comp_get'), (a) => same(a, { on: true, settings: { amount: 0.6, punch: 0.75, output_db: 1 } }), 'Punchy in the program');
    assert.equal(file('processor.json'), '{"on":true,"settings":{"amount":0.6,"punch":0.75,"output_db":1.0}}');
    let v = await seen();
    assert.deepEqual([v.compOn, v.compDimmed, v.chips, v.knobs], [true, false, ['Punchy'], ['60%', '75%', '+1 dB']]);

    const knob = (key) => `.processor .ck[data-key="${key}"] .knob`;
    // Keys: AMOUNT one notch up is five steps.
    await page.focus(knob('amount'));
    await page.keyboard.press('ArrowUp');
    // Wheel: PUNCH one notch down.
    const box = await page.locator(knob('punch')).boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.wheel(0, 100);
    // Drag: OUTPUT 25 px up is a sixth of its 12 dB.
    const out = await page.locator(knob('output_db')).boundingBox();
    const cx = out.x + out.width / 2;
    const cy = out.y + out.height / 2;
    await page.mouse.move(cx, cy);
    await page.mouse.down();
    await page.mouse.move(cx, cy - 25, { steps: 5 });
    await page.mouse.up();
    const turned = { on: true, settings: { amount: 0.65, punch: 0.7, output_db: 3 } };
    await until(() => ask('comp_get'), (a) => same(a, turned), 'the turned knobs in the program');
    assert.deepEqual(await status().then((c) => [c.comp_on, c.comp]), [true, turned.settings]);
    assert.equal(file('processor.json'), '{"on":true,"settings":{"amount":0.65,"punch":0.7,"output_db":3.0}}');
    v = await seen();
    assert.deepEqual([v.knobs, v.chips], [['65%', '70%', '+3 dB'], []]);

    await page.uncheck('#compOn');
    await until(() => ask('comp_get'), (a) => a.on === false, 'the processor off');
    v = await seen();
    assert.deepEqual([v.compOn, v.compDimmed, v.gr, v.grWidth], [false, true, 'off', '0%']);
    // A knob turned while off switches the processor on.
    await page.focus(knob('output_db'));
    await page.keyboard.press('ArrowDown');
    await until(() => ask('comp_get'), (a) => a.on === true && a.settings.output_db === 2.5, 'the processor on again at +2.5 dB');
    // A double click gives the knob its Radio value.
    await page.dblclick(knob('amount'));
    await until(() => ask('comp_get'), (a) => a.settings.amount === 0.55, 'AMOUNT back at the Radio value');
    assert.equal((await seen()).knobs[0], '55%');
    await page.click('#compPresets .chip:text-is("Radio")');
    await until(status, (c) => same(c.comp, { amount: 0.55, punch: 0.5, output_db: 0 }), 'Radio in the mixer');
    assert.deepEqual((await seen()).chips, ['Radio']);
  });

  test('the lights and the Working meter follow a loud song on deck A', { timeout: 60_000 }, async () => {
    const { studio, page, seen } = s;
    // A 1 kHz tone near full scale, so the processor has work to do.
    const song = join(studio.root, 'loud.mp3');
    const made = spawnSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'aevalsrc=0.9*sin(2*PI*1000*t):s=44100:d=40',
      '-ac', '2', '-c:a', 'libmp3lame', '-b:a', '128k', song], { encoding: 'utf8' });
    assert.equal(made.status, 0, made.stderr);
    await page.click('#compPresets .chip:text-is("Loud & proud")');
    assert.equal(await page.evaluate((p) => loadToDeck(0, { path: p }), song), true);
    await page.evaluate(() => invoke('deck_cmd', { deck: 0, cmd: 'toggle' }).then(pollMix));

    // The meter rises with the reduction the status reports, at once.
    const working = await until(() => page.evaluate(() => {
      paintSoundMeters();
      return { gr: mix.comp_gr, shown: grShown, text: document.getElementById('grVal').textContent, width: parseFloat(document.getElementById('grFill').style.width) };
    }), (w) => w.gr > 1 && w.shown >= w.gr && /^−\d+\.\d dB$/.test(w.text) && w.width > 0, 'the Working meter showing a reduction');
    assert.ok(working.width <= 100);
    // The 1k column lights up; 31 Hz stays darker.
    const lit = (i) => page.evaluate((n) => document.querySelectorAll(`#geq .band:nth-child(${n + 1}) .led.on`).length, i);
    await until(() => lit(5), (n) => n >= 8, 'the 1k column lit');
    assert.ok((await lit(0)) < (await lit(5)));

    // Off: the meter says so at once.
    await page.uncheck('#compOn');
    await until(seen, (v) => v.gr === 'off' && v.grWidth === '0%', 'the meter off');
    // On again and the deck paused: the meter eases to 0 and the lights go out.
    await page.check('#compOn');
    await page.evaluate(() => invoke('deck_cmd', { deck: 0, cmd: 'pause' }).then(pollMix));
    await until(seen, (v) => v.gr === '0 dB', 'the meter back at 0 dB');
    await until(() => page.evaluate(() => document.querySelectorAll('#geq .led.on').length), (n) => n === 0, 'the lights out');
  });
});

describe('a studio with saved sound files', () => {
  let s;

  before(async () => {
    s = await openStudio({
      files: {
        'eq.json': JSON.stringify({ gains: WARM_BASS, on: true }),
        'processor.json': '{"on":true,"settings":{"amount":0.4,"punch":0.2,"output_db":-2.0}}',
        'eq_presets.json': JSON.stringify({ '★ Mine': [1, 1, 1, 1, 1, 1, 1, 1, 1, 1], short: [1, 2, 3], Flat: [5, 5, 5, 5, 5, 5, 5, 5, 5, 5] }),
      },
    });
  });

  after(async () => {
    const faults = s?.faults ?? [];
    await s?.studio.close();
    assert.deepEqual(faults, []);
  });

  test('the cards show what the files hold, and a new preset is saved beside the readable ones', async () => {
    const { page, file, seen } = s;
    const v = await until(seen, (x) => x.preset === 'Warm bass' && x.knobs[2] === '-2 dB', 'the cards painted from the files');
    assert.deepEqual(v.groups['My presets'], ['★ Mine', 'Flat']);
    assert.deepEqual([v.eqOn, v.compOn, v.chips, v.knobs], [true, true, ['Late night'], ['40%', '20%', '-2 dB']]);
    // The DJ's own "Flat" wins over the ready-made one when chosen.
    await page.selectOption('#eqPreset', 'Flat');
    await until(() => page.evaluate(() => invoke('master_eq_get')), (a) => a.gains.every((g) => g === 5), 'the own Flat in the program');
    await page.click('#eqSavePreset');
    await page.fill('#eqPresetName', 'Sunday');
    await page.keyboard.press('Enter');
    const want = '{"Flat":[5.0,5.0,5.0,5.0,5.0,5.0,5.0,5.0,5.0,5.0],"★ Mine":[1.0,1.0,1.0,1.0,1.0,1.0,1.0,1.0,1.0,1.0],'
      + '"★ Sunday":[5.0,5.0,5.0,5.0,5.0,5.0,5.0,5.0,5.0,5.0]}';
    await until(() => file('eq_presets.json'), (t) => t === want, 'the file with the new preset and without the broken one');
  });
});

'use strict';
// Video view, picture side: the "Picture" controls (fit, zoom, shift,
// crop) and the boxes that hide parts of the picture, kept in the video
// settings (`adjust`, `covers`) and sent to the encoder worker; the
// preview-to-page mapping of the web page source; and click mode, in which
// the box layer over the preview forwards clicks and the mouse wheel.
//
// The box layer "vCovers" lies over the preview and takes every pointer
// press: on a box it moves or resizes that box, on the empty picture it
// draws a new box (drawing mode) or, in click mode, reports a click. A
// drag holds the pointer on the layer itself, so the boxes can be painted
// again while it lasts. Runs on the page's one thread.

const ADJ_DEF = Object.freeze({ fit: 'fill', zoom: 1, x: 0, y: 0, crop_l: 0, crop_r: 0, crop_t: 0, crop_b: 0 });
const COVER_MIN = 0.02;
const COVER_HINT = 'Now drag on the picture over the part to hide.';

// Slider → adjust field.
const ADJ_SLIDERS = { vZoom: 'zoom', vX: 'x', vY: 'y', vCt: 'crop_t', vCb: 'crop_b', vCl: 'crop_l', vCr: 'crop_r' };

let vpDrawMode = ''; // "blur" or "black" while a new box is asked for
let vpDrag = null; // the press under way: {kind, i, from, box, id}
let vpClick = null; // click-mode handlers {click(px, py), wheel(dy)}, or null

const vpClamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

// Where a preview point (fractions px, py of a W × H picture) lies on a
// W × H source framed by adjust record `a`, as fractions of that source;
// null in a black bar or beyond the zoomed picture. The encoder worker
// frames its picture by the same rule.
function previewToPage(px, py, W, H, a) {
  const f = { ...ADJ_DEF, ...(a || {}) };
  const sx = W * f.crop_l;
  const sy = H * f.crop_t;
  const sw = Math.max(16, W * (1 - f.crop_l - f.crop_r));
  const sh = Math.max(16, H * (1 - f.crop_t - f.crop_b));
  let dw = W;
  let dh = H;
  if (f.fit !== 'stretch') {
    const k = f.fit === 'fit' ? Math.min(W / sw, H / sh) : Math.max(W / sw, H / sh);
    dw = sw * k;
    dh = sh * k;
  }
  dw *= f.zoom;
  dh *= f.zoom;
  const dx = (W - dw) / 2 + (f.x * (W + dw)) / 2;
  const dy = (H - dh) / 2 + (f.y * (H + dh)) / 2;
  const u = (px * W - dx) / dw;
  const v = (py * H - dy) / dh;
  if (!(u >= 0 && u <= 1 && v >= 0 && v <= 1)) return null;
  return { x: (sx + u * sw) / W, y: (sy + v * sh) / H };
}

// ---------------------------------------------------------------- settings

function vpVideo() {
  if (typeof vset === 'function') return vset();
  if (typeof settings !== 'undefined' && settings) {
    if (!settings.video) settings.video = {};
    return settings.video;
  }
  return {};
}

// The adjust record, with every missing field at its default.
function vpAdj() {
  const vs = vpVideo();
  if (!vs.adjust || typeof vs.adjust !== 'object') vs.adjust = {};
  for (const [key, value] of Object.entries(ADJ_DEF)) {
    if (!(key in vs.adjust)) vs.adjust[key] = value;
  }
  return vs.adjust;
}

function vpCovers() {
  const vs = vpVideo();
  if (!Array.isArray(vs.covers)) vs.covers = [];
  return vs.covers;
}

function vpSave() {
  if (typeof scheduleSave === 'function') scheduleSave();
}

function vpSend(msg) {
  if (typeof vPost === 'function') vPost(msg);
}

function sendAdj() {
  vpSend({ type: 'adj', adj: { ...vpAdj() } });
}

function sendCovers() {
  vpSend({ type: 'covers', covers: vpCovers().map((c) => ({ ...c })) });
}

// The adjust record and the boxes, as the worker needs them at its start.
function sendPicture() {
  sendAdj();
  sendCovers();
}

// ---------------------------------------------------------------- adjust controls

function paintAdj() {
  const a = vpAdj();
  const chips = $('vFit');
  if (chips) {
    const fit = a.fit === 'fit' || a.fit === 'stretch' ? a.fit : 'fill';
    for (const chip of chips.querySelectorAll('[data-fit]')) {
      const on = chip.dataset.fit === fit;
      chip.classList.toggle('on', on);
      chip.setAttribute('aria-pressed', String(on));
    }
  }
  for (const [id, key] of Object.entries(ADJ_SLIDERS)) {
    const input = $(id);
    if (input) input.value = String(a[key]);
  }
  putText('vZoomV', Math.round(Number(a.zoom) * 100) + '%');
}

function setAdj(fields) {
  Object.assign(vpAdj(), fields);
  paintAdj();
  vpSave();
  sendAdj();
}

function bindAdjust() {
  const chips = $('vFit');
  if (chips) {
    chips.addEventListener('click', (e) => {
      const chip = e.target.closest('[data-fit]');
      if (chip) setAdj({ fit: chip.dataset.fit });
    });
  }
  for (const [id, key] of Object.entries(ADJ_SLIDERS)) {
    const input = $(id);
    if (!input) continue;
    input.addEventListener('input', () => {
      const v = Number(input.value);
      if (Number.isFinite(v)) setAdj({ [key]: v });
    });
    input.addEventListener('dblclick', () => setAdj({ [key]: ADJ_DEF[key] }));
  }
  onEl('vAdjReset', 'click', () => setAdj({ ...ADJ_DEF }));
  paintAdj();
}

// ---------------------------------------------------------------- boxes

// A drawn box spanning `from` and `to` (fractions): each side at least the
// minimum, kept inside the picture.
function spanBox(from, to) {
  const side = (a, b) => {
    const size = Math.max(COVER_MIN, Math.abs(b - a));
    return [vpClamp(Math.min(a, b), 0, 1 - size), size];
  };
  const [x, w] = side(from.x, to.x);
  const [y, h] = side(from.y, to.y);
  return { x, y, w, h };
}

// `box` moved by (dx, dy), kept inside the picture.
function movedBox(box, dx, dy) {
  return {
    x: vpClamp(box.x + dx, 0, Math.max(0, 1 - box.w)),
    y: vpClamp(box.y + dy, 0, Math.max(0, 1 - box.h)),
  };
}

// `box` resized by (dx, dy): at least the minimum, not past the right or
// bottom edge.
function resizedBox(box, dx, dy) {
  return {
    w: vpClamp(box.w + dx, COVER_MIN, Math.max(COVER_MIN, 1 - box.x)),
    h: vpClamp(box.h + dy, COVER_MIN, Math.max(COVER_MIN, 1 - box.y)),
  };
}

// The pointer as fractions of the layer, clamped to the picture.
function vpPoint(layer, e) {
  const r = layer.getBoundingClientRect();
  return {
    x: vpClamp((e.clientX - r.left) / (r.width || 1), 0, 1),
    y: vpClamp((e.clientY - r.top) / (r.height || 1), 0, 1),
  };
}

function placeBox(node, c) {
  node.style.left = c.x * 100 + '%';
  node.style.top = c.y * 100 + '%';
  node.style.width = c.w * 100 + '%';
  node.style.height = c.h * 100 + '%';
}

function coverNode(c, i) {
  const mode = c.mode === 'black' ? 'black' : 'blur';
  const node = el('div', { class: 'hide-box' + (mode === 'black' ? ' black' : ''), 'data-i': String(i) },
    el('button', { type: 'button', class: 'hide-mode' }, mode === 'black' ? 'Black' : 'Blur'),
    el('button', { type: 'button', class: 'hide-x', 'aria-label': 'Remove this box' }, '×'),
    el('div', { class: 'handle', 'aria-hidden': 'true' }));
  placeBox(node, c);
  return node;
}

function paintCovers() {
  const layer = $('vCovers');
  if (!layer) return;
  layer.replaceChildren(...vpCovers().map(coverNode));
  layer.classList.toggle('drawing', !!vpDrawMode);
  layer.classList.toggle('interact', !!vpClick);
}

function paintOneCover(i) {
  const layer = $('vCovers');
  const node = layer && layer.querySelector(`.hide-box[data-i="${i}"]`);
  const c = vpCovers()[i];
  if (node && c) placeBox(node, c);
}

function coverDrawOn(mode) {
  vpDrawMode = mode;
  putText('vCoverHint', COVER_HINT);
  paintCovers();
}

function coverDrawOff() {
  vpDrawMode = '';
  putText('vCoverHint', '');
  paintCovers();
}

function coverPress(e) {
  const layer = e.currentTarget;
  if (e.button !== 0 || vpDrag) return;
  const box = e.target.closest('.hide-box');
  if (e.target.closest('button')) return; // its click does the work
  const p = vpPoint(layer, e);
  if (box) {
    const i = Number(box.dataset.i);
    const c = vpCovers()[i];
    if (!c) return;
    const kind = e.target.closest('.handle') ? 'size' : 'move';
    vpDrag = { kind, i, from: p, box: { ...c } };
  } else if (vpDrawMode) {
    const c = { ...spanBox(p, p), mode: vpDrawMode };
    vpCovers().push(c);
    vpDrag = { kind: 'new', i: vpCovers().length - 1, from: p, box: { ...c } };
    paintCovers();
    sendCovers();
  } else if (vpClick) {
    vpDrag = { kind: 'click', from: p };
  } else {
    return;
  }
  vpDrag.id = e.pointerId;
  e.preventDefault();
  try {
    layer.setPointerCapture(e.pointerId);
  } catch (err) {
    // Without capture the drag still follows while over the layer.
  }
}

function coverMove(e) {
  const d = vpDrag;
  if (!d || e.pointerId !== d.id || d.kind === 'click') return;
  const c = vpCovers()[d.i];
  if (!c) return;
  const p = vpPoint(e.currentTarget, e);
  if (d.kind === 'new') Object.assign(c, spanBox(d.from, p));
  else if (d.kind === 'move') Object.assign(c, movedBox(d.box, p.x - d.from.x, p.y - d.from.y));
  else Object.assign(c, resizedBox(d.box, p.x - d.from.x, p.y - d.from.y));
  paintOneCover(d.i);
  sendCovers();
}

function coverRelease(e) {
  const d = vpDrag;
  if (!d || e.pointerId !== d.id) return;
  vpDrag = null;
  if (d.kind === 'click') {
    if (e.type === 'pointerup' && vpClick && typeof vpClick.click === 'function') vpClick.click(d.from.x, d.from.y);
    return;
  }
  if (d.kind === 'new') coverDrawOff();
  vpSave();
}

function coverButton(e) {
  const button = e.target.closest('button');
  const box = button && button.closest('.hide-box');
  if (!box) return;
  const covers = vpCovers();
  const i = Number(box.dataset.i);
  if (!covers[i]) return;
  if (button.classList.contains('hide-x')) covers.splice(i, 1);
  else if (button.classList.contains('hide-mode')) covers[i].mode = covers[i].mode === 'black' ? 'blur' : 'black';
  else return;
  paintCovers();
  sendCovers();
  vpSave();
}

function coverWheel(e) {
  if (!vpClick) return;
  e.preventDefault();
  if (typeof vpClick.wheel === 'function') vpClick.wheel(e.deltaY);
}

// Click mode on (`handlers` {click(px, py), wheel(dy)}, px and py fractions
// of the preview) or off (null). While on, a press on the empty picture
// that is not drawing a box is a click, and the wheel does not scroll the
// page.
function pictureClickMode(handlers) {
  vpClick = handlers || null;
  if (!vpClick && vpDrag && vpDrag.kind === 'click') vpDrag = null;
  const layer = $('vCovers');
  if (layer) layer.classList.toggle('interact', !!vpClick);
}

function bindPicture() {
  bindAdjust();
  onEl('vCoverBlur', 'click', () => coverDrawOn('blur'));
  onEl('vCoverBlack', 'click', () => coverDrawOn('black'));
  const layer = $('vCovers');
  if (layer) {
    layer.addEventListener('pointerdown', coverPress);
    layer.addEventListener('pointermove', coverMove);
    layer.addEventListener('pointerup', coverRelease);
    layer.addEventListener('pointercancel', coverRelease);
    layer.addEventListener('click', coverButton);
    layer.addEventListener('wheel', coverWheel, { passive: false });
  }
  paintCovers();
}

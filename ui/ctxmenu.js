'use strict';

// The page-wide pop-up menu (right-click menus, the monitor pick, the main
// menu) and the list-move helper. At most one menu is open at a time.

let ctxMenuBox = null;
let ctxMenuOpenedAt = 0;

// Moves list[from] to the clamped place `to` and answers that place.
function moveIn(list, from, to) {
  const last = list.length - 1;
  const place = Math.max(0, Math.min(Math.trunc(Number(to)) || 0, last));
  if (from >= 0 && from < list.length) {
    const [entry] = list.splice(from, 1);
    list.splice(place, 0, entry);
  }
  return place;
}

function hideMenu() {
  if (!ctxMenuBox) return;
  const box = ctxMenuBox;
  ctxMenuBox = null;
  box.remove();
}

function ctxMenuButtons() {
  return ctxMenuBox ? [...ctxMenuBox.querySelectorAll('button')].filter((b) => !b.disabled) : [];
}

// While a modal dialog is open the rest of the page is inert and drawn
// beneath it, so a menu opened from the dialog must live inside it.
function ctxMenuHost() {
  let modal = null;
  try {
    const open = document.querySelectorAll('dialog:modal');
    modal = open[open.length - 1] || null;
  } catch (e) {
    modal = null;
  }
  return modal || document.body;
}

// Entries: "-" a separator, an empty value skipped, or
// { label, run, off, danger }.
function showMenu(x, y, items) {
  hideMenu();
  const box = document.createElement('div');
  box.className = 'ctx-menu';
  box.setAttribute('role', 'menu');
  for (const item of items || []) {
    if (!item) continue;
    if (item === '-') {
      const sep = document.createElement('div');
      sep.className = 'ctx-sep';
      box.appendChild(sep);
      continue;
    }
    const button = document.createElement('button');
    button.type = 'button';
    button.setAttribute('role', 'menuitem');
    button.textContent = String(item.label ?? '');
    if (item.off) button.disabled = true;
    if (item.danger) button.classList.add('danger');
    button.addEventListener('click', (e) => {
      e.stopPropagation();
      hideMenu();
      if (typeof item.run === 'function') item.run();
    });
    box.appendChild(button);
  }

  // Measured at the top left first so its width is not squeezed by the edge.
  box.style.position = 'fixed';
  box.style.left = '0px';
  box.style.top = '0px';
  ctxMenuHost().appendChild(box);
  const size = box.getBoundingClientRect();
  // The visible area, without a scroll bar, so the menu never hides under one.
  const width = document.documentElement.clientWidth || window.innerWidth;
  const height = document.documentElement.clientHeight || window.innerHeight;
  const left = Math.max(6, Math.min(Number(x) || 0, width - size.width - 6));
  const top = Math.max(6, Math.min(Number(y) || 0, height - size.height - 6));
  box.style.left = `${left}px`;
  box.style.top = `${top}px`;

  ctxMenuBox = box;
  ctxMenuOpenedAt = performance.now();
  const first = ctxMenuButtons()[0];
  if (first) first.focus();
}

function ctxMenuListen() {
  // Capturing, so a press closes the menu before the page's handlers run.
  window.addEventListener('mousedown', (e) => {
    if (ctxMenuBox && !ctxMenuBox.contains(e.target)) hideMenu();
  }, true);

  window.addEventListener('keydown', (e) => {
    if (!ctxMenuBox) return;
    if (e.key === 'Escape') {
      // Only the menu: a dialog under it stays open.
      e.preventDefault();
      hideMenu();
      return;
    }
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    e.preventDefault();
    const buttons = ctxMenuButtons();
    if (buttons.length === 0) return;
    const at = buttons.indexOf(document.activeElement);
    let next;
    if (e.key === 'ArrowDown') next = at < 0 ? 0 : (at + 1) % buttons.length;
    else next = at < 0 ? buttons.length - 1 : (at - 1 + buttons.length) % buttons.length;
    buttons[next].focus();
  });

  window.addEventListener('blur', hideMenu);
  window.addEventListener('resize', hideMenu);
  // Scrolls of any element reach a capturing window listener. Focusing the
  // first entry may scroll, so the first moments after opening don't count.
  window.addEventListener('scroll', () => {
    if (ctxMenuBox && performance.now() - ctxMenuOpenedAt >= 250) hideMenu();
  }, true);
}

if (typeof window !== 'undefined' && typeof document !== 'undefined') ctxMenuListen();

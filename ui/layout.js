'use strict';

// The Decks view's home stack: each section folds to its title, and the
// sections are dragged up and down by a grip. Each PC keeps its own layout
// in local storage; the decks, the mixer and the encoder strip never move.

const LAYOUT_STORE_KEY = 'vorell.layout.v1';
const LAYOUT_DRAG_TYPE = 'text/vorell-sec';

// A stored layout: anything unreadable gives both lists empty, a field
// that is not a list an empty list.
function layoutParse(text) {
  let value = null;
  try {
    value = JSON.parse(text);
  } catch (e) {
    value = null;
  }
  const list = (v) => (Array.isArray(v) ? v.filter((n) => typeof n === 'string') : []);
  if (!value || typeof value !== 'object') return { order: [], closed: [] };
  return { order: list(value.order), closed: list(value.closed) };
}

// The stored names that are default blocks, in stored order, then every
// default block the stored list lacks, in default order.
function layoutOrder(defaults, stored) {
  const order = [];
  for (const name of stored) {
    if (defaults.includes(name) && !order.includes(name)) order.push(name);
  }
  for (const name of defaults) {
    if (!order.includes(name)) order.push(name);
  }
  return order;
}

// The cards that fold; `block` is the block a card's grip moves (none:
// the card has no grip).
const LAYOUT_CARDS = [
  { name: 'library', cls: 'library', block: 'library' },
  { name: 'jingles', cls: 'jingles', block: 'jingles' },
  { name: 'eq', cls: 'master-eq', block: 'sound' },
  { name: 'processor', cls: 'processor', block: null },
  { name: 'info', cls: 'zmi', block: 'info' },
];

function layoutStart() {
  const stack = document.getElementById('homeStack');
  if (!stack) return;

  const blocks = () => [...stack.children].filter((c) => c.hasAttribute('data-sec'));
  const blockNamed = (name) => blocks().find((b) => b.getAttribute('data-sec') === name) || null;
  const defaults = blocks().map((b) => b.getAttribute('data-sec'));

  let layout = { order: [], closed: [] };
  try {
    layout = layoutParse(localStorage.getItem(LAYOUT_STORE_KEY));
  } catch (e) {
    // Without storage the layout lasts for this page only.
  }

  const store = () => {
    try {
      localStorage.setItem(LAYOUT_STORE_KEY, JSON.stringify(layout));
    } catch (e) {
      // Without storage the layout lasts for this page only.
    }
  };

  const setFolded = (card, folded) => {
    card.classList.toggle('collapsed', folded);
    for (const tog of card.querySelectorAll('.sec-tog')) {
      tog.textContent = folded ? '+' : '\u2212';
      tog.title = folded ? 'Open this section' : 'Close this section';
      tog.setAttribute('aria-expanded', folded ? 'false' : 'true');
    }
  };

  const clearMarks = () => {
    for (const node of [stack, ...stack.querySelectorAll('.sec-moving, .sec-drop-before, .sec-drop-after')]) {
      node.classList.remove('sec-moving', 'sec-drop-before', 'sec-drop-after');
    }
  };

  const applyOrder = () => {
    for (const name of layoutOrder(defaults, layout.order)) {
      const block = blockNamed(name);
      if (block) stack.appendChild(block);
    }
  };

  const makeControls = (fold, card) => {
    const box = document.createElement('div');
    box.className = 'sec-ctl';
    if (fold.block) {
      const grip = document.createElement('span');
      grip.className = 'sec-grip';
      grip.textContent = '\u283F';
      grip.title = 'Drag to move this section up or down';
      grip.draggable = true;
      grip.addEventListener('dragstart', (e) => {
        e.dataTransfer.setData(LAYOUT_DRAG_TYPE, fold.block);
        e.dataTransfer.effectAllowed = 'move';
        const block = blockNamed(fold.block);
        if (block) block.classList.add('sec-moving');
      });
      grip.addEventListener('dragend', clearMarks);
      box.appendChild(grip);
    }
    const tog = document.createElement('button');
    tog.type = 'button';
    tog.className = 'sec-tog';
    tog.addEventListener('click', (e) => {
      e.stopPropagation();
      const folded = !card.classList.contains('collapsed');
      setFolded(card, folded);
      layout.closed = layout.closed.filter((n) => n !== fold.name);
      if (folded) layout.closed.push(fold.name);
      store();
    });
    box.appendChild(tog);
    return { box, tog };
  };

  for (const fold of LAYOUT_CARDS) {
    const card = stack.querySelector(`.card.${fold.cls}`);
    if (!card) continue;
    const head = [...card.children].find((c) => c.classList.contains('card-head'));
    if (head) {
      head.classList.add('has-ctl');
      head.prepend(makeControls(fold, card).box);
    } else {
      // A card without a head folds to a bar of its own.
      const side = card.querySelector('.side-title');
      if (side) {
        side.classList.add('has-ctl');
        side.prepend(makeControls(fold, card).box);
      }
      const bar = document.createElement('div');
      bar.className = 'sec-bar';
      const controls = makeControls(fold, card);
      const name = document.createElement('b');
      name.textContent = card.getAttribute('data-title') || 'Library & Playlist';
      bar.append(controls.box, name);
      bar.addEventListener('click', (e) => {
        if (!controls.box.contains(e.target)) controls.tog.click();
      });
      card.prepend(bar);
    }
    setFolded(card, layout.closed.includes(fold.name));
  }

  for (const block of blocks()) {
    block.addEventListener('dragover', (e) => {
      if (!e.dataTransfer || ![...e.dataTransfer.types].includes(LAYOUT_DRAG_TYPE)) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = 'move';
      const box = block.getBoundingClientRect();
      const after = e.clientY > box.top + box.height / 2;
      block.classList.toggle('sec-drop-after', after);
      block.classList.toggle('sec-drop-before', !after);
    });
    block.addEventListener('dragleave', (e) => {
      if (e.relatedTarget && block.contains(e.relatedTarget)) return;
      block.classList.remove('sec-drop-before', 'sec-drop-after');
    });
    block.addEventListener('drop', (e) => {
      const name = e.dataTransfer ? e.dataTransfer.getData(LAYOUT_DRAG_TYPE) : '';
      const after = block.classList.contains('sec-drop-after');
      block.classList.remove('sec-drop-before', 'sec-drop-after');
      if (!name) return;
      e.preventDefault();
      e.stopPropagation();
      const moving = blockNamed(name);
      if (moving && moving !== block) {
        if (after) block.after(moving);
        else block.before(moving);
      }
      layout.order = blocks().map((b) => b.getAttribute('data-sec'));
      store();
    });
  }

  applyOrder();

  window.resetLayout = () => {
    layout = { order: [], closed: [] };
    store();
    applyOrder();
    for (const fold of LAYOUT_CARDS) {
      const card = stack.querySelector(`.card.${fold.cls}`);
      if (card) setFolded(card, false);
    }
  };
}

if (typeof document !== 'undefined') layoutStart();

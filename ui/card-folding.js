'use strict';
// Folding of the Encoder view's cards: a button in each card head that has
// a heading; "vorell.fold" lists the keys of the folded cards (a card's id,
// else its title).

let foldedCards = [];
// Every Encoder card whose head holds a heading: { card, key, title, button }.
const foldable = [];

// ---------------------------------------------------------------- pure helpers

// The folded keys stored as JSON; anything unreadable folds nothing.
function foldedKeys(text) {
  try {
    const list = JSON.parse(text);
    return Array.isArray(list) ? list.filter((k) => typeof k === 'string') : [];
  } catch (e) {
    return [];
  }
}

// The list with `key` taken out when it is in, else added at the end.
function toggleFold(list, key) {
  return list.includes(key) ? list.filter((k) => k !== key) : [...list, key];
}

// ---------------------------------------------------------------- folding

function paintFold(f) {
  const folded = foldedCards.includes(f.key);
  f.card.classList.toggle('folded', folded);
  f.button.textContent = folded ? '▾' : '▴';
  f.button.setAttribute('aria-expanded', folded ? 'false' : 'true');
  f.button.setAttribute('aria-label', (folded ? 'Open ' : 'Fold ') + f.title);
}

function bindFolding() {
  const view = $('viewEncoder');
  if (!view) return;
  foldedCards = foldedKeys(readStored('vorell.fold'));
  for (const card of view.querySelectorAll('section.card')) {
    const head = Array.from(card.children).find((c) => c.classList.contains('card-head'));
    const heading = head && head.querySelector('h2, h3');
    if (!heading) continue;
    const title = heading.textContent.trim();
    const f = { card, key: card.id || title, title };
    f.button = el('button', { type: 'button', class: 'fold-btn', 'aria-label': 'Fold this card' });
    f.button.addEventListener('click', (e) => {
      e.stopPropagation();
      foldedCards = toggleFold(foldedCards, f.key);
      writeStored('vorell.fold', JSON.stringify(foldedCards));
      // Cards sharing a key fold and open together.
      for (const other of foldable) if (other.key === f.key) paintFold(other);
    });
    head.append(f.button);
    foldable.push(f);
    paintFold(f);
  }
}

if (typeof document !== 'undefined') {
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', bindFolding);
  else bindFolding();
}

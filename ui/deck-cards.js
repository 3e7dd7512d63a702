'use strict';
// The two deck cards, cloned from the document's deck template: deck A
// before the mixer, deck B after it, each with its id, index and letter.
// The document loads this script right after the template, so the cards
// are in place before any later script looks them up.

const DECK_CARD_LETTERS = ['A', 'B'];

function fillDeckCard(card, i) {
  const letter = DECK_CARD_LETTERS[i];
  if (i === 1) card.classList.add('deck-b');
  card.id = 'deck' + i;
  card.dataset.deck = String(i);
  card.querySelector('.deck-badge').textContent = letter;
  card.querySelector('.deck-artist').textContent = 'Pick one from the library below — press ' + letter;
  return card;
}

function placeDeckCards() {
  const template = document.getElementById('deckCard');
  const mixer = document.querySelector('.decks > .mixer');
  const card = (i) => fillDeckCard(template.content.firstElementChild.cloneNode(true), i);
  mixer.before(card(0));
  mixer.after(card(1));
}

if (typeof document !== 'undefined') placeDeckCards();

// The Song Info script's pure functions: which cover addresses may become
// pictures, track lengths and the album order.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageContext, plain } from './page_scripts.mjs';

const { ctx, table } = pageContext(['app.js', 'decks.js', 'zmi.js']);

test('only https covers on the ZMI site or one artwork server become pictures', () => {
  table('okCover', [
    ['https://zmi.vorell.net/covers/7.jpg', true],
    ['https://is1-ssl.mzstatic.com/image/600x600bb.jpg', true],
    ['https://a-1.mzstatic.com/x', true],
    ['http://is1-ssl.mzstatic.com/image/600x600bb.jpg', false],
    ['https://zmi.vorell.net', false],
    ['https://zmi.vorell.net.example.com/x.jpg', false],
    ['https://zmi.vorell.net@example.com/x.jpg', false],
    ['https://a.b.mzstatic.com/x.jpg', false],
    ['https://IS1.mzstatic.com/x.jpg', false],
    ['https://example.com/.mzstatic.com/x.jpg', false],
    ['https://mzstatic.com/x.jpg', false],
    ['https://127.0.0.1:4443/c/7.jpg', false],
    ['data:image/png;base64,AAAA', false],
    ['', false], [null, false], [42, false], [{}, false],
  ]);
});

test('track lengths read as minutes and two-digit seconds, nothing for none', () => {
  table('secsTxt', [
    [215, '3:35'], [215.0, '3:35'], [59, '0:59'], [60, '1:00'], [3600, '60:00'], [9.4, '0:09'],
    [0, ''], [null, ''], [undefined, ''], ['x', ''],
  ]);
});

test('albums come newest first, without a year last, equal years by artist', () => {
  const albums = [
    { title: 'a', artist: 'Zed', year: 1998 }, { title: 'b', artist: 'Ann' }, { title: 'c', artist: 'Bo', year: 2005 },
    { title: 'd', artist: 'Al', year: 1998 }, { title: 'e', artist: 'Cy', year: null },
  ];
  assert.deepEqual(plain(ctx.sortAlbums(albums)).map((a) => a.title), ['c', 'd', 'a', 'b', 'e']);
  assert.deepEqual(albums.map((a) => a.title), ['a', 'b', 'c', 'd', 'e'], 'the answer itself stays in order');
});

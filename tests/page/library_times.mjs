// Times of the library's first load, noted by a script that runs before
// any script of the page: shared by the page test and the page bench.

// Notes, before any script of the page runs, when the first `library_get`
// answer reaches the page and when its first song rows are drawn (the
// frame after they are put into the table).
export function watchFirstLoad() {
  const times = {};
  window.__libTimes = times;
  let current;
  Object.defineProperty(window, 'invoke', {
    configurable: true,
    get() { return current; },
    set(fn) {
      if (typeof fn !== 'function' || fn.__timed) {
        current = fn;
        return;
      }
      const timed = async (name, args) => {
        if (name !== 'library_get' || times.asked) return fn(name, args);
        times.asked = performance.now();
        const answer = await fn(name, args);
        times.answered = performance.now();
        return answer;
      };
      timed.__timed = true;
      current = timed;
    },
  });
  const seen = new MutationObserver(() => {
    if (!times.answered || times.inTable || !document.querySelector('#libRows .song-title')) return;
    times.inTable = performance.now();
    seen.disconnect();
    requestAnimationFrame(() => setTimeout(() => { times.drawn = performance.now(); }, 0));
  });
  seen.observe(document, { childList: true, subtree: true });
}

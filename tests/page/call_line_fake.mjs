// A fake of the maker's call-in line for the page suites, on the service
// fake: it keeps the line as the studio's requests leave it (open or
// closed, the callers and their states, the offer the studio sent for each)
// and plays the service's side for a test's caller: `join` puts a caller in
// line, `answer` hands the phone's answer to the studio's next list. What
// the studio sent is in `requests` (the service fake's) and `line`.
import { startServiceFake } from './service_fake.mjs';

export async function startCallLineFake() {
  const line = {
    open: false,
    opened: null, // the last "open" body
    callers: [], // records as the service lists them
    offers: {}, // caller id → the studio's offer SDP
    states: [], // { id, to } in the order the studio sent them
    hangups: [], // ids the studio hung up
  };
  let next = 1;
  const find = (id) => line.callers.find((c) => c.id === id);

  function answer(path, body) {
    if (path !== '/call/api.php' || !body || typeof body !== 'object') return { ok: false, error: 'wrong path' };
    const caller = find(body.id);
    switch (body.a) {
      case 'open':
        line.open = true;
        line.opened = body;
        return { ok: true };
      case 'close':
        line.open = false;
        return { ok: true };
      case 'list':
        return { ok: true, callers: line.callers };
      case 'offer':
        if (!caller) return { ok: false, error: 'No such caller' };
        line.offers[body.id] = body.sdp;
        return { ok: true };
      case 'state':
        if (!caller) return { ok: false, error: 'No such caller' };
        line.states.push({ id: body.id, to: body.to });
        caller.state = body.to;
        return { ok: true };
      case 'hangup':
        line.hangups.push(body.id);
        if (caller) caller.state = 'ended';
        return { ok: true };
      default:
        return { ok: false, error: 'Unknown action' };
    }
  }

  const service = await startServiceFake(answer);
  return {
    ...service,
    line,
    // A caller comes into the line, waiting; answers the new id.
    join({ name, city = '', msg = '' }) {
      const id = `c${next++}`;
      line.callers.push({ id, name, city, msg, state: 'waiting', since: Math.floor(Date.now() / 1000) });
      return id;
    },
    // The studio's offer for a caller, once it sent one.
    offerFor: (id) => line.offers[id] ?? null,
    // The phone's answer, listed from now on.
    answer(id, sdp) {
      find(id).answer = sdp;
    },
  };
}

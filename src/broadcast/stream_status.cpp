#include "broadcast/stream_status.h"

#include "json/record.h"

namespace vade::broadcast {

void write_stream_status_json(json::Writer& w, const StreamStatus& s) {
  // Written member by member straight into the answer: get_status runs
  // several times a second while the engine is on air.
  w.key("stream");
  w.begin_object();
  w.key("state");
  w.string(s.state);
  w.key("message");
  w.string(s.message);
  w.key("bytes_sent");
  w.uint(s.bytes_sent);
  w.key("vade_since");
  json::write_value(w, s.vade_since);
  w.key("reconnects");
  w.uint(s.reconnects);
  w.key("listeners");
  json::write_value(w, s.listeners);
  w.key("listeners_peak");
  json::write_value(w, s.listeners_peak);
  w.key("listeners_max");
  json::write_value(w, s.listeners_max);
  w.end_object();
}

}  // namespace vade::broadcast

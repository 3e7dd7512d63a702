/*
 * Writes the shared archive status as the nested "archive" object of the status reply, one key per
 * ArchiveStatus field; the optional fields go through json::write_value.
 */
#include "broadcast/archive_status.h"


#include "json/record.h"

namespace vade::broadcast {

void write_archive_status_json(json::Writer& w, const ArchiveStatus& s) {
  w.key("archive");
  w.begin_object();
  w.key("state");
  w.string(s.state);
  w.key("current_file");
  json::write_value(w, s.current_file);
  w.key("current_bytes");
  w.uint(s.current_bytes);
  w.key("total_bytes");
  w.uint(s.total_bytes);
  w.key("file_count");
  w.uint(s.file_count);
  w.key("free_bytes");
  json::write_value(w, s.free_bytes);
  w.key("message");
  w.string(s.message);
  w.key("moved_to");
  json::write_value(w, s.moved_to);
  w.end_object();
}

}  // namespace vade::broadcast

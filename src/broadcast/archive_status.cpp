#include "broadcast/archive_status.h"

#include <algorithm>
#include <cctype>
#include <utility>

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

namespace {

bool blank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

}  // namespace

Recorder new_recorder(settings::ArchiveSettings archive, std::string station, std::uint32_t kbps) {
  Recorder r;
  r.status.state = archive.enabled ? "waiting" : "off";
  r.settings = std::move(archive);
  r.station = std::move(station);
  r.kbps = kbps;
  return r;
}

void archive_tick(Recorder& recorder, std::span<const std::uint8_t> /*mp3*/, const std::tm& /*now*/) {
  if (!recorder.settings.enabled || blank(recorder.settings.folder)) {
    recorder.status.state = "off";
    return;
  }
  // Files, the manifest and retention come with the recorder's file work;
  // until then an enabled archive keeps its start state.
}

void close_archive_file(Recorder& /*recorder*/) {}

}  // namespace vade::broadcast

// schedule_state.json: the scheduler's lasting memory.
#include <string_view>

#include "json/record.h"
#include "json/value.h"
#include "json/writer.h"
#include "platform/state_file.h"
#include "schedule/schedule_state.h"

namespace vade::schedule {

namespace {

bool only_whitespace(std::string_view bytes) {
  return bytes.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

}  // namespace

void read_value(const json::Value& v, SavedQueue& out, const json::ReadContext& ctx) {
  if (!v.is_array()) json::fail_type(v, "a tuple of size 3");
  if (v.items.size() != 3) json::fail_length(v.items.size(), "a tuple of size 3");
  SavedQueue q;
  using json::read_value;
  read_value(v.items[0], q.name, ctx);
  read_value(v.items[1], q.songs, ctx);
  read_value(v.items[2], q.shuffle, ctx);
  out = std::move(q);
}

void write_value(json::Writer& w, const SavedQueue& q) {
  using json::write_value;
  w.begin_array();
  write_value(w, q.name);
  write_value(w, q.songs);
  write_value(w, q.shuffle);
  w.end_array();
}

RunnerState runner_state_from_text(std::string_view text) {
  return json::from_file_text<RunnerState>(text);
}

LoadedRunnerState load_runner_state_checked(const std::filesystem::path& data_dir) {
  platform::FileRead file = platform::read_file(data_dir / kStateFileName);
  switch (file.status) {
    case platform::FileRead::Status::missing:
      return {};
    case platform::FileRead::Status::unreadable:
      return {RunnerState{}, true};
    case platform::FileRead::Status::ok:
      break;
  }
  // An empty or blank file holds nothing worth keeping aside.
  if (only_whitespace(file.bytes)) return {};
  try {
    return {runner_state_from_text(file.bytes), false};
  } catch (const json::ParseError&) {
  } catch (const json::ReadError&) {
  }
  return {RunnerState{}, true};
}

RunnerState load_runner_state(const std::filesystem::path& data_dir) {
  return load_runner_state_checked(data_dir).state;
}

std::string runner_state_file_text(const RunnerState& s) {
  return json::to_text(s, json::Layout::compact);
}

void save_runner_state(const std::filesystem::path& data_dir, const RunnerState& s) {
  const std::filesystem::path target = data_dir / kStateFileName;
  // A hand-broken file is about to be replaced: keep it for its owner.
  if (load_runner_state_checked(data_dir).unreadable) platform::keep_bad_copy(target);
  platform::WriteOptions options;
  options.temp_stem = std::string(kStateFileName) + ".tmp";
  // A failed write is left for the next one to repair.
  (void)platform::replace_file(target, runner_state_file_text(s), options);
}

}  // namespace vade::schedule

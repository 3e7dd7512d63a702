// schedule_state.json: the scheduler's lasting memory.
#include <string_view>
#include <utility>

#include "json/record.h"
#include "json/value.h"
#include "json/writer.h"
#include "platform/state_file.h"
#include "schedule/schedule_state.h"

namespace vade::schedule {

// Accepts only a JSON array of exactly three elements, read in the same order that write_value
// writes them.
void read_value(const json::Value& v, SavedQueue& out, const json::ReadContext& ctx) {
  if (!v.is_array()) json::fail_type(v, "a tuple of size 3");
  if (v.items.size() != 3) json::fail_length(v.items.size(), "a tuple of size 3");
  SavedQueue q;
  using json::read_value;
  read_value(v.items[0], q.name, ctx);
  read_value(v.items[1], q.songs, ctx);
  read_value(v.items[2], q.shuffle, ctx);
  // out is assigned only after all three elements have been read.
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

// Fields left out of RunnerState::fields (last_minute, last_sound, current_is_relay) are never
// read, so they always start at their defaults, whatever the file holds.
LoadedRunnerState load_runner_state_checked(const std::filesystem::path& data_dir) {
  auto read = platform::read_state_record<RunnerState>(data_dir / kStateFileName);
  return {std::move(read.record).value_or(RunnerState{}), read.bad};
}

RunnerState load_runner_state(const std::filesystem::path& data_dir) {
  return load_runner_state_checked(data_dir).state;
}

// Only current_show, base and log appear, because fields() lists only those three.
std::string runner_state_file_text(const RunnerState& s) {
  return json::to_text(s, json::Layout::compact);
}

void save_runner_state(const std::filesystem::path& data_dir, const RunnerState& s) {
  const std::filesystem::path target = data_dir / kStateFileName;
  // A hand-broken file is about to be replaced: keep it for its owner.
  if (load_runner_state_checked(data_dir).unreadable) platform::keep_bad_copy(target);
  platform::WriteOptions options;
  // The temporary name here is schedule_state.json.tmp.
  options.temp_stem = std::string(kStateFileName) + ".tmp";
  // A failed write is left for the next one to repair.
  (void)platform::replace_file(target, runner_state_file_text(s), options);
}

}  // namespace vade::schedule

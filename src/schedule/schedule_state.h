// The scheduler's memory and schedule_state.json.
//
// Three fields last across a restart (the current show, the queue to give
// back when the shows are over, the log), so a restart in the middle of a
// show does not start the show again. The other two only matter while the
// program runs and are always empty after a start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "json/value.h"
#include "json/writer.h"
#include "library/song.h"

namespace vade::schedule {

// The AutoDJ queue as it was when a show began while none was current.
// Stored as an array of exactly three elements: [name, songs, shuffle].
struct SavedQueue {
  std::string name;
  std::vector<library::Song> songs;
  bool shuffle = false;

  bool operator==(const SavedQueue&) const = default;
};

// A minute of the week in local time.
struct WeekMinute {
  std::uint8_t weekday = 0;   // 0 = Monday .. 6 = Sunday
  std::uint16_t minute = 0;   // 0 .. 1439

  bool operator==(const WeekMinute&) const = default;
};

struct RunnerState {
  std::optional<std::uint64_t> current_show;
  std::optional<SavedQueue> base;
  std::vector<std::string> log;  // newest first; read whole, however long
  // The minute whose inserts and actions were handled last; never saved.
  std::optional<WeekMinute> last_minute;
  // Per insert id, the sound it played last; never saved.
  std::map<std::uint64_t, std::string> last_sound;
  // The current show relays another station, so switching the schedule off
  // or deleting the show stops that relay; never saved.
  bool current_is_relay = false;

  bool operator==(const RunnerState&) const = default;

  // Only the lasting fields take part in reading and writing.
  static constexpr std::string_view json_name = "RunnerState";
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("current_show", self.current_show);
    f("base", self.base);
    f("log", self.log);
  }
};

void read_value(const json::Value& v, SavedQueue& out, const json::ReadContext& ctx);
void write_value(json::Writer& w, const SavedQueue& q);

// ---- schedule_state.json ---------------------------------------------------

inline constexpr std::string_view kStateFileName = "schedule_state.json";

struct LoadedRunnerState {
  RunnerState state;
  // The file exists but could not be read or parsed.
  bool unreadable = false;
};

// Reads data_dir/schedule_state.json; any fault gives the whole default.
LoadedRunnerState load_runner_state_checked(const std::filesystem::path& data_dir);
RunnerState load_runner_state(const std::filesystem::path& data_dir);

// The file's text: compact, exactly current_show, base and log.
std::string runner_state_file_text(const RunnerState& s);

// Replaces data_dir/schedule_state.json with the lasting fields. A failed
// write is ignored: the next write brings the file up to date. A file there
// that cannot be read is kept as schedule_state.json.bad first.
void save_runner_state(const std::filesystem::path& data_dir, const RunnerState& s);

}  // namespace vade::schedule

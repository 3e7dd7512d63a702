// The weekly schedule: shows, inserts and timed actions, kept in
// schedule.json.
//
// The records store what the page sends and check nothing beyond the JSON
// types: times, weekday numbers, the words of the word-valued fields and
// paths are kept as they come, and a value the scheduler cannot use simply
// never takes effect. Every record declares its fields once, in order; that
// order is the key order when written and the element order when read in
// array form. A default-constructed record is the value a missing key or a
// missing array tail yields.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "json/value.h"

namespace vade::schedule {

// Weekdays are numbered Monday = 0 to Sunday = 6; a number above 6 matches
// no day but is kept.
using Days = std::vector<std::uint8_t>;

inline Days every_day() { return {0, 1, 2, 3, 4, 5, 6}; }

// A playlist or a relay of another station in a weekday time span.
struct Show {
  std::uint64_t id = 0;
  bool enabled = true;
  std::string name = "New show";
  std::string playlist;
  Days days = every_day();
  std::string start = "06:00";
  std::string end = "09:00";
  std::string color = "#FF8A3D";
  std::string start_mode = "song_end";
  bool shuffle = false;
  bool back_to_autodj = true;
  std::string kind = "playlist";
  std::string url;
  bool go_vade = false;
  bool stop_after = false;

  bool operator==(const Show&) const = default;

  static constexpr std::string_view json_name = "Show";
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("id", self.id);
    f("enabled", self.enabled);
    f("name", self.name);
    f("playlist", self.playlist);
    f("days", self.days);
    f("start", self.start);
    f("end", self.end);
    f("color", self.color);
    f("start_mode", self.start_mode);
    f("shuffle", self.shuffle);
    f("back_to_autodj", self.back_to_autodj);
    f("kind", self.kind);
    f("url", self.url);
    f("go_vade", self.go_vade);
    f("stop_after", self.stop_after);
  }
};

// A sound file, or a sound picked from a folder, played at set minutes.
struct Insert {
  std::uint64_t id = 0;
  bool enabled = true;
  std::string name = "Station ID";
  std::string icon = "\xF0\x9F\x94\x94";  // U+1F514 bell
  std::string source;
  std::string every = "hour";
  std::uint8_t minute = 0;
  std::string time = "12:00";
  Days days = every_day();
  std::string timing = "song_end";

  bool operator==(const Insert&) const = default;

  static constexpr std::string_view json_name = "Insert";
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("id", self.id);
    f("enabled", self.enabled);
    f("name", self.name);
    f("icon", self.icon);
    f("source", self.source);
    f("every", self.every);
    f("minute", self.minute);
    f("time", self.time);
    f("days", self.days);
    f("timing", self.timing);
  }
};

// Go live, stop the broadcast, or switch AutoDJ, at a time of day.
struct Action {
  std::uint64_t id = 0;
  bool enabled = true;
  std::string name = "Go live on the server";
  std::string icon = "\xF0\x9F\x94\xB4";  // U+1F534 red circle
  std::string action = "go_vade";
  std::string time = "06:00";
  Days days = every_day();

  bool operator==(const Action&) const = default;

  static constexpr std::string_view json_name = "Action";
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("id", self.id);
    f("enabled", self.enabled);
    f("name", self.name);
    f("icon", self.icon);
    f("action", self.action);
    f("time", self.time);
    f("days", self.days);
  }
};

// The default is disabled with three empty lists; it is also what the
// program runs with when schedule.json is missing or cannot be read.
struct Schedule {
  bool enabled = false;
  std::vector<Show> shows;
  std::vector<Insert> inserts;
  std::vector<Action> actions;

  bool operator==(const Schedule&) const = default;

  static constexpr std::string_view json_name = "Schedule";
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("enabled", self.enabled);
    f("shows", self.shows);
    f("inserts", self.inserts);
    f("actions", self.actions);
  }
};

// ---- schedule.json ---------------------------------------------------------

inline constexpr std::string_view kScheduleFileName = "schedule.json";
// Stem of the temporary sibling the file is written through.
inline constexpr std::string_view kScheduleTempStem = "schedule.tmp";

struct LoadedSchedule {
  Schedule schedule;
  // schedule.json exists but could not be read or parsed.
  bool unreadable = false;
};

// Reads data_dir/schedule.json. Whatever goes wrong, the whole default
// Schedule comes back, never a partly read one; the file is not touched.
LoadedSchedule load_schedule_checked(const std::filesystem::path& data_dir);
Schedule load_schedule(const std::filesystem::path& data_dir);

// Reads a schedule from a file's text. Throws json::ParseError or
// json::ReadError (a repeated key is an error here).
Schedule schedule_from_text(std::string_view text);

// Reads the `schedule` argument of a command call (the later of repeated
// keys wins). Throws json::ArgumentError with the text the page shows.
Schedule schedule_from_value(const json::Value& args, std::string_view command);

// The file's text: pretty layout, every key of every record, no final
// line feed.
std::string schedule_file_text(const Schedule& s);

// The compact form with the same keys, for answers to the page.
std::string schedule_json(const Schedule& s);

// Replaces data_dir/schedule.json with the schedule, creating the folder
// first; a file there that cannot be read is kept as schedule.json.bad.
// Returns the system's error text on failure; the old file is then in
// place (or, if it was unreadable, kept as the .bad copy).
std::optional<std::string> save_schedule_file(const std::filesystem::path& data_dir,
                                              const Schedule& s);

}  // namespace vade::schedule

// Reading a schedule: one table run through both readers, the file (a
// fault gives the whole default) and the command argument (a fault gives
// the command's failure text).
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "json/args.h"
#include "json/value.h"
#include "schedule/schedule.h"
#include "schedule_test_util.h"

namespace vade::schedule {
namespace {

using testing::TempDir;
using testing::write_bytes;

// One schedule text and its expected outcome, checked against both readers.
struct Case {
  // The schedule value alone; run wraps it in the command's arguments itself.
  std::string json;
  // The change from the default schedule the text must read as; unset
  // when the read must fail.
  std::function<void(Schedule&)> expect;
  // The reason of the failure.
  const char* reason = nullptr;
};

// Every refusal from the command reader starts with this prefix.
constexpr const char* kPrefix = "invalid args `schedule` for command `schedule_save`: ";

// Builds the expected schedule by applying expect to a default, then reads the text both as a
// command argument and as a file. With expect set, both readers must give that schedule. Without
// it, the command must throw exactly prefix plus reason, and the file must load as the default,
// flagged unreadable.
void run(const Case& c) {
  SCOPED_TRACE(c.json);
  std::optional<Schedule> expected;
  if (c.expect) {
    expected.emplace();
    c.expect(*expected);
  }

  // json::parse runs outside the try, so every case text must be valid JSON; the faults tested are
  // in values, not syntax.
  const json::Value args = json::parse(R"({"schedule":)" + c.json + "}");
  try {
    Schedule got = schedule_from_value(args, "schedule_save");
    if (expected) {
      EXPECT_EQ(got, *expected);
    } else {
      ADD_FAILURE() << "read without a fault";
    }
  } catch (const json::ArgumentError& e) {
    if (expected) {
      ADD_FAILURE() << e.what();
    } else {
      // The whole message is compared, not just its start.
      EXPECT_EQ(std::string(e.what()), std::string(kPrefix) + c.reason);
    }
  }

  TempDir dir;
  write_bytes(dir.path() / "schedule.json", c.json);
  const LoadedSchedule loaded = load_schedule_checked(dir.path());
  // A failed read gives the default schedule from the file, whatever the fault.
  EXPECT_EQ(loaded.schedule, expected.value_or(Schedule{}));
  // The file is flagged unreadable exactly when the command reader refuses the text.
  EXPECT_EQ(loaded.unreadable, !expected.has_value());
}

// A default Show with only id and name changed. Reading {"id": n} alone equals show_with(n, "New
// show"), which is where the default name appears in these tables.
Show show_with(std::uint64_t id, std::string name) {
  Show s;
  s.id = id;
  s.name = std::move(name);
  return s;
}

TEST(ScheduleReading, TopLevelForms) {
  // A schedule is an object or an array of up to four elements: enabled, shows, inserts, actions.
  // Missing parts keep their defaults. Unknown keys are dropped, and keys match case-sensitively,
  // so "Enabled" is ignored. A wrong type is refused with the type found and the type expected.
  const Case cases[] = {
      {"{}", [](Schedule&) {}},
      {"[]", [](Schedule&) {}},
      {"[true]", [](Schedule& s) { s.enabled = true; }},
      {"[true, [], [], []]", [](Schedule& s) { s.enabled = true; }},
      {"[true, [], [], [], 1]", nullptr, "invalid length 5, expected fewer elements in array"},
      {R"({"enabled": true, "note": "mine", "shows": [], "extra": {"a": [1, 2]}})",
       [](Schedule& s) { s.enabled = true; }},
      {"null", nullptr, "invalid type: null, expected struct Schedule"},
      {"true", nullptr, "invalid type: boolean `true`, expected struct Schedule"},
      {R"("{}")", nullptr, R"(invalid type: string "{}", expected struct Schedule)"},
      {R"({"enabled": null})", nullptr, "invalid type: null, expected a boolean"},
      {R"({"enabled": 1})", nullptr, "invalid type: integer `1`, expected a boolean"},
      {R"({"shows": null})", nullptr, "invalid type: null, expected a sequence"},
      {R"({"inserts": {}})", nullptr, "invalid type: map, expected a sequence"},
      {R"({"actions": [null]})", nullptr, "invalid type: null, expected struct Action"},
      {R"({"Enabled": true})", [](Schedule&) {}},
  };
  // Each case runs through both readers.
  for (const Case& c : cases) run(c);
}

TEST(ScheduleReading, ShowFields) {
  const Case cases[] = {
      // Only id and name: everything else keeps its default.
      {R"({"shows": [{"id": 7, "name": "Morning"}]})",
       [](Schedule& s) { s.shows = {show_with(7, "Morning")}; }},
      // Sixteen elements is one too many.
      {R"({"shows": [[1, true, "a", "p", [], "1", "2", "c", "now", true, false, "relay", "u",
                       true, true, 1]]})",
       nullptr, "invalid length 16, expected fewer elements in array"},
      // All fifteen.
      {R"({"shows": [[1, false, "a", "p", [6], "1", "2", "c", "now", true, false, "relay", "u",
                       true, true]]})",
       [](Schedule& s) {
         // Positional order: id, enabled, name, playlist, days, start, end, color, start_mode,
         // shuffle, back_to_autodj, kind, url, go_vade, stop_after.
         s.shows = {Show{1, false, "a", "p", {6}, "1", "2", "c", "now", true, false, "relay", "u",
                         true, true}};
       }},
      // Three elements: the defaults from playlist on.
      {R"({"shows": [[9, false, "Late"]]})",
       [](Schedule& s) {
         Show show = show_with(9, "Late");
         show.enabled = false;
         s.shows = {show};
       }},
      {R"({"shows": [{"id": 1, "days": [0, 7, 255]}]})",
       [](Schedule& s) {
         // Days are checked only as u8, so 7 and 255 are accepted.
         s.shows = {show_with(1, "New show")};
         s.shows[0].days = {0, 7, 255};
       }},
      {R"({"shows": [{"days": []}]})",
       [](Schedule& s) {
         // An explicit empty list replaces the default days instead of keeping them.
         s.shows = {Show{}};
         s.shows[0].days.clear();
       }},
      {R"({"shows": [{"days": [0, 256]}]})", nullptr,
       "invalid value: integer `256`, expected u8"},
      {R"({"shows": [{"days": [-1]}]})", nullptr, "invalid value: integer `-1`, expected u8"},
      {R"({"shows": [{"days": ["0"]}]})", nullptr, R"(invalid type: string "0", expected u8)"},
      {R"({"shows": [{"days": [1.0]}]})", nullptr,
       "invalid type: floating point `1.0`, expected u8"},
      {R"({"shows": [{"days": null}]})", nullptr, "invalid type: null, expected a sequence"},
      // Ids as the page makes them from the clock, and the whole range.
      {R"({"shows": [{"id": 17364921600001}]})",
       [](Schedule& s) { s.shows = {show_with(17364921600001u, "New show")}; }},
      {R"({"shows": [{"id": 18446744073709551615}]})",
       [](Schedule& s) { s.shows = {show_with(18446744073709551615u, "New show")}; }},
      {R"({"shows": [{"id": 18446744073709551616}]})", nullptr,
       "invalid value: integer `18446744073709551616`, expected u64"},
      {R"({"shows": [{"id": "17364921600001"}]})", nullptr,
       R"(invalid type: string "17364921600001", expected u64)"},
      {R"({"shows": [{"id": 1.5}]})", nullptr, "invalid type: floating point `1.5`, expected u64"},
      {R"({"shows": [{"id": 1e3}]})", nullptr, "invalid type: floating point `1e3`, expected u64"},
      {R"({"shows": [{"id": -1}]})", nullptr, "invalid value: integer `-1`, expected u64"},
      {R"({"shows": [{"id": null}]})", nullptr, "invalid type: null, expected u64"},
      {R"({"shows": [{"name": null}]})", nullptr, "invalid type: null, expected a string"},
      {R"({"shows": [{"go_vade": "true"}]})", nullptr,
       R"(invalid type: string "true", expected a boolean)"},
      // Words are kept as written; their meaning is the scheduler's.
      {R"({"shows": [{"kind": "Relay", "start_mode": "NOW", "start": " 6:00", "note": 1}]})",
       [](Schedule& s) {
         // The unknown "note" key is dropped while the odd words are kept.
         s.shows = {Show{}};
         s.shows[0].kind = "Relay";
         s.shows[0].start_mode = "NOW";
         s.shows[0].start = " 6:00";
       }},
      {R"({"shows": [{"ID": 5, "Name": "x"}]})", [](Schedule& s) { s.shows = {Show{}}; }},
      {R"({"shows": [3]})", nullptr, "invalid type: integer `3`, expected struct Show"},
  };
  for (const Case& c : cases) run(c);
}

TEST(ScheduleReading, InsertAndActionFields) {
  // Inserts take at most ten positional fields: id, enabled, name, icon, source, every, minute,
  // time, days, timing. Actions take at most seven: id, enabled, name, icon, action, time, days.
  // minute is a u8, so 75 passes and 256 fails, and time 25:00 and day 9 are kept as written.
  const Case cases[] = {
      {R"({"inserts": [{}], "actions": [{}]})",
       [](Schedule& s) {
         s.inserts = {Insert{}};
         s.actions = {Action{}};
       }},
      {R"({"inserts": [{"minute": 75, "every": "30"}]})",
       [](Schedule& s) {
         s.inserts = {Insert{}};
         s.inserts[0].minute = 75;
         s.inserts[0].every = "30";
       }},
      {R"({"inserts": [{"minute": 256}]})", nullptr, "invalid value: integer `256`, expected u8"},
      {R"({"inserts": [{"minute": "15"}]})", nullptr, R"(invalid type: string "15", expected u8)"},
      {R"({"inserts": [[4, true, "ID", "x", "/s", "time", 0, "23:59", [6], "break"]]})",
       [](Schedule& s) {
         s.inserts = {Insert{4, true, "ID", "x", "/s", "time", 0, "23:59", {6}, "break"}};
       }},
      {R"({"inserts": [[4, true, "ID", "x", "/s", "time", 0, "23:59", [6], "break", 1]]})",
       nullptr, "invalid length 11, expected fewer elements in array"},
      {R"({"actions": [[2, false, "Stop", "s", "pause", "25:00", [0, 9]]]})",
       [](Schedule& s) { s.actions = {Action{2, false, "Stop", "s", "pause", "25:00", {0, 9}}}; }},
      {R"({"actions": [[2, false, "Stop", "s", "stop", "01:00", [], null]]})", nullptr,
       "invalid length 8, expected fewer elements in array"},
      {R"({"actions": [{"action": null}]})", nullptr, "invalid type: null, expected a string"},
      // The forms mix freely.
      {R"([false, [[1], {"id": 2}], [[3]], [{"id": 4}]])",
       [](Schedule& s) {
         // Positional and object records mix in one list, and [1] sets only the id.
         s.shows = {show_with(1, "New show"), show_with(2, "New show")};
         s.inserts = {Insert{}};
         s.inserts[0].id = 3;
         s.actions = {Action{}};
         s.actions[0].id = 4;
       }},
  };
  for (const Case& c : cases) run(c);
}

TEST(ScheduleReading, RepeatedKeysAreAFaultOnlyInTheFile) {
  const std::string text = R"({"shows": [{"id": 1}], "enabled": true, "shows": [{"id": 2}]})";
  const json::Value args = json::parse(R"({"schedule":)" + text + "}");
  Schedule expected;
  expected.enabled = true;
  expected.shows = {show_with(2, "New show")};
  // In the command argument a repeated key is not refused: the later "shows" wins, and enabled,
  // set between the two, is kept.
  EXPECT_EQ(schedule_from_value(args, "schedule_save"), expected);

  // A record deeper down repeats a key the same way.
  const json::Value nested = json::parse(R"({"schedule": {"actions": [{"time": "01:00", "time": "02:00"}]}})");
  // Nested records behave the same way, and the second time is kept.
  EXPECT_EQ(schedule_from_value(nested, "schedule_save").actions.at(0).time, "02:00");

  // The file reader refuses the same text with a read error, so the loader gives the default and
  // flags it.
  EXPECT_THROW(schedule_from_text(text), json::ReadError);
  TempDir dir;
  write_bytes(dir.path() / "schedule.json", text);
  const LoadedSchedule loaded = load_schedule_checked(dir.path());
  EXPECT_EQ(loaded.schedule, Schedule{});
  EXPECT_TRUE(loaded.unreadable);
}

TEST(ScheduleReading, MissingArgument) {
  // The key is misspelled, so the required argument counts as missing and the reason names the
  // command and the key.
  const json::Value args = json::parse(R"({"shedule": {}})");
  try {
    schedule_from_value(args, "schedule_save");
    ADD_FAILURE() << "read without a fault";
  } catch (const json::ArgumentError& e) {
    EXPECT_EQ(std::string(e.what()),
              std::string(kPrefix) + "command schedule_save missing required key schedule");
  }
}

}  // namespace
}  // namespace vade::schedule

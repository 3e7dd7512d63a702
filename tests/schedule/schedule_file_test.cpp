// schedule.json on disk: what load makes of damaged files, the exact bytes
// of the pretty writer, and how a save replaces the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "json/value.h"
#include "schedule/schedule.h"
#include "schedule_test_util.h"

namespace vade::schedule {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

TEST(ScheduleFile, DamagedFilesGiveTheWholeDefault) {
  struct Case {
    const char* name;
    std::string bytes;
    bool unreadable;
  };
  // A valid text used as the base for the cut-short and trailing-text cases.
  const std::string good = R"({"enabled": true, "shows": [{"id": 1}]})";
  // Empty or blank files count as no schedule and are not flagged. Every other case is a syntax or
  // value fault and is flagged unreadable, yet all of them load as the default. The value faults
  // include a refused later record, a null or number at the top, and 200 nested arrays.
  const Case cases[] = {
      {"empty", "", false},
      {"white space only", " \n\t\r ", false},
      {"trailing comma", R"({"enabled": true, "shows": [],})", true},
      {"trailing comma in a list", R"({"shows": [{"id": 1},]})", true},
      {"text after the closing brace", good + " x", true},
      {"second top-level value", good + "\n{}", true},
      {"byte-order mark", "\xEF\xBB\xBF" + good, true},
      {"invalid UTF-8 in a text", "{\"shows\": [{\"name\": \"Caf\xE9\"}]}", true},
      {"a lone surrogate escape", R"({"shows": [{"name": "\ud800"}]})", true},
      {"repeated key", R"({"shows": [], "shows": []})", true},
      {"repeated key in a show", R"({"shows": [{"id": 1, "id": 1}]})", true},
      {"cut short", good.substr(0, good.size() - 1), true},
      {"null", "null", true},
      {"a number", "5", true},
      {"a later record refused", R"({"enabled": true, "actions": [{}, {"days": [300]}]})", true},
      {"nested too deep", std::string(200, '[') + std::string(200, ']'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_bytes(dir.path() / "schedule.json", c.bytes);
    // The checked loader returns the schedule together with whether the file was damaged.
    const LoadedSchedule loaded = load_schedule_checked(dir.path());
    EXPECT_EQ(loaded.schedule, Schedule{});
    EXPECT_EQ(loaded.unreadable, c.unreadable);
    // The plain loader gives the same default and drops the flag.
    EXPECT_EQ(load_schedule(dir.path()), Schedule{});
    // Start-up never touches the file.
    EXPECT_EQ(read_bytes(dir.path() / "schedule.json"), c.bytes);
    // Loading creates no backup or other file next to the damaged one.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"schedule.json"});
  }
}

TEST(ScheduleFile, MissingOrNotAFile) {
  TempDir dir;
  // A missing file is not damage: the default comes back with unreadable false.
  LoadedSchedule loaded = load_schedule_checked(dir.path());
  EXPECT_EQ(loaded.schedule, Schedule{});
  EXPECT_FALSE(loaded.unreadable);

  // The same holds when the folder itself does not exist.
  loaded = load_schedule_checked(dir.path() / "no" / "such" / "folder");
  EXPECT_EQ(loaded.schedule, Schedule{});
  EXPECT_FALSE(loaded.unreadable);

  // A folder named schedule.json exists but cannot be read as a file, so it counts as unreadable.
  fs::create_directory(dir.path() / "schedule.json");
  loaded = load_schedule_checked(dir.path());
  EXPECT_EQ(loaded.schedule, Schedule{});
  EXPECT_TRUE(loaded.unreadable);
}

TEST(ScheduleFile, ExactBytesOfTheDefault) {
  // The file text uses two-space indentation, a space after each colon, empty lists as [] and no
  // final newline.
  EXPECT_EQ(schedule_file_text(Schedule{}),
            "{\n"
            "  \"enabled\": false,\n"
            "  \"shows\": [],\n"
            "  \"inserts\": [],\n"
            "  \"actions\": []\n"
            "}");
  // schedule_json is the compact form with no spaces, used for command answers.
  EXPECT_EQ(schedule_json(Schedule{}),
            R"({"enabled":false,"shows":[],"inserts":[],"actions":[]})");
}

TEST(ScheduleFile, ExactBytesOfEveryRecord) {
  // A show the page sent with only id and name, plus records whose texts
  // need every kind of escape.
  const json::Value args =
      json::parse(R"({"schedule": {"enabled": true, "shows": [{"id": 17364921600001, "name": "Morning", "note": "x"}]}})");
  // Reads the "schedule" key from command-style arguments. The unknown "note" key is dropped, and
  // the show's missing fields take defaults.
  Schedule s = schedule_from_value(args, "schedule_save");
  Show odd;
  odd.enabled = false;
  odd.name = "Say \"hi\"\\ / \xC3\xA9 \xF0\x9F\x8E\xB5";
  odd.playlist = "line\nfeed\ttab\x01\x1f\b\f\r";
  odd.days.clear();
  // &, < and > are not escaped by the writer.
  odd.url = "https://x.example/a?b=1&c=<2>";
  odd.go_vade = true;
  odd.stop_after = true;
  s.shows.push_back(odd);
  Insert insert;
  insert.id = 3;
  // minute 255 and day 255 are written as given, so the writer does no range checks.
  insert.minute = 255;
  insert.days = {255};
  s.inserts.push_back(insert);
  // A default Action fills in every field, as the expected text shows.
  s.actions.push_back(Action{});

  // Each record and each days number sits on its own line, two spaces deeper per level. An empty
  // days list stays [] on one line.
  const std::string expected =
      "{\n"
      "  \"enabled\": true,\n"
      "  \"shows\": [\n"
      "    {\n"
      "      \"id\": 17364921600001,\n"
      "      \"enabled\": true,\n"
      "      \"name\": \"Morning\",\n"
      "      \"playlist\": \"\",\n"
      "      \"days\": [\n"
      "        0,\n"
      "        1,\n"
      "        2,\n"
      "        3,\n"
      "        4,\n"
      "        5,\n"
      "        6\n"
      "      ],\n"
      "      \"start\": \"06:00\",\n"
      "      \"end\": \"09:00\",\n"
      "      \"color\": \"#FF8A3D\",\n"
      "      \"start_mode\": \"song_end\",\n"
      "      \"shuffle\": false,\n"
      "      \"back_to_autodj\": true,\n"
      "      \"kind\": \"playlist\",\n"
      "      \"url\": \"\",\n"
      "      \"go_vade\": false,\n"
      "      \"stop_after\": false\n"
      "    },\n"
      "    {\n"
      "      \"id\": 0,\n"
      "      \"enabled\": false,\n"
      "      \"name\": \"Say \\\"hi\\\"\\\\ / \xC3\xA9 \xF0\x9F\x8E\xB5\",\n"
      "      \"playlist\": \"line\\nfeed\\ttab\\u0001\\u001f\\b\\f\\r\",\n"
      "      \"days\": [],\n"
      "      \"start\": \"06:00\",\n"
      "      \"end\": \"09:00\",\n"
      "      \"color\": \"#FF8A3D\",\n"
      "      \"start_mode\": \"song_end\",\n"
      "      \"shuffle\": false,\n"
      "      \"back_to_autodj\": true,\n"
      "      \"kind\": \"playlist\",\n"
      "      \"url\": \"https://x.example/a?b=1&c=<2>\",\n"
      "      \"go_vade\": true,\n"
      "      \"stop_after\": true\n"
      "    }\n"
      "  ],\n"
      "  \"inserts\": [\n"
      "    {\n"
      "      \"id\": 3,\n"
      "      \"enabled\": true,\n"
      "      \"name\": \"Station ID\",\n"
      "      \"icon\": \"\xF0\x9F\x94\x94\",\n"
      "      \"source\": \"\",\n"
      "      \"every\": \"hour\",\n"
      "      \"minute\": 255,\n"
      "      \"time\": \"12:00\",\n"
      "      \"days\": [\n"
      "        255\n"
      "      ],\n"
      "      \"timing\": \"song_end\"\n"
      "    }\n"
      "  ],\n"
      "  \"actions\": [\n"
      "    {\n"
      "      \"id\": 0,\n"
      "      \"enabled\": true,\n"
      "      \"name\": \"Go live on the server\",\n"
      "      \"icon\": \"\xF0\x9F\x94\xB4\",\n"
      "      \"action\": \"go_vade\",\n"
      "      \"time\": \"06:00\",\n"
      "      \"days\": [\n"
      "        0,\n"
      "        1,\n"
      "        2,\n"
      "        3,\n"
      "        4,\n"
      "        5,\n"
      "        6\n"
      "      ]\n"
      "    }\n"
      "  ]\n"
      "}";
  TempDir dir;
  // save_schedule_file returns no value on success and an error text otherwise.
  ASSERT_EQ(save_schedule_file(dir.path(), s), std::nullopt);
  EXPECT_EQ(read_bytes(dir.path() / "schedule.json"), expected);
  // The file holds exactly what schedule_file_text produces.
  EXPECT_EQ(schedule_file_text(s), expected);
}

// Builds values at the edges for round trips. They include the largest u64 id, a show with every
// text empty, a lowercase color, a DEL byte and an embedded NUL. There are also backslashes, days
// 7 and 255, and an empty time.
Schedule rich_schedule() {
  using namespace std::string_literals;
  Schedule s;
  s.enabled = true;
  Show relay{18446744073709551615u, false, "Caf\xC3\xA9 \"Night\"\n\\ \xF0\x9F\x93\xA1", "",
             {6, 0, 255}, "23:00", "01:00", "#00ff00", "now", true, false, "relay",
             "https://stream.example/live?x=1", true, true};
  Show blank{0, true, "", "", {}, "", "", "", "", false, false, "", "", false, false};
  s.shows = {relay, blank, Show{}};
  s.inserts = {Insert{1, true, "Ad\x7f", "\xF0\x9F\x93\xA2", "/music/ads/", "30", 75, "12:00",
                      {0, 2, 4}, "break"},
               Insert{2, false, "nul\0in"s, "", "C:\\sounds\\id.mp3", "time", 0, "07:30", {}, ""}};
  s.actions = {Action{5, true, "Stop", "\xE2\x8F\xB9", "stop", "03:00", {0, 1, 2, 3, 4, 5, 6}},
               Action{6, true, "x", "", "pause", "", {7}}};
  return s;
}

TEST(ScheduleFile, SaveLoadSaveIsByteIdentical) {
  TempDir dir;
  const Schedule s = rich_schedule();
  ASSERT_EQ(save_schedule_file(dir.path(), s), std::nullopt);
  const std::string first = read_bytes(dir.path() / "schedule.json");
  // Loading what was saved gives an equal schedule, and saving that again gives identical bytes,
  // so the writer and reader are inverses for these values.
  const LoadedSchedule loaded = load_schedule_checked(dir.path());
  EXPECT_FALSE(loaded.unreadable);
  EXPECT_EQ(loaded.schedule, s);
  ASSERT_EQ(save_schedule_file(dir.path(), loaded.schedule), std::nullopt);
  EXPECT_EQ(read_bytes(dir.path() / "schedule.json"), first);

  // The compact answer form reads back to the same schedule too.
  EXPECT_EQ(schedule_from_text(schedule_json(s)), s);
}

TEST(ScheduleFile, SaveCreatesTheFolderAndLeavesNoTemporaryFile) {
  TempDir dir;
  // Two parent levels are missing as well, and the save creates the whole chain.
  const fs::path data = dir.path() / "a" / "b" / "data";
  ASSERT_EQ(save_schedule_file(data, rich_schedule()), std::nullopt);
  // No temporary file remains beside the result.
  EXPECT_EQ(names_in(data), std::vector<std::string>{"schedule.json"});
  EXPECT_EQ(load_schedule(data), rich_schedule());

  // A second save replaces the file whole.
  ASSERT_EQ(save_schedule_file(data, Schedule{}), std::nullopt);
  // The second, smaller schedule replaces the file whole, with nothing left over from the first.
  EXPECT_EQ(read_bytes(data / "schedule.json"), schedule_file_text(Schedule{}));
  EXPECT_EQ(names_in(data), std::vector<std::string>{"schedule.json"});
}

TEST(ScheduleFile, FolderThatCannotBeMade) {
  TempDir dir;
  write_bytes(dir.path() / "file", "x");
  // A path under an ordinary file, so creating the folder fails. Only the error's ending is
  // checked, since the text before it is the system's.
  const auto err = save_schedule_file(dir.path() / "file" / "data", Schedule{});
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->ends_with("(os error 20)")) << *err;
}

TEST(ScheduleFile, FailedMoveLeavesTheTargetAndTheNextSaveWorks) {
  TempDir dir;
  // Something that is no file sits at the target's name: the move fails.
  const fs::path target = dir.path() / "schedule.json";
  // A non-empty folder at the target name makes the final move fail after the new text has been
  // written.
  fs::create_directory(target);
  write_bytes(target / "inside", "kept");
  const auto err = save_schedule_file(dir.path(), rich_schedule());
  ASSERT_TRUE(err.has_value());
  // The error ending differs from the folder-making failure, showing that the failure came at the
  // move.
  EXPECT_TRUE(err->ends_with("(os error 21)")) << *err;
  // The folder and its content survive, and the temporary file is not left behind.
  EXPECT_EQ(read_bytes(target / "inside"), "kept");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"schedule.json"});

  fs::remove_all(target);
  // Once the obstacle is gone, the next save succeeds and reads back whole.
  ASSERT_EQ(save_schedule_file(dir.path(), rich_schedule()), std::nullopt);
  EXPECT_EQ(load_schedule(dir.path()), rich_schedule());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"schedule.json"});
}

TEST(ScheduleFile, AnUnreadableFileIsKeptBeforeItIsReplaced) {
  TempDir dir;
  const fs::path target = dir.path() / "schedule.json";
  const std::string broken = R"({"enabled": true, "shows": [}  // hand edit)";
  write_bytes(target, broken);
  // Before replacing an unreadable file, the save keeps its bytes in schedule.json.bad, so a
  // broken hand edit is not lost.
  ASSERT_EQ(save_schedule_file(dir.path(), rich_schedule()), std::nullopt);
  EXPECT_EQ(read_bytes(dir.path() / "schedule.json.bad"), broken);
  EXPECT_EQ(load_schedule(dir.path()), rich_schedule());

  // A readable file is simply replaced; the one copy stays as it was.
  ASSERT_EQ(save_schedule_file(dir.path(), Schedule{}), std::nullopt);
  // Only an unreadable target is kept; a readable one is simply overwritten, and the existing .bad
  // file is left as it was.
  EXPECT_EQ(read_bytes(dir.path() / "schedule.json.bad"), broken);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"schedule.json", "schedule.json.bad"}));
}

}  // namespace
}  // namespace vade::schedule

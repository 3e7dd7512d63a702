// schedule_state.json: the reader's faults (each gives the whole default),
// the exact compact bytes, and a state carried across a restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"
#include "library/song.h"
#include "schedule/schedule_state.h"
#include "schedule_test_util.h"

namespace vade::schedule {
namespace {

namespace fs = std::filesystem;
using library::Song;
using testing::names_in;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// A log line as the scheduler writes it: clock, " · " and the message.
std::string line(const std::string& clock, const std::string& text) {
  // The separator is spelled as raw UTF-8 bytes, so the expected file bytes in the tests below do
  // not depend on how the source file is encoded.
  return clock + " \xC2\xB7 " + text;
}

// One reading case: the text is written verbatim as schedule_state.json.
struct StateCase {
  // Written byte for byte, with no added newline or trimming, so whitespace and stray bytes around
  // the value are part of the case.
  std::string json;
  // The state the text must read as; unset when it must be a fault.
  std::function<void(RunnerState&)> expect;
};

// Every text that must fail reads as the complete default state with the unreadable flag set,
// never as a partly filled state. Every accepted text must give exactly the state its lambda
// builds.
TEST(RunnerStateFile, ReadingRules) {
  // A song object carrying every field the library's reader requires, reused inside a base below.
  // It leaves out year, fixed and live.
  const std::string song = R"({"path":"/m/a.mp3","title":"A","artist":"B","album":"C","duration":180,"mtime":7})";
  // Both the object form and the array form [current_show, base, log] are accepted, and the array
  // may hold at most three elements. current_show takes only a non-negative integer up to
  // 18446744073709551615, the largest 64-bit unsigned value, so one more overflows into a fault.
  // Duplicate keys, trailing commas, text after the value and a top-level value that is neither
  // object nor array are all faults. Key names are case-sensitive, so "Log" is skipped as unknown.
  const StateCase cases[] = {
      {"{}", [](RunnerState&) {}},
      {"[]", [](RunnerState&) {}},
      {R"({"current_show":5})", [](RunnerState& s) { s.current_show = 5; }},
      {"[5]", [](RunnerState& s) { s.current_show = 5; }},
      {"[5, null, []]", [](RunnerState& s) { s.current_show = 5; }},
      {"[5, null, [], 1]", nullptr},
      {R"({"current_show":null,"base":null,"log":[]})", [](RunnerState&) {}},
      {R"({"current_show":0})", [](RunnerState& s) { s.current_show = 0; }},
      {R"({"current_show":18446744073709551615})",
       [](RunnerState& s) { s.current_show = 18446744073709551615u; }},
      {R"({"current_show":18446744073709551616})", nullptr},
      {R"({"current_show":"5"})", nullptr},
      {R"({"current_show":5.0})", nullptr},
      {R"({"current_show":5e0})", nullptr},
      {R"({"current_show":-1})", nullptr},
      {R"({"current_show":true})", nullptr},
      // Keys in any order; unknown ones, the run-time fields among them,
      // are skipped with their values.
      {R"({"log":["x"],"note":{"a":[1]},"last_minute":[0,5],"last_sound":{"1":"/a"},"current_show":3})",
       [](RunnerState& s) {
         // last_minute and last_sound appear in the text but stay at their defaults, because the
         // reader skips them like any unknown key.
         s.log = {"x"};
         s.current_show = 3;
       }},
      {R"({"Log":["x"]})", [](RunnerState&) {}},
      // base: exactly three elements, in array form only.
      {R"({"base":["Morning",[],true]})",
       [](RunnerState& s) { s.base = SavedQueue{"Morning", {}, true}; }},
      {R"({"base":["My list",[)" + song + R"(],false]})",
       [](RunnerState& s) {
         // The absent year, fixed and live fields read as an empty year and two false flags.
         s.base = SavedQueue{"My list", {Song{"/m/a.mp3", "A", "B", "C", 180.0, 7, "", false, false}},
                             false};
       }},
      {R"({"base":["Morning",[]]})", nullptr},
      {R"({"base":[]})", nullptr},
      {R"({"base":["Morning",[],true,1]})", nullptr},
      {R"({"base":{"name":"Morning","songs":[],"shuffle":true}})", nullptr},
      {R"({"base":[1,[],true]})", nullptr},
      {R"({"base":["Morning",null,true]})", nullptr},
      {R"({"base":["Morning",[],"true"]})", nullptr},
      {R"({"base":"Morning"})", nullptr},
      // A song the library's reader refuses spoils the whole file.
      {R"({"base":["q",[{"path":"/a","title":"A","artist":"","album":""}],false]})", nullptr},
      {R"({"base":["q",[{"path":"/a","title":"A","artist":"","album":"","mtime":-1}],false]})",
       nullptr},
      {R"({"base":["q",[{"path":"/a","path":"/b","title":"","artist":"","album":"","mtime":0}],false]})",
       nullptr},
      // log
      {R"({"log":["a",5]})", nullptr},
      {R"({"log":null})", nullptr},
      {R"({"log":"a"})", nullptr},
      {R"({"log":["a"],"log":["b"]})", nullptr},
      {R"({"current_show":1,"current_show":1})", nullptr},
      // The text as a whole.
      {R"({"current_show":5,})", nullptr},
      {R"({"log":["a",]})", nullptr},
      {R"({"current_show":5} x)", nullptr},
      {R"({"current_show":5}{})", nullptr},
      {" \t\r\n{\"current_show\":5}\n\r\t ", [](RunnerState& s) { s.current_show = 5; }},
      {"\xEF\xBB\xBF{\"current_show\":5}", nullptr},
      {"{\"log\":[\"\xC0\xAF\"]}", nullptr},
      {"null", nullptr},
      {"5", nullptr},
      {R"("{}")", nullptr},
  };
  // Each case gets a fresh folder, so a file from one case never reaches the next.
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.json);
    // The expected state starts from the default. A fault case leaves it untouched, which is how
    // the whole-default rule is checked.
    RunnerState expected;
    if (c.expect) c.expect(expected);
    TempDir dir;
    write_bytes(dir.path() / "schedule_state.json", c.json);
    // The checked loader returns the state together with a flag telling whether the file was
    // present but could not be read.
    const LoadedRunnerState loaded = load_runner_state_checked(dir.path());
    EXPECT_EQ(loaded.state, expected);
    // The flag must be set exactly for the cases without a lambda, so a fault can never pass as a
    // valid file, nor the reverse.
    EXPECT_EQ(loaded.unreadable, !c.expect);
    // Reading never touches the file.
    EXPECT_EQ(read_bytes(dir.path() / "schedule_state.json"), c.json);
  }
}

// A folder with no state file is not a fault: the default state comes back and the flag stays
// clear.
TEST(RunnerStateFile, MissingBlankOrNotAFile) {
  TempDir dir;
  LoadedRunnerState loaded = load_runner_state_checked(dir.path());
  EXPECT_EQ(loaded.state, RunnerState{});
  EXPECT_FALSE(loaded.unreadable);

  // An empty file and a file of whitespace only are both treated like a missing file, not as
  // unreadable.
  for (const char* blank : {"", " \n\t\r"}) {
    write_bytes(dir.path() / "schedule_state.json", blank);
    loaded = load_runner_state_checked(dir.path());
    EXPECT_EQ(loaded.state, RunnerState{});
    EXPECT_FALSE(loaded.unreadable);
  }

  // The file is removed first, because create_directory does not replace an existing file.
  fs::remove(dir.path() / "schedule_state.json");
  // A directory standing at the file's name is a fault, unlike a missing file.
  fs::create_directory(dir.path() / "schedule_state.json");
  loaded = load_runner_state_checked(dir.path());
  EXPECT_EQ(loaded.state, RunnerState{});
  EXPECT_TRUE(loaded.unreadable);
}

TEST(RunnerStateFile, ALongLogIsReadWhole) {
  std::vector<std::string> log;
  // The forty lines carry the clocks 12:10 through 12:49 (i = 0 gives "12:10", i = 39 gives
  // "12:49"). Reading them back whole shows that the reader puts no cap on the log.
  for (int i = 0; i < 40; ++i) log.push_back(line("12:" + std::to_string(10 + i), "Line"));
  RunnerState s;
  s.log = log;
  TempDir dir;
  write_bytes(dir.path() / "schedule_state.json", runner_state_file_text(s));
  EXPECT_EQ(load_runner_state(dir.path()).log, log);
}

TEST(RunnerStateFile, ExactBytes) {
  // The default writes all three keys in a fixed order, with null for the unset values, an empty
  // log array and no whitespace.
  EXPECT_EQ(runner_state_file_text(RunnerState{}), R"({"current_show":null,"base":null,"log":[]})");

  RunnerState s;
  s.current_show = 17364921600001u;
  // The strings here exercise escaping: a quote, a backslash, a newline and non-ASCII bytes. In
  // the expected text the non-ASCII bytes are written as they are, not escaped.
  s.base = SavedQueue{
      "Caf\xC3\xA9 \"mix\"",
      {Song{"/m/a \\ b.mp3", "T\n", "", "Al", 180.0, 1700000000, "1999", true, true},
       Song{"https://r.example/s#vorell=60;Other%20FM", "Other FM", "", "\xF0\x9F\x93\xA1 Relay",
            3600.0, 0, "", false, false},
       Song{"/m/c.mp3", "C", "D", "", std::nullopt, 0, "", false, false}},
      true};
  // The tab in the second line must come out as \t in the file.
  s.log = {line("07:00", "Morning starts"), line("06:59", "Tab\there")};
  // The run-time fields are never written.
  s.last_minute = WeekMinute{3, 420};
  s.last_sound = {{1, "/sounds/a.mp3"}};

  // A duration is written with a fractional part (180.0), and an unset duration as null. mtime is
  // always written, even when it is 0. Year, fixed and live appear only when they are non-empty or
  // true, which is why the second and third songs lack them.
  EXPECT_EQ(runner_state_file_text(s),
            "{\"current_show\":17364921600001,\"base\":[\"Caf\xC3\xA9 \\\"mix\\\"\",["
            "{\"path\":\"/m/a \\\\ b.mp3\",\"title\":\"T\\n\",\"artist\":\"\",\"album\":\"Al\","
            "\"duration\":180.0,\"mtime\":1700000000,\"year\":\"1999\",\"fixed\":true,\"live\":true},"
            "{\"path\":\"https://r.example/s#vorell=60;Other%20FM\",\"title\":\"Other FM\","
            "\"artist\":\"\",\"album\":\"\xF0\x9F\x93\xA1 Relay\",\"duration\":3600.0,\"mtime\":0},"
            "{\"path\":\"/m/c.mp3\",\"title\":\"C\",\"artist\":\"D\",\"album\":\"\","
            "\"duration\":null,\"mtime\":0}"
            "],true],\"log\":[\"07:00 \xC2\xB7 Morning starts\",\"06:59 \xC2\xB7 Tab\\there\"]}");
}

// The state must survive a save followed by a load. The save must leave only the state file in the
// folder, and saving what was loaded must reproduce the same bytes.
TEST(RunnerStateFile, CarriedAcrossARestart) {
  TempDir dir;
  RunnerState s;
  s.current_show = 42;
  s.base = SavedQueue{"Evening",
                      {Song{"/m/a.mp3", "A", "B", "C", 215.5, 1700000000, "2001", true, false},
                       Song{"/m/b.flac", "\xF0\x9F\x8E\xB5", "", "", std::nullopt, 0, "", false,
                            true}},
                      false};
  s.log = {line("21:00", "\"Evening\" starts"), line("20:30", "Station ID \\ played")};
  s.last_minute = WeekMinute{6, 1439};
  s.last_sound = {{7, "/sounds/x.mp3"}};

  save_runner_state(dir.path(), s);
  const std::string first = read_bytes(dir.path() / "schedule_state.json");
  EXPECT_EQ(first, runner_state_file_text(s));
  // A single name here means the save leaves no other file behind in the folder.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"schedule_state.json"});

  const LoadedRunnerState loaded = load_runner_state_checked(dir.path());
  EXPECT_FALSE(loaded.unreadable);
  // What comes back is the saved state without the run-time fields, because these are never
  // written.
  RunnerState expected = s;
  expected.last_minute.reset();
  expected.last_sound.clear();
  EXPECT_EQ(loaded.state, expected);

  save_runner_state(dir.path(), loaded.state);
  // Byte-identical output on the second save shows that the read and write paths agree exactly.
  EXPECT_EQ(read_bytes(dir.path() / "schedule_state.json"), first);
}

TEST(RunnerStateFile, WritesCreateTheFolderAndFailuresAreIgnored) {
  TempDir dir;
  RunnerState s;
  s.current_show = 1;
  const fs::path data = dir.path() / "new" / "data";
  // The two missing parent folders are created by the save itself.
  save_runner_state(data, s);
  EXPECT_EQ(load_runner_state(data).current_show, 1u);

  // A folder that cannot be made: nothing is written and nothing is thrown.
  write_bytes(dir.path() / "file", "x");
  // A regular file sits where a parent folder would have to go, so the folders cannot be made. The
  // save must neither throw nor touch that file.
  save_runner_state(dir.path() / "file" / "data", s);
  EXPECT_EQ(read_bytes(dir.path() / "file"), "x");

  // Something that is no file at the name: the write fails quietly and
  // the next one after it is cleared succeeds.
  fs::create_directories(dir.path() / "d" / "schedule_state.json" / "inside");
  save_runner_state(dir.path() / "d", s);
  EXPECT_TRUE(fs::is_directory(dir.path() / "d" / "schedule_state.json" / "inside"));
  // The failed save leaves no temporary file and no .bad copy beside the directory.
  EXPECT_EQ(names_in(dir.path() / "d"), std::vector<std::string>{"schedule_state.json"});
  fs::remove_all(dir.path() / "d" / "schedule_state.json");
  save_runner_state(dir.path() / "d", s);
  EXPECT_EQ(load_runner_state(dir.path() / "d").current_show, 1u);
}

// A file that fails to read is copied to schedule_state.json.bad before the new state takes its
// place.
TEST(RunnerStateFile, AnUnreadableFileIsKeptBeforeItIsReplaced) {
  TempDir dir;
  const std::string broken = R"({"current_show":"5"})";
  write_bytes(dir.path() / "schedule_state.json", broken);
  RunnerState s;
  s.log = {line("10:00", "x")};
  save_runner_state(dir.path(), s);
  EXPECT_EQ(read_bytes(dir.path() / "schedule_state.json.bad"), broken);
  // The new state is read back from the main file, so the .bad copy does not shadow it.
  EXPECT_EQ(load_runner_state(dir.path()), s);

  // The main file is now valid, so this save must leave the earlier .bad copy as it is and must
  // not add another file.
  save_runner_state(dir.path(), RunnerState{});
  EXPECT_EQ(read_bytes(dir.path() / "schedule_state.json.bad"), broken);
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"schedule_state.json", "schedule_state.json.bad"}));
}

}  // namespace
}  // namespace vade::schedule

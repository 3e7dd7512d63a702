// The runner's rules on injected clock readings: times of day, due
// inserts and actions, the show choice, the log, the sound folder and the
// generator.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "schedule/runner.h"
#include "schedule_test_util.h"

namespace vade::schedule {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_bytes;

// Accepted forms show that whitespace around the text (the no-break space included), one leading
// plus on each part, leading zeros and one-digit parts are all tolerated. The result is hours × 60
// + minutes, so "06:05" and "6:5" both give 365. Hours of 24 or more, minutes of 60 or more, a
// missing part, a third part, a doubled or bare sign, a space inside, hex, an hour past the uint16
// range and the last case all give no value.
TEST(RunnerRules, ParseHhmm) {
  const struct {
    std::string text;
    std::optional<std::uint16_t> minutes;
  } cases[] = {
      {"00:00", 0},
      {"06:05", 365},
      {"6:5", 365},
      {"23:59", 1439},
      {" 18:00\t", 1080},
      {"\u00A07:00", 420},  // a no-break space before
      {"+6:+05", 365},
      {"0006:0005", 365},
      {"24:00", {}},
      {"06:60", {}},
      {"6", {}},
      {"06:00:00", {}},
      {"", {}},
      {":", {}},
      {"6:", {}},
      {":30", {}},
      {"-1:00", {}},
      {"6 :00", {}},
      {"6: 00", {}},
      {"++6:00", {}},
      {"+:00", {}},
      {"65536:00", {}},
      {"0x6:00", {}},
      {"\xD9\xA6:00", {}},
  };
  // The text is quoted in the failure message so that cases differing only in surrounding
  // whitespace can be told apart.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_hhmm(c.text), c.minutes) << "\"" << c.text << "\"";
  }
}

// Every minute of the day the insert fires at.
std::vector<std::uint16_t> fires_at(const Insert& insert) {
  // Walks all 1440 minutes of a day, 0 through 1439, so the result is the exact set of firing
  // minutes in ascending order.
  std::vector<std::uint16_t> out;
  for (std::uint16_t m = 0; m < 1440; ++m) {
    if (insert_due(m, insert)) out.push_back(m);
  }
  return out;
}

// For "30" the test expects the minute to count modulo 30, so 45 and 15 both fire at :15 and :45
// of every hour. For "hour" it counts modulo 60 (75 fires at :15) and `time` plays no part. Any
// other word fires once a day at `time`.
TEST(RunnerRules, InsertAndActionDue) {
  const auto insert = [](std::string every, std::uint8_t minute, std::string time) {
    Insert i;
    i.every = std::move(every);
    i.minute = minute;
    i.time = std::move(time);
    return i;
  };
  std::vector<std::uint16_t> quarters, quarter_past;
  for (std::uint16_t h = 0; h < 24; ++h) {
    // For each hour this adds h:15 and h:45, giving 15, 45, 75, 105 and so on; quarter_past keeps
    // only the h:15 entries.
    quarters.insert(quarters.end(), {std::uint16_t(h * 60 + 15), std::uint16_t(h * 60 + 45)});
    quarter_past.push_back(std::uint16_t(h * 60 + 15));
  }
  EXPECT_EQ(fires_at(insert("30", 45, "")), quarters);
  EXPECT_EQ(fires_at(insert("30", 15, "")), quarters);
  EXPECT_EQ(fires_at(insert("hour", 75, "")), quarter_past);
  EXPECT_EQ(fires_at(insert("hour", 15, "03:00")), quarter_past);
  EXPECT_EQ(fires_at(insert("day", 15, "12:00")), std::vector<std::uint16_t>{720});
  // Words are exact: anything else is once a day at `time`.
  EXPECT_EQ(fires_at(insert("Hour", 15, "12:00")), std::vector<std::uint16_t>{720});
  // An unknown word falls back to the daily rule, and an unparsable time then fires at no minute
  // at all.
  EXPECT_EQ(fires_at(insert("", 0, "bad")), std::vector<std::uint16_t>{});

  Action a;
  a.time = "06:30";
  a.days = {0, 2};
  // action_due takes the weekday and then the minute of the day. "06:30" is 6 × 60 + 30 = 390, and
  // the action is due only on its listed days and only at that exact minute.
  EXPECT_TRUE(action_due(0, 390, a));
  EXPECT_TRUE(action_due(2, 390, a));
  EXPECT_FALSE(action_due(1, 390, a));
  EXPECT_FALSE(action_due(0, 391, a));
  a.enabled = false;
  EXPECT_FALSE(action_due(0, 390, a));
  a.enabled = true;
  // "6:30 pm" does not parse, so the action is never due, not even at 390.
  a.time = "6:30 pm";
  EXPECT_FALSE(action_due(0, 390, a));
}

// Shows default to every day and enabled, so each case only spells out what it is testing.
Show show(std::uint64_t id, std::string start, std::string end, Days days = every_day(),
          bool enabled = true) {
  Show s;
  s.id = id;
  s.start = std::move(start);
  s.end = std::move(end);
  s.days = std::move(days);
  s.enabled = enabled;
  return s;
}

// A show covers [start, end) on its days. When end comes before start, the part after midnight
// belongs to the next weekday, and Sunday wraps to Monday. Shows are tried in list order and the
// first match wins. Disabled shows, unparsable times, equal start and end, and day numbers above 6
// never match.
TEST(RunnerRules, ChooseShow) {
  const std::uint8_t mon = 0, tue = 1, sun = 6;
  const struct {
    const char* what;
    std::vector<Show> shows;
    std::uint8_t weekday;
    std::string clock;
    std::uint64_t id;  // 0: no show
  } cases[] = {
      {"same day, at the start", {show(1, "10:00", "11:00")}, mon, "10:00", 1},
      {"same day, last minute", {show(1, "10:00", "11:00")}, mon, "10:59", 1},
      {"same day, at the end", {show(1, "10:00", "11:00")}, mon, "11:00", 0},
      {"same day, before", {show(1, "10:00", "11:00")}, mon, "09:59", 0},
      {"same day, other day", {show(1, "10:00", "11:00", {tue})}, mon, "10:30", 0},
      {"past midnight, Monday evening", {show(1, "22:00", "02:00", {mon})}, mon, "22:00", 1},
      {"past midnight, Tuesday night", {show(1, "22:00", "02:00", {mon})}, tue, "01:59", 1},
      {"past midnight, Tuesday at the end", {show(1, "22:00", "02:00", {mon})}, tue, "02:00", 0},
      {"past midnight, Tuesday evening", {show(1, "22:00", "02:00", {mon})}, tue, "22:00", 0},
      {"past midnight, Monday early", {show(1, "22:00", "02:00", {mon})}, mon, "01:00", 0},
      {"past midnight from Sunday", {show(1, "23:00", "01:00", {sun})}, mon, "00:30", 1},
      {"overlap: the first wins",
       {show(1, "10:00", "12:00"), show(2, "09:00", "13:00")},
       mon,
       "11:00",
       1},
      {"overlap: the second outside the first",
       {show(1, "10:00", "12:00"), show(2, "09:00", "13:00")},
       mon,
       "12:30",
       2},
      {"disabled shows are passed over",
       {show(1, "10:00", "12:00", every_day(), false), show(2, "09:00", "13:00")},
       mon,
       "11:00",
       2},
      {"bad start", {show(1, "25:00", "12:00"), show(2, "10:00", "12:00")}, mon, "11:00", 2},
      {"bad end", {show(1, "10:00", "noon")}, mon, "11:00", 0},
      {"equal start and end", {show(1, "10:00", "10:00")}, mon, "10:00", 0},
      {"equal start and end, never all day", {show(1, "10:00", "10:00")}, mon, "03:00", 0},
      {"days above 6 match nothing", {show(1, "10:00", "12:00", {7, 8, 255})}, mon, "11:00", 0},
      {"no days", {show(1, "10:00", "12:00", {})}, mon, "11:00", 0},
      {"no shows", {}, mon, "11:00", 0},
  };
  for (const auto& c : cases) {
    // Every clock in the cases parses, so the optional is dereferenced without a check.
    const Show* got = choose_show(c.shows, c.weekday, *parse_hhmm(c.clock));
    EXPECT_EQ(got ? got->id : 0, c.id) << c.what;
  }
}

// push_log puts the clock and a separator before the message, inserts the line at the front and
// drops the oldest lines past 30. After 41 pushes, "Morning" and messages 0–9 are gone, leaving 39
// at the front and 10 at the back.
TEST(RunnerRules, LogLinesNewestFirstAndCappedAt30) {
  RunnerState state;
  push_log(state, "06:05", "Show started: Morning");
  EXPECT_EQ(state.log, std::vector<std::string>{"06:05 \xC2\xB7 Show started: Morning"});
  for (int i = 0; i < 40; ++i) push_log(state, "07:00", std::to_string(i));
  ASSERT_EQ(state.log.size(), 30u);
  EXPECT_EQ(state.log.front(), "07:00 \xC2\xB7 39");
  EXPECT_EQ(state.log.back(), "07:00 \xC2\xB7 10");
}

// Only entries directly in the folder are expected: regular files, symlinks followed, whose
// extension is audio in any letter case. They come back as full paths sorted by byte value, so the
// dot-named file comes first and "C.flac" precedes "a.MP3". Subfolders (even one named like
// audio), their contents, other extensions, names with no extension and dangling links are all
// left out.
TEST(RunnerRules, SoundFolderListsItsOwnAudioFilesInOrder) {
  TempDir dir;
  for (const char* name : {"b.mp3", "a.MP3", "C.flac", "notes.txt", "noext", ".hidden.ogg"}) {
    write_bytes(dir / name, "x");
  }
  fs::create_directory(dir / "sub.mp3");
  write_bytes(dir / "sub.mp3" / "inner.mp3", "x");
  fs::create_directory(dir / "deeper");
  write_bytes(dir / "deeper" / "d.mp3", "x");
  fs::create_symlink(dir / "b.mp3", dir / "link.wav");
  fs::create_symlink(dir / "nowhere.mp3", dir / "dangling.mp3");

  const std::string d = dir.path().string();
  EXPECT_EQ(list_sound_folder(dir.path()),
            (std::vector<std::string>{d + "/.hidden.ogg", d + "/C.flac", d + "/a.MP3", d + "/b.mp3",
                                      d + "/link.wav"}));
  // A missing folder and a path to a plain file both give an empty list.
  EXPECT_TRUE(list_sound_folder(dir / "missing").empty());
  EXPECT_TRUE(list_sound_folder(dir / "b.mp3").empty());
}

// The last played path is removed only while at least one other path would remain. An unknown last
// path or an empty list leaves the list unchanged.
TEST(RunnerRules, DropLastPlayedKeepsASingleSound) {
  const struct {
    std::vector<std::string> paths;
    std::string last;
    std::vector<std::string> left;
  } cases[] = {
      {{"/a", "/b", "/c"}, "/b", {"/a", "/c"}},
      {{"/a", "/b"}, "/a", {"/b"}},
      {{"/a"}, "/a", {"/a"}},
      {{"/a", "/b"}, "/z", {"/a", "/b"}},
      {{}, "/a", {}},
  };
  // Each case is taken by copy so drop_last_played can change its own paths.
  for (auto c : cases) {
    drop_last_played(c.paths, c.last);
    EXPECT_EQ(c.paths, c.left) << c.last;
  }
}

TEST(RunnerRules, Generator) {
  // Seeds are pinned for zero, a large positive value and -1. The expected seed for zero is not
  // zero, which matters because zero maps to itself in the step below.
  EXPECT_EQ(seed_generator(0), 1u);
  EXPECT_EQ(seed_generator(1'700'000'000'000'000'000), 1'700'000'000'000'000'001u);
  EXPECT_EQ(seed_generator(-1), 7u);
  // One xorshift step: x ^= x << 13; x ^= x >> 7; x ^= x << 17.
  EXPECT_EQ(next_generator(1), 0x0000000040822041u);
  std::uint64_t x = 1;
  for (int i = 0; i < 3; ++i) x = next_generator(x);
  EXPECT_NE(x, 0u);
  // Zero is a fixed point of the xorshift step, so a generator that reached zero would stay at
  // zero.
  EXPECT_EQ(next_generator(0), 0u);
}

}  // namespace
}  // namespace vade::schedule

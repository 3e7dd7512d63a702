// The recorder's pure rules: names from templates, sanitising, window
// times and matches, the show of a moment and clock slots.
#include "broadcast/archive/archive_names.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace vade::broadcast {
namespace {

// A local moment with its weekday filled in (the zone plays no part).
std::tm at(int year, int month, int day, int hour, int min, int sec = 0) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  const std::time_t x = ::timegm(&t);
  ::gmtime_r(&x, &t);
  return t;
}

settings::TimeWindow window(std::string name, std::vector<std::uint8_t> days, std::string start,
                            std::string end) {
  return settings::TimeWindow{std::move(name), std::move(days), std::move(start), std::move(end)};
}

TEST(ArchiveNames, DefaultTemplateExample) {
  const std::string name = expand_name_template("{station}_{show}_{year}-{month}-{day}_{hour}{min}",
                                                "My Radio", "Vade", at(2026, 3, 5, 14, 7));
  EXPECT_EQ(name, "My-Radio_Vade_2026-03-05_1407");
  EXPECT_EQ(name + ".mp3", "My-Radio_Vade_2026-03-05_1407.mp3");
}

TEST(ArchiveNames, TemplatePlaceholders) {
  struct Case {
    const char* tmpl;
    const char* station;
    const char* show;
    std::tm local;
    const char* want;
  };
  const Case cases[] = {
      // Every placeholder, each one more than once; other text stays.
      {"/srv/{station}/{year}/{month}/{day}/{hour}-{min}-{sec} {show} {year}", "FM", "Night",
       at(2026, 1, 2, 3, 4, 5), "/srv/FM/2026/01/02/03-04-05 Night 2026"},
      // Station and show become one safe component: no "/" reaches the path.
      {"/a/{station}/{show}", "../../etc", "x/y", at(2026, 12, 31, 23, 59, 59), "/a/etc/x-y"},
      {"{station}", "", "Vade", at(2026, 3, 5, 14, 7), "untitled"},
      // Years below 1000 keep four digits.
      {"{year}", "S", "V", at(999, 7, 1, 0, 0), "0999"},
      // Unknown or broken placeholders stay as written.
      {"{Year}{mon}{station", "S", "V", at(2026, 3, 5, 14, 7), "{Year}{mon}{station"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expand_name_template(c.tmpl, c.station, c.show, c.local), c.want) << c.tmpl;
  }
}

TEST(ArchiveNames, Sanitising) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a\"b", "a-b"},
      {"a*b", "a-b"},
      {"a/b", "a-b"},
      {"a:b", "a-b"},
      {"a<b", "a-b"},
      {"a>b", "a-b"},
      {"a?b", "a-b"},
      {"a\\b", "a-b"},
      {"a|b", "a-b"},
      {"a b", "a-b"},
      {std::string("a\0b", 3), "a-b"},
      // Octal escapes: a hex escape would swallow the letter after it.
      {"a\tb\nc\037d", "a-b-c-d"},
      {"a\177b", "a-b"},
      {"a\302\200b\302\237c", "a-b-c"},
      // U+00A0 and beyond stay, as does every other non-ASCII character.
      {"a\302\240b", "a\302\240b"},
      {"Müller – Nacht", "Müller-–-Nacht"},
      {"..-My.Show-..", "My.Show"},
      {" .hidden ", "hidden"},
      {"..", "untitled"},
      {"", "untitled"},
      {"- . -", "untitled"},
      {"a..b", "a..b"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.want) << c.in;
}

TEST(ArchiveNames, WindowTimes) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> want;
  };
  const Case cases[] = {
      {"00:00", 0},
      {"06:00", 6 * 3600},
      {" 6:5\t", 6 * 3600 + 5 * 60},
      {"23:59", 23 * 3600 + 59 * 60},
      {"007:000", 7 * 3600},
      {"24:00", std::nullopt},
      {"12:60", std::nullopt},
      {"7", std::nullopt},
      {"06:00:00", std::nullopt},
      {":30", std::nullopt},
      {"06:", std::nullopt},
      {"-1:00", std::nullopt},
      {"+6:00", std::nullopt},
      {"6 :00", std::nullopt},
      {"99999999999:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_window_time(c.text), c.want) << c.text;
}

TEST(ArchiveNames, WindowMatches) {
  // 6 March 2026 is a Friday (day 4), 7 March a Saturday.
  const auto friday_night = window("Late", {4}, "22:00", "02:00");
  const auto mornings = window("Morning", {0, 1, 2, 3, 4}, "06:00", "09:00");
  struct Case {
    settings::TimeWindow w;
    std::tm local;
    bool want;
  };
  const Case cases[] = {
      {friday_night, at(2026, 3, 6, 22, 0), true},
      {friday_night, at(2026, 3, 6, 21, 59, 59), false},
      {friday_night, at(2026, 3, 6, 23, 59, 59), true},
      {friday_night, at(2026, 3, 7, 0, 0), true},
      {friday_night, at(2026, 3, 7, 1, 59, 59), true},
      {friday_night, at(2026, 3, 7, 2, 0), false},
      // Friday before 02:00 belongs to Thursday's night.
      {friday_night, at(2026, 3, 6, 1, 0), false},
      {friday_night, at(2026, 3, 7, 22, 30), false},
      {mornings, at(2026, 3, 6, 6, 0), true},
      {mornings, at(2026, 3, 6, 8, 59, 59), true},
      {mornings, at(2026, 3, 6, 9, 0), false},
      {mornings, at(2026, 3, 7, 7, 0), false},
      // Sunday is 6: a Sunday-night window runs into Monday.
      {window("S", {6}, "23:00", "01:00"), at(2026, 3, 9, 0, 30), true},
      {window("S", {6}, "23:00", "01:00"), at(2026, 3, 8, 23, 30), true},
      // Never: start equal to end, a bound of 24:00, bad texts, days above 6.
      {window("S", {0, 1, 2, 3, 4, 5, 6}, "10:00", "10:00"), at(2026, 3, 6, 10, 0), false},
      {window("S", {0, 1, 2, 3, 4, 5, 6}, "22:00", "24:00"), at(2026, 3, 6, 23, 0), false},
      {window("S", {0, 1, 2, 3, 4, 5, 6}, "ten", "11:00"), at(2026, 3, 6, 10, 30), false},
      {window("S", {0, 1, 2, 3, 4, 5, 6}, "10:00", "11:00:00"), at(2026, 3, 6, 10, 30), false},
      {window("S", {7, 11, 255}, "00:00", "23:59"), at(2026, 3, 6, 10, 30), false},
      {window("S", {}, "00:00", "23:59"), at(2026, 3, 6, 10, 30), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(window_matches(c.w, c.local), c.want)
        << c.w.start << "-" << c.w.end << " at day " << c.local.tm_mday << " " << c.local.tm_hour
        << ":" << c.local.tm_min << ":" << c.local.tm_sec;
  }
}

TEST(ArchiveNames, ShowOfAMoment) {
  settings::ArchiveSettings a;
  const std::tm friday_10 = at(2026, 3, 6, 10, 0);
  a.windows = {window("Early", {4}, "09:00", "11:00"), window("Late", {4}, "10:00", "12:00")};
  a.mode = settings::ArchiveMode::vade;
  EXPECT_EQ(show_at(a, friday_10), "Vade");
  a.mode = settings::ArchiveMode::always;
  EXPECT_EQ(show_at(a, friday_10), "Logger");
  a.mode = settings::ArchiveMode::schedule;
  // The first matching window in list order names the show.
  EXPECT_EQ(show_at(a, friday_10), "Early");
  EXPECT_EQ(show_at(a, at(2026, 3, 6, 11, 0)), "Late");
  EXPECT_EQ(show_at(a, at(2026, 3, 6, 12, 0)), std::nullopt);
  a.windows.clear();
  EXPECT_EQ(show_at(a, friday_10), std::nullopt);
}

TEST(ArchiveNames, ClockSlots) {
  // 5 March 2026 is day 739680 counting 1 January of the year 1 as 1.
  const std::int64_t day = 739680;
  struct Case {
    std::tm local;
    std::uint32_t split;
    std::int64_t want;
  };
  const Case cases[] = {
      {at(1, 1, 1, 0, 0), 60, 10000},
      {at(2024, 2, 29, 0, 0), 60, 738945 * std::int64_t{10000}},
      {at(2026, 3, 5, 10, 20), 60, day * 10000 + 10},
      {at(2026, 3, 5, 10, 59, 59), 60, day * 10000 + 10},
      {at(2026, 3, 5, 11, 0), 60, day * 10000 + 11},
      // 50 minutes: slots at 00:00, 00:50 ... 23:20; the last one lasts 40
      // minutes and the next day starts afresh.
      {at(2026, 3, 5, 0, 49), 50, day * 10000},
      {at(2026, 3, 5, 0, 50), 50, day * 10000 + 1},
      {at(2026, 3, 5, 23, 20), 50, day * 10000 + 28},
      {at(2026, 3, 5, 23, 59, 59), 50, day * 10000 + 28},
      {at(2026, 3, 6, 0, 0), 50, (day + 1) * 10000},
      {at(2026, 3, 5, 13, 0), 0, 0},
      {at(2026, 3, 5, 13, 0), 1440, day * 10000},
      {at(2026, 3, 5, 13, 0), 4294967295u, day * 10000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clock_slot(c.local, c.split), c.want)
        << c.local.tm_year + 1900 << "-" << c.local.tm_mon + 1 << "-" << c.local.tm_mday << " "
        << c.local.tm_hour << ":" << c.local.tm_min << " split " << c.split;
  }
}

}  // namespace
}  // namespace vade::broadcast

// The local clock under real time-zone rules: two zones, a zone changed
// between two readings, and the daylight-saving changes of spring and
// autumn as the runner sees them tick by tick.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "recording_actions.h"
#include "schedule/runner.h"

namespace vade::schedule {
namespace {

using testing::RecordingActions;
using testing::songs_named;

// Sets TZ for the test and puts the old value back afterwards.
class Zone {
 public:
  explicit Zone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    set(tz);
  }
  ~Zone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // No tzset here: the clock must pick the change up by itself.
  void set(const char* tz) { setenv("TZ", tz, 1); }

 private:
  std::optional<std::string> old_;
};

std::time_t utc(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  return timegm(&tm);
}

TEST(LocalClock, ZonesAndDaylightSaving) {
  const std::uint8_t mon = 0, tue = 1, sun = 6;
  const struct {
    const char* zone;
    std::time_t at;
    LocalTime local;
  } cases[] = {
      {"UTC", utc(2026, 12, 14, 23, 42), {mon, 23 * 60 + 42, "23:42"}},
      {"Europe/Berlin", utc(2026, 12, 14, 23, 42), {tue, 42, "00:42"}},
      {"America/New_York", utc(2026, 12, 14, 23, 42), {mon, 18 * 60 + 42, "18:42"}},
      {"Europe/Berlin", utc(2026, 12, 14, 23, 42) + 59, {tue, 42, "00:42"}},
      // Spring: 02:00 becomes 03:00.
      {"Europe/Berlin", utc(2026, 3, 29, 0, 59), {sun, 1 * 60 + 59, "01:59"}},
      {"Europe/Berlin", utc(2026, 3, 29, 1, 0), {sun, 3 * 60, "03:00"}},
      {"America/New_York", utc(2026, 3, 8, 6, 59), {sun, 1 * 60 + 59, "01:59"}},
      {"America/New_York", utc(2026, 3, 8, 7, 0), {sun, 3 * 60, "03:00"}},
      // Autumn: the hour from 02:00 (Berlin) or 01:00 (New York) comes twice.
      {"Europe/Berlin", utc(2026, 10, 25, 0, 30), {sun, 2 * 60 + 30, "02:30"}},
      {"Europe/Berlin", utc(2026, 10, 25, 1, 30), {sun, 2 * 60 + 30, "02:30"}},
      {"America/New_York", utc(2026, 11, 1, 5, 30), {sun, 1 * 60 + 30, "01:30"}},
      {"America/New_York", utc(2026, 11, 1, 6, 30), {sun, 1 * 60 + 30, "01:30"}},
  };
  Zone zone("UTC");
  for (const auto& c : cases) {
    zone.set(c.zone);
    EXPECT_EQ(local_time_at(c.at), c.local) << c.zone << " " << c.at;
  }
}

// Ticks a minute apart in UTC from `from` to `to` (inclusive), each with the
// clock reading the zone gives; the calls of every tick in one list.
std::vector<std::string> run_minutes(const Schedule& schedule, RunnerState& state,
                                     RecordingActions& actions, std::time_t from, std::time_t to) {
  std::vector<std::string> out;
  for (std::time_t t = from; t <= to; t += 60) {
    const LocalTime now = local_time_at(t);
    run_tick(schedule, state, now, 0, actions);
    for (auto& call : actions.take()) out.push_back(now.clock + " " + call);
  }
  return out;
}

TEST(LocalClock, SpringForwardStartsTheShowAtOnceAndSkipsTheLostMinutes) {
  Zone zone("Europe/Berlin");
  Schedule schedule;
  schedule.enabled = true;
  Show early;
  early.id = 1;
  early.name = "Early";
  early.playlist = "early";
  early.days = {6};
  early.start = "02:30";
  early.end = "04:00";
  schedule.shows = {early};
  Insert lost;
  lost.id = 1;
  lost.name = "Lost";
  lost.source = "";  // logged as not found if it ever fires
  lost.every = "day";
  lost.time = "02:15";
  schedule.inserts = {lost};
  RunnerState state;
  RecordingActions actions;
  actions.playlists["early"] = songs_named({"/m/e.mp3"});

  EXPECT_EQ(run_minutes(schedule, state, actions, utc(2026, 3, 29, 0, 58), utc(2026, 3, 29, 1, 2)),
            (std::vector<std::string>{"03:00 save base", "03:00 load early",
                                      "03:00 queue early [/m/e.mp3]"}));
  EXPECT_EQ(state.current_show, 1u);
  EXPECT_EQ(state.log, std::vector<std::string>{"03:00 \xC2\xB7 Show started: Early"});
}

TEST(LocalClock, AutumnRepeatsTheHourItsMinutesFireAgain) {
  Zone zone("Europe/Berlin");
  Schedule schedule;
  schedule.enabled = true;
  Action on;
  on.action = "autodj_on";
  on.time = "02:30";
  schedule.actions = {on};
  Insert half;
  half.id = 1;
  half.name = "Half past two";
  half.source = "";
  half.every = "day";
  half.time = "02:30";
  schedule.inserts = {half};
  RunnerState state;
  RecordingActions actions;

  // 02:00 summer time to 03:00 winter time: 02:30 comes twice.
  EXPECT_EQ(run_minutes(schedule, state, actions, utc(2026, 10, 25, 0, 0), utc(2026, 10, 25, 2, 0)),
            (std::vector<std::string>{"02:30 autodj on", "02:30 autodj on"}));
  const std::string fired = "02:30 \xC2\xB7 AutoDJ on";
  const std::string missing = "02:30 \xC2\xB7 Half past two: sound file not found";
  EXPECT_EQ(state.log, (std::vector<std::string>{missing, fired, missing, fired}));
}

}  // namespace
}  // namespace vade::schedule

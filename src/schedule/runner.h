// The scheduler's runner: once a second it works out which show is on in
// local time, starts and ends shows, and once per minute of the clock runs
// the due actions and the first due insert.
//
// Everything it does to the rest of the program goes through
// SchedulerActions, which the program implements (ShowActions) and tests
// may implement to watch the runner. The rules are functions of a
// LocalTime, so they run the same for any injected clock reading.
//
// Lock rules: a tick copies the schedule under its lock and lets it go,
// then holds the runner lock for the whole tick (actions and the state
// file included). The actions take their own locks one at a time inside
// it, so the runner lock is always the outermost. At the end of each tick
// the current show and the log are copied to the published status, whose
// lock is taken alone, so a status read never waits for a tick.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/locked.h"
#include "library/song.h"
#include "schedule/schedule.h"
#include "schedule/schedule_state.h"

namespace vade::schedule {

inline constexpr std::size_t kLogLines = 30;

// One reading of the local clock.
struct LocalTime {
  std::uint8_t weekday = 0;  // 0 = Monday .. 6 = Sunday
  std::uint16_t minute = 0;  // minute of the day, seconds ignored
  std::string clock;         // "06:05"

  bool operator==(const LocalTime&) const = default;
};

// The local time of `t` under the time-zone rules in force now (TZ is read
// afresh on every call).
LocalTime local_time_at(std::time_t t);
// The scheduler's clock: now, moved by VORELL_TEST_CLOCK_OFFSET seconds
// when a test sets it (read once).
LocalTime local_time_now();

// "6:5" gives 365; "24:00", "06:60", "6", "06:00:00" and "" give none.
std::optional<std::uint16_t> parse_hhmm(std::string_view text);

// Whether the weekday is in the list (numbers above 6 match nothing).
bool has_day(const Days& days, std::uint8_t weekday);

// The minute rules of an insert (its days and switch are checked apart).
bool insert_due(std::uint16_t now, const Insert& insert);
// Enabled, the weekday in its days and its time equal to now.
bool action_due(std::uint8_t weekday, std::uint16_t now, const Action& action);

// The first show on at that moment, or null.
const Show* choose_show(const std::vector<Show>& shows, std::uint8_t weekday, std::uint16_t now);

// "<clock> · <message>" in front of the log, which keeps 30 lines.
void push_log(RunnerState& state, std::string_view clock, std::string_view message);

// The audio files directly in `folder` (regular files, links followed),
// sorted by path; entries that cannot be read are skipped. Empty when the
// folder cannot be listed.
std::vector<std::string> list_sound_folder(const std::filesystem::path& folder);

// Leaves out the sound played last, but only while at least two remain, so
// a folder of one sound keeps playing it.
void drop_last_played(std::vector<std::string>& paths, std::string_view last);

// The folder pick's generator: seeded from the clock (nanoseconds since
// 1970, plus 1; 7 before 1970), one xorshift step per tick.
std::uint64_t seed_generator(std::int64_t nanoseconds_since_1970);
std::uint64_t next_generator(std::uint64_t state);

// What the runner changes in the rest of the program. None of these writes
// the log; the runner logs from their results. Called on the scheduler
// thread with the runner lock held.
class SchedulerActions {
 public:
  virtual ~SchedulerActions() = default;
  // The saved playlist's playable songs (files that exist, relay links);
  // empty when there is nothing to play.
  virtual std::vector<library::Song> load_show_playlist(const std::string& name) = 0;
  // The AutoDJ queue's name, songs and shuffle switch.
  virtual SavedQueue save_show_base() = 0;
  virtual void set_show_queue(std::string name, std::vector<library::Song> songs, bool shuffle,
                              bool now) = 0;
  virtual void switch_autodj(bool on) = 0;
  virtual void start_relay_show(const std::string& link, const std::string& name, bool now) = 0;
  virtual void stop_relay_show() = 0;
  // False when the AutoDJ is off.
  virtual bool queue_station_insert(std::string path, bool now) = 0;
  // The error text, or none when the break began.
  virtual std::optional<std::string> start_station_break(const std::string& path) = 0;
  virtual std::optional<std::string> go_vade_from_settings() = 0;
  virtual void stop_broadcast() = 0;
};

// What schedule_status answers: a copy the runner refreshes after each tick.
struct RunnerStatus {
  std::optional<std::uint64_t> current_show;
  std::vector<std::string> log;

  bool operator==(const RunnerStatus&) const = default;

  static constexpr std::string_view json_name = "RunnerStatus";
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("current_show", self.current_show);
    f("log", self.log);
  }
};

// Steps 6 to 10 of a tick on a copy of the schedule: the show change, then
// the minute step. `generator` is the state after this tick's step.
// Answers whether the state file must be written (the current show or the
// newest log line changed). A schedule switched off clears the current show
// without ending it, except that a relay the show began is stopped.
bool run_tick(const Schedule& schedule, RunnerState& state, const LocalTime& now,
              std::uint64_t generator, SchedulerActions& actions);

// What the scheduler thread works on; everything outlives the thread.
struct SchedulerParts {
  platform::Locked<Schedule>* schedule = nullptr;
  platform::Locked<RunnerState>* runner = nullptr;
  platform::Locked<RunnerStatus>* status = nullptr;
  std::filesystem::path data_dir;
  SchedulerActions* actions = nullptr;
};

// The status as the runner state stands.
RunnerStatus status_of(const RunnerState& state);

// One whole tick at `now`: copy the schedule, advance the generator, run
// the tick under the runner lock, write schedule_state.json when asked,
// publish the status.
void scheduler_tick(const SchedulerParts& parts, const LocalTime& now, std::uint64_t& generator);

// The body of the vorell-schedule thread: a tick every second on the local
// clock, for ever.
[[noreturn]] void scheduler_thread(SchedulerParts parts);

}  // namespace vade::schedule

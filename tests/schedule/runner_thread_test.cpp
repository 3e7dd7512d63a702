// One whole tick as the scheduler thread runs it: the schedule copied, the
// generator advanced, schedule_state.json written only on a change, the
// status published, and the locks held as the header says.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "recording_actions.h"
#include "schedule/runner.h"
#include "schedule_test_util.h"

namespace vade::schedule {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::RecordingActions;
using testing::songs_named;
using testing::TempDir;

// Looks at the locks while the tick calls out.
class LockWatchingActions : public RecordingActions {
 public:
  platform::Locked<RunnerState>* runner = nullptr;
  platform::Locked<RunnerStatus>* status = nullptr;
  platform::Locked<Schedule>* schedule = nullptr;
  bool runner_held = false;
  bool others_free = false;

  std::vector<library::Song> load_show_playlist(const std::string& name) override {
    runner_held = !runner->try_lock().has_value();
    others_free = status->try_lock().has_value() && schedule->try_lock().has_value();
    return RecordingActions::load_show_playlist(name);
  }
};

TEST(SchedulerTick, WritesTheStateAndPublishesTheStatus) {
  TempDir dir;
  Schedule initial;
  initial.enabled = true;
  Show show;
  show.id = 1;
  show.name = "A";
  show.playlist = "list";
  show.start = "10:00";
  show.end = "11:00";
  initial.shows = {show};
  platform::Locked<Schedule> schedule(initial);
  platform::Locked<RunnerState> runner;
  platform::Locked<RunnerStatus> status;
  LockWatchingActions actions;
  actions.runner = &runner;
  actions.status = &status;
  actions.schedule = &schedule;
  actions.playlists["list"] = songs_named({"/m/a.mp3"});
  const SchedulerParts parts{&schedule, &runner, &status, dir.path(), &actions};
  const fs::path file = dir / "schedule_state.json";

  std::uint64_t generator = 1;
  scheduler_tick(parts, LocalTime{0, 600, "10:00"}, generator);
  EXPECT_EQ(generator, next_generator(1));
  EXPECT_TRUE(actions.runner_held);
  EXPECT_TRUE(actions.others_free);
  EXPECT_EQ(read_bytes(file),
            "{\"current_show\":1,\"base\":[\"DJ list\",[{\"path\":\"/m/dj.mp3\",\"title\":\"\","
            "\"artist\":\"\",\"album\":\"\",\"duration\":null,\"mtime\":0}],true],"
            "\"log\":[\"10:00 \xC2\xB7 Show started: A\"]}");
  const RunnerStatus started{1, {"10:00 \xC2\xB7 Show started: A"}};
  EXPECT_EQ(*status.lock(), started);

  // A quiet tick writes nothing, but the status is published all the same.
  fs::remove(file);
  *status.lock() = RunnerStatus{};
  scheduler_tick(parts, LocalTime{0, 601, "10:01"}, generator);
  EXPECT_EQ(generator, next_generator(next_generator(1)));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(*status.lock(), started);

  // A schedule saved between ticks counts from the next one.
  schedule.lock()->enabled = false;
  scheduler_tick(parts, LocalTime{0, 602, "10:02"}, generator);
  EXPECT_EQ(read_bytes(file),
            "{\"current_show\":null,\"base\":[\"DJ list\",[{\"path\":\"/m/dj.mp3\",\"title\":\"\","
            "\"artist\":\"\",\"album\":\"\",\"duration\":null,\"mtime\":0}],true],"
            "\"log\":[\"10:00 \xC2\xB7 Show started: A\"]}");
  EXPECT_EQ(*status.lock(), (RunnerStatus{{}, {"10:00 \xC2\xB7 Show started: A"}}));
  EXPECT_EQ(runner.lock()->last_minute, (WeekMinute{0, 602}));
}

}  // namespace
}  // namespace vade::schedule

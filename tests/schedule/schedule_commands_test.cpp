// The scheduler page's commands on a real schedule lock, status lock and
// Mixer: what they answer, what schedule_save writes and keeps when it
// fails, and what station_break_stop does in each state of a break.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/locked.h"
#include "audio/mixer/mixer.h"
#include "common/handlers.h"
#include "json/args.h"
#include "json/value.h"
#include "schedule/runner.h"
#include "schedule/schedule.h"
#include "schedule/schedule_commands.h"
#include "schedule_test_util.h"

namespace vade::schedule {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;
using vade::testing::Handlers;

constexpr const char* kEmpty = R"({"enabled":false,"shows":[],"inserts":[],"actions":[]})";

// Each test gets its own temporary folder, an empty schedule and runner status behind their locks,
// and a new mixer. All of them reach the handlers through one context, so the tests can check
// their state directly after each command.
class ScheduleCommands : public ::testing::Test {
 protected:
  // The data folder sits inside the temporary folder but is not created here, so a test can check
  // that only schedule_save makes it.
  void SetUp() override { register_with(dir_.path() / "data"); }

  // Replaces the whole handler table with one bound to another data folder; the schedule, status
  // and mixer stay the same objects, so state set earlier survives.
  void register_with(const fs::path& data_dir) {
    handlers_ = std::make_unique<Handlers>();
    register_schedule_commands(*handlers_, ScheduleCommandsContext{&schedule_, &status_, mixer_, data_dir});
  }

  // The arguments are parsed as JSON text before the handler runs, so a malformed args string
  // fails in json::parse, not in the handler.
  json::Answer call(const std::string& name, const std::string& args = "{}") {
    return handlers_->call(name, json::parse(args));
  }
  // The answer's text: the JSON, or the failure sentence.
  std::string text(const std::string& name, const std::string& args = "{}") {
    return call(name, args).body;
  }
  // A refused argument ends the handler with the bridge's text.
  std::string refusal(const std::string& name, const std::string& args) {
    // An answer instead of a throw comes back with the "answered: " prefix, so any starts_with
    // check against the refusal prefix fails for it.
    try {
      const json::Answer a = call(name, args);
      return "answered: " + a.body;
    } catch (const json::ArgumentError& e) {
      return e.what();
    }
  }

  // Declared before the locks, mixer and handlers, so it is destroyed after them.
  TempDir dir_;
  platform::Locked<Schedule> schedule_;
  platform::Locked<RunnerStatus> status_;
  std::shared_ptr<audio::Mixer> mixer_ = audio::new_mixer(48000);
  std::unique_ptr<Handlers> handlers_;
};

TEST_F(ScheduleCommands, GetBeforeAnySaveAnswersTheEmptyDisabledSchedule) {
  const json::Answer a = call("schedule_get");
  EXPECT_EQ(a.kind, json::Answer::Kind::json);
  EXPECT_EQ(a.body, kEmpty);
  // Reading the schedule never creates the data folder.
  EXPECT_FALSE(fs::exists(dir_.path() / "data"));
}

TEST_F(ScheduleCommands, SaveWritesTheFileAndPutsTheScheduleInForce) {
  // Every key of every record, texts with quotes, a backslash, a line feed
  // and emoji, and a key no record knows (dropped).
  const std::string show =
      R"({"id":17000000000001,"enabled":false,"name":"Morning \"Drive\" \\ 🎙️","playlist":"Wake\nUp",)"
      R"("days":[0,7,255],"start":"06:00","end":"02:00","color":"#00FF00","start_mode":"now",)"
      R"("shuffle":true,"back_to_autodj":false,"kind":"relay","url":"http://127.0.0.1:1/x",)"
      R"("go_vade":true,"stop_after":true})";
  const std::string insert =
      R"({"id":2,"enabled":true,"name":"ID ✨","icon":"📻","source":"/sounds/id.mp3","every":"30",)"
      R"("minute":75,"time":"12:30","days":[6],"timing":"break"})";
  const std::string action =
      R"({"id":3,"enabled":true,"name":"Off","icon":"⏹️","action":"stop","time":"23:59","days":[]})";
  const std::string schedule =
      R"({"enabled":true,"shows":[)" + show + R"(],"inserts":[)" + insert + R"(],"actions":[)" +
      action + "]}";

  // The unknown top-level "note" key in the arguments is ignored, and a successful save answers
  // JSON null.
  const json::Answer saved = call("schedule_save", R"({"note":1,"schedule":)" + schedule + "}");
  EXPECT_EQ(saved.kind, json::Answer::Kind::json);
  EXPECT_EQ(saved.body, "null");
  // schedule_get echoes the saved text byte for byte, so key order and escaping match the page's
  // input. Days 7 and 255 and an end before the start are kept without checks.
  EXPECT_EQ(text("schedule_get"), schedule);

  EXPECT_TRUE(schedule_.lock()->enabled);
  EXPECT_EQ(schedule_.lock()->shows.at(0).name, "Morning \"Drive\" \\ 🎙️");
  const fs::path data = dir_.path() / "data";
  // Only schedule.json is left in the folder, so no temporary file survives the save.
  EXPECT_EQ(names_in(data), std::vector<std::string>{"schedule.json"});
  // The file on disk reads back to the very schedule now in force.
  EXPECT_EQ(load_schedule(data), *schedule_.lock());

  // Array form and a short record: the defaults fill the rest.
  EXPECT_EQ(text("schedule_save", R"({"schedule":[true,[[5,true,"Short"]]]})"), "null");
  // The array form fills fields by position: [enabled, shows] and the show [id, enabled, name].
  // The missing inserts and actions become empty lists, and the show's other fields take defaults
  // such as days 0 to 6 and 06:00 to 09:00.
  EXPECT_EQ(text("schedule_get"),
            R"({"enabled":true,"shows":[{"id":5,"enabled":true,"name":"Short","playlist":"",)"
            R"("days":[0,1,2,3,4,5,6],"start":"06:00","end":"09:00","color":"#FF8A3D",)"
            R"("start_mode":"song_end","shuffle":false,"back_to_autodj":true,"kind":"playlist",)"
            R"("url":"","go_vade":false,"stop_after":false}],"inserts":[],"actions":[]})");
  // The second save replaced the file, which again matches what is in force.
  EXPECT_EQ(load_schedule(data), *schedule_.lock());
}

TEST_F(ScheduleCommands, ARefusedArgumentChangesNothing) {
  // The first save creates the file, so each later refusal can be checked against its bytes.
  ASSERT_EQ(text("schedule_save", R"({"schedule":{"enabled":true}})"), "null");
  const fs::path file = dir_.path() / "data" / "schedule.json";
  const std::string before = read_bytes(file);

  // Every refusal starts with this prefix naming the argument and the command.
  const std::string prefix = "invalid args `schedule` for command `schedule_save`: ";
  struct Case {
    const char* args;
    std::string starts;
  };
  // Only the missing key has a fixed reason here; for the others the test checks the prefix and
  // that some reason follows it.
  const Case cases[] = {
      {"{}", prefix + "command schedule_save missing required key schedule"},
      {R"({"schedule":null})", prefix},
      {R"({"schedule":[true,[],[],[],1]})", prefix},
      {R"({"schedule":{"shows":[{"id":"7"}]}})", prefix},
      {R"({"schedule":{"shows":[{"days":[0,256]}]}})", prefix},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string got = refusal("schedule_save", c.args);
    EXPECT_TRUE(got.starts_with(c.starts)) << got;
    EXPECT_GT(got.size(), prefix.size()) << got;
  }
  // A refused save leaves the file bytes, the folder listing and the enabled schedule in force
  // exactly as before.
  EXPECT_EQ(read_bytes(file), before);
  EXPECT_EQ(names_in(dir_.path() / "data"), std::vector<std::string>{"schedule.json"});
  EXPECT_TRUE(schedule_.lock()->enabled);
}

TEST_F(ScheduleCommands, AFolderThatCannotBeMadeAnswersTheSystemsText) {
  write_bytes(dir_.path() / "file", "not a folder");
  // The data folder's parent is an ordinary file, so the folder cannot be created.
  register_with(dir_.path() / "file" / "data");
  *schedule_.lock() = Schedule{true, {}, {}, {}};

  // The argument is valid, so the save reaches the disk and fails there, answering an error with
  // the system's message.
  const json::Answer a = call("schedule_save", R"({"schedule":{"shows":[{"id":1}]}})");
  EXPECT_EQ(a.kind, json::Answer::Kind::error);
  EXPECT_EQ(a.body, "Not a directory (os error 20)");
  // The schedule in force is not replaced when the write fails, and the file in the way keeps its
  // bytes.
  EXPECT_EQ(*schedule_.lock(), (Schedule{true, {}, {}, {}}));
  EXPECT_EQ(read_bytes(dir_.path() / "file"), "not a folder");
}

TEST_F(ScheduleCommands, StatusAnswersThePublishedCopy) {
  // With no current show the field is null, not absent, and the log is an empty list.
  EXPECT_EQ(text("schedule_status"), R"({"current_show":null,"log":[]})");

  *status_.lock() = RunnerStatus{18446744073709551615u,
                                 {"07:01 · Show ended, back to “Kept \"Mix\"”", "06:00 · Show started: Wake"}};
  // The largest u64 id is written in full, and log lines with curly quotes and escaped quotes pass
  // through unchanged.
  EXPECT_EQ(text("schedule_status"),
            R"({"current_show":18446744073709551615,"log":["07:01 · Show ended, back to “Kept \"Mix\"”",)"
            R"("06:00 · Show started: Wake"]})");

  // Show id 0 is a show, not none.
  *status_.lock() = RunnerStatus{0, {}};
  EXPECT_EQ(text("schedule_status"), R"({"current_show":0,"log":[]})");
}

TEST_F(ScheduleCommands, StationBreakStopInEachState) {
  struct Case {
    std::uint8_t state;
    bool playing;
    std::uint8_t state_after;
    bool playing_after;
  };
  // 1: cancelled before the ID is heard; 2: the ID ends as if it had
  // finished (the mixer then fades back in); 0 and 3: nothing.
  const Case cases[] = {
      {0, false, 0, false},
      {1, false, 0, false},
      {2, true, 2, false},
      {3, false, 3, false},
  };
  // Each case sets the break state and whether its deck plays; counter and total get marker values
  // that the stop must not touch.
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    {
      // The guard is dropped at the end of this block so the handler can take the same lock during
      // the call.
      auto sb = mixer_->station_break.lock();
      sb->state = c.state;
      sb->deck.playing = c.playing;
      sb->counter = 40;
      sb->total = 187;
    }
    // The command answers JSON null in every state, including those where it changes nothing.
    const json::Answer a = call("station_break_stop");
    EXPECT_EQ(a.kind, json::Answer::Kind::json);
    EXPECT_EQ(a.body, "null");
    auto sb = mixer_->station_break.lock();
    EXPECT_EQ(sb->state, c.state_after);
    EXPECT_EQ(sb->deck.playing, c.playing_after);
    // Stopping never alters counter or total, in any of the four states.
    EXPECT_EQ(sb->counter, 40u);
    EXPECT_EQ(sb->total, 187u);
  }
}

TEST(ScheduleCommandsBeforeSetup, ReadTheirArgumentsThenAreNotAvailable) {
  Handlers handlers;
  // A default context has no schedule, status, mixer or data folder.
  register_schedule_commands(handlers, ScheduleCommandsContext{});
  // These three commands take no required argument, so each reaches the "Not available yet."
  // answer.
  for (const char* name : {"schedule_get", "schedule_status", "station_break_stop"}) {
    EXPECT_EQ(handlers.call(name, json::parse("{}")).body, "Not available yet.") << name;
  }
  // schedule_save checks its argument before availability: with a schedule present it answers "Not
  // available yet.", without one it throws the argument error.
  EXPECT_EQ(handlers.call("schedule_save", json::parse(R"({"schedule":{}})")).body, "Not available yet.");
  EXPECT_THROW(handlers.call("schedule_save", json::parse("{}")), json::ArgumentError);
}

}  // namespace
}  // namespace vade::schedule

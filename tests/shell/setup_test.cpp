// The setup step: a start with the user's files and without an audio
// server. The threads it starts never end, so every start runs in a child
// process that leaves with _Exit; a failed check there is written to the
// standard error stream and makes the child exit with 1.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/mixer/mixer.h"
#include "audio/deck/track.h"
#include "audio/fixtures.h"
#include "common/files.h"
#include "shell/app_info.h"
#include "shell/app_state.h"
#include "shell/setup.h"

namespace vade::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vade::testing::TempDir;
using vade::testing::write_bytes;

// Counts failed CHILD_CHECKs inside the child. leave_child reads it to choose the exit code, so
// one failure anywhere turns the expected code 0 into 1.
int g_failures = 0;

// Records a failure and carries on, so one child run reports every failed check. The parent sees
// only the exit code and the standard error text, so the line and the condition's source text are
// printed there. The do/while(0) lets the macro stand as a single statement after an if without
// braces.
#define CHILD_CHECK(cond)                                                          \
  do {                                                                             \
    if (!(cond)) {                                                                 \
      std::fprintf(stderr, "line %d: check failed: %s\n", __LINE__, #cond);        \
      ++g_failures;                                                                \
    }                                                                              \
  } while (0)

// _Exit skips atexit handlers and stream flushing, so anything still buffered on stderr is flushed
// first or it could be lost. Exiting this way also avoids waiting on the threads that never end.
[[noreturn]] void leave_child() {
  std::fflush(stderr);
  std::_Exit(g_failures == 0 ? 0 : 1);
}

// On Linux each entry under /proc/self/task is one thread of this process, and its comm file holds
// that thread's name. The kernel cuts names to 15 bytes, so only names that fit can ever match
// this exact comparison.
bool thread_named(const std::string& name) {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) return true;
  }
  return false;
}

// setup_app starts the threads, but they may not have named themselves yet, so this polls up to
// 100 times with 20 ms sleeps, about 2 s in all, before giving up.
bool wait_for_thread(const std::string& name) {
  for (int i = 0; i < 100; ++i) {
    if (thread_named(name)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class SetupStep : public ::testing::Test {
 protected:
  // The threadsafe style runs each death test by re-executing the test binary. So every
  // EXPECT_EXIT child starts with no application state registered, which the first check in
  // StartWithoutFilesOrDevice relies on, and with the failure count at zero.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  // The data folder the setup step is expected to find.
  fs::path data_dir() const { return home_.path() / std::string(kIdentifier); }

  // Run before EXPECT_EXIT so the files are in place when setup_app reads the data folder. The
  // folder is created here because write_bytes is given a path inside it.
  void write_state(const std::string& name, const std::string& text) {
    fs::create_directories(data_dir());
    write_bytes(data_dir() / name, text);
  }

  // Points the data folder at the temporary home and leaves no audio server
  // to be found or started. Child process only.
  void isolate() {
    // setup_app takes the data folder from XDG_DATA_HOME, so data_dir() and state.data_dir name
    // the same place.
    setenv("XDG_DATA_HOME", home_.path().c_str(), 1);
    unsetenv("PULSE_SERVER");
    setenv("PULSE_RUNTIME_PATH", runtime_.path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    // Without autospawn = no the PulseAudio client could start a server of its own.
    // PULSE_CLIENTCONFIG on the next line makes the client read this file, and together with the
    // empty runtime folder no server is found.
    write_bytes(runtime_ / "client.conf", "autospawn = no\n");
    setenv("PULSE_CLIENTCONFIG", (runtime_ / "client.conf").c_str(), 1);
  }

  TempDir home_;
  TempDir runtime_;
};

TEST_F(SetupStep, StartWithoutFilesOrDevice) {
  // The whole block runs in the child and must end in leave_child. ExitedWithCode(0) means every
  // CHILD_CHECK passed, and the empty pattern accepts any stderr text.
  EXPECT_EXIT(
      {
        isolate();
        CHILD_CHECK(find_app_state() == nullptr);
        AppState& state = setup_app();

        CHILD_CHECK(find_app_state() == &state);
        CHILD_CHECK(&app_state() == &state);
        CHILD_CHECK(state.data_dir == data_dir());
        CHILD_CHECK(!fs::exists(data_dir()));  // found, not created

        audio::Mixer& mixer = *state.mixer;
        CHILD_CHECK(mixer.rate == 48000u);
        CHILD_CHECK(state.mixer.use_count() >= 2);  // the mixer thread holds one
        CHILD_CHECK(mixer.speakers_key.lock()->empty());

        const audio::MixerControls c = audio::controls_snapshot(mixer);
        CHILD_CHECK(!c.eq_on && !c.comp_on && !c.auto_talk && !c.talk);
        CHILD_CHECK(c.master == 1.0f && c.crossfader == 0.5f && c.monitor_volume == 0.8f);
        CHILD_CHECK(mixer.jingle_dip.load());

        CHILD_CHECK(*state.schedule.lock() == schedule::Schedule{});
        CHILD_CHECK(!state.schedule.lock()->enabled);
        CHILD_CHECK(*state.runner.lock() == schedule::RunnerState{});
        CHILD_CHECK(!state.engine.lock()->has_value());
        CHILD_CHECK(!state.video.lock()->has_value());
        CHILD_CHECK(!state.input_capture.lock()->has_value());
        CHILD_CHECK(state.update_progress->load() == 0u);

        std::optional<library::Queue> queue = state.mixer->autodj.lock()->queue;
        CHILD_CHECK(queue.has_value());
        if (queue) {
          // With no queue.json on disk, the AutoDJ still gets a queue rather than none. These are
          // the values of that blank one.
          CHILD_CHECK(queue->name == "New playlist");
          CHILD_CHECK(queue->songs.empty());
          CHILD_CHECK(queue->crossfade == 5.0f);
          CHILD_CHECK(!queue->enabled);
        }

        CHILD_CHECK(wait_for_thread("vorell-mixer"));
        CHILD_CHECK(wait_for_thread("vorell-schedule"));

        // The mixer thread renders on the wall clock: the tap fills.
        audio::set_video_tap(mixer, true);
        std::size_t samples = 0;
        for (int i = 0; i < 100 && samples < 4096; ++i) {
          // Each drain empties the tap, so the sum counts what the mixer wrote since the previous
          // drain. The 100 tries of 20 ms give up to 2 s of wall-clock rendering, far more than
          // 4096 samples need at 48000 Hz.
          std::this_thread::sleep_for(20ms);
          samples += audio::drain_video_tap(mixer).size();
        }
        CHILD_CHECK(samples >= 4096);
        leave_child();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SetupStep, SavedFilesComeBackEachOnItsOwn) {
  const std::string link = "http://radio.example:8000/stream";
  write_state("settings.json", R"({"audio":{"auto_talk":true,"speakers":"out:gone"}})");
  // The queue names a file that is never written and a stream link. The checks below show the
  // missing file dropped and the link kept as a song.
  write_state("queue.json", "{\"name\":\"Morning\",\"paths\":[\"" +
                                (data_dir() / "vanished.mp3").string() + "\",\"" + link +
                                "\"],\"crossfade\":8}");
  // Deliberately cut-off JSON. It proves a broken schedule.json falls back to the default without
  // touching the other files.
  write_state("schedule.json", "{\"enabled\":true,");
  write_state("schedule_state.json", R"({"current_show":7,"log":["x"]})");
  // Ten band gains, with only the first and last set, so the checks can read eq_gains[0] and
  // eq_gains[9].
  write_state("eq.json", R"({"gains":[3,0,0,0,0,0,0,0,0,-3],"on":true})");
  EXPECT_EXIT(
      {
        isolate();
        AppState& state = setup_app();
        audio::Mixer& mixer = *state.mixer;

        // The stored speakers are kept even though no such device exists.
        CHILD_CHECK(*mixer.speakers_key.lock() == "out:gone");
        CHILD_CHECK(mixer.rate == 48000u);
        const audio::MixerControls c = audio::controls_snapshot(mixer);
        CHILD_CHECK(c.auto_talk);
        CHILD_CHECK(c.eq_on && c.eq_gains[0] == 3.0f && c.eq_gains[9] == -3.0f);

        std::optional<library::Queue> queue = state.mixer->autodj.lock()->queue;
        CHILD_CHECK(queue.has_value());
        if (queue) {
          CHILD_CHECK(queue->name == "Morning");
          // Of the two saved paths only the link survives: the file path is dropped because
          // nothing exists there.
          CHILD_CHECK(queue->songs.size() == 1u);
          CHILD_CHECK(!queue->songs.empty() && queue->songs[0].path == link);
          CHILD_CHECK(queue->crossfade == 8.0f);
          CHILD_CHECK(!queue->enabled);  // the AutoDJ always starts off
        }

        // A broken schedule gives the empty, disabled one; the runner's
        // file is read on its own.
        CHILD_CHECK(*state.schedule.lock() == schedule::Schedule{});
        CHILD_CHECK(!state.schedule.lock()->enabled);
        CHILD_CHECK(state.runner.lock()->current_show == std::optional<std::uint64_t>(7));
        CHILD_CHECK(state.runner.lock()->log == std::vector<std::string>{"x"});
        leave_child();
      },
      ::testing::ExitedWithCode(0), "");
}

// library.json's "fixed" map, keyed by full path, holds corrected names. A song restored from the
// queue must pick these up, while a song without an entry falls back to what its file gives.
TEST_F(SetupStep, RestoredSongsAreReadThroughTheTrackOpenerWithTheLibraryFixes) {
  const fs::path fixed = data_dir() / "music" / "fixed.wav";
  const fs::path plain = data_dir() / "music" / "Singer - Plain.wav";
  fs::create_directories(fixed.parent_path());
  // Both files carry the same two-second tone, which is why each restored song's duration reads
  // back as exactly 2.0.
  const std::string wav = audio::testing::wav_bytes(audio::testing::tone_samples(8000, 1, 2.0), 1,
                                                    8000, audio::testing::WavSamples::s16);
  write_bytes(fixed, wav);
  write_bytes(plain, wav);
  write_state("library.json", "{\"fixed\":{\"" + fixed.string() +
                                  "\":{\"title\":\"Fixed\",\"artist\":\"By\"}}}");
  write_state("queue.json", "{\"paths\":[\"" + fixed.string() + "\",\"" + plain.string() + "\"]}");
  EXPECT_EXIT(
      {
        isolate();
        AppState& state = setup_app();
        std::optional<library::Queue> queue = state.mixer->autodj.lock()->queue;
        CHILD_CHECK(queue.has_value() && queue->songs.size() == 2u);
        if (queue && queue->songs.size() == 2u) {
          const library::Song& first = queue->songs[0];
          // Title and artist come from the library fix. The album stays empty because the fix
          // gives none.
          CHILD_CHECK(first.title == "Fixed" && first.artist == "By" && first.album.empty());
          CHILD_CHECK(first.duration == std::optional<double>(2.0));
          const library::Song& second = queue->songs[1];
          // No fix exists for this file. The expected names match the two halves of the "Singer -
          // Plain" file name around " - ".
          CHILD_CHECK(second.title == "Plain" && second.artist == "Singer");
          CHILD_CHECK(second.duration == std::optional<double>(2.0));
        }
        // Decks opening the file later see the same fix.
        CHILD_CHECK(audio::lookup_fixed_info(fixed) == (audio::TrackNames{"Fixed", "By", ""}));
        leave_child();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SetupStep, StateIsRegisteredOnlyOnce) {
  // Runs in a child without isolate: asking for the state before any setup must end the process
  // with code 1 and this message, not hand back a reference.
  EXPECT_EXIT(app_state(), ::testing::ExitedWithCode(1), "application state used before setup");
  EXPECT_EXIT(
      {
        isolate();
        setup_app();
        register_app_state(std::make_unique<AppState>(
            schedule::Schedule{}, schedule::RunnerState{}, audio::new_mixer(48000), fs::path(".")));
      },
      ::testing::ExitedWithCode(1), "application state registered twice");
}

TEST(ReleaseInputCapture, TakesTheCaptureOutAndIsHarmlessWithoutOne) {
  // The state is built directly and never registered, so this runs in the test process itself. The
  // three calls cover releasing when empty, after a capture was put in, and a second time in a
  // row.
  AppState state(schedule::Schedule{}, schedule::RunnerState{}, audio::new_mixer(48000), ".");
  release_input_capture(state);
  EXPECT_FALSE(state.input_capture.lock()->has_value());
  state.input_capture.lock()->emplace();
  release_input_capture(state);
  EXPECT_FALSE(state.input_capture.lock()->has_value());
  release_input_capture(state);
  EXPECT_FALSE(state.input_capture.lock()->has_value());
}

}  // namespace
}  // namespace vade::shell

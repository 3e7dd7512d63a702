// The start-up restore in the setup step: each saved file reaches its part
// of the Mixer or the setup step, and a bad file costs only its own part.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/mixer/mixer.h"
#include "common/files.h"
#include "shell/restore.h"

namespace vade::shell {
namespace {

using audio::CompSettings;
using audio::controls_snapshot;
using audio::Mixer;
using audio::MixerControls;
using audio::new_mixer;
using vade::testing::read_bytes;
using vade::testing::TempDir;
using vade::testing::write_bytes;

// Default-constructed controls, the reference for the start equaliser gains.
const MixerControls kStart{};

class Restore : public ::testing::Test {
 protected:
  // A valid file of every kind, none holding its defaults.
  void write_all_valid() {
    // Every value written differs from its start value (crossfade 5, comp 0.5/0.5/0, dip on), so
    // each check below can tell a read file from a fallback.
    write_bytes(dir_ / "queue.json", R"({"name":"Morning","crossfade":8})");
    write_bytes(dir_ / "eq.json", R"({"gains":[20,0,0,0,0,0,0,0,0,-3],"on":true})");
    write_bytes(dir_ / "jingles.json", R"({"items":[],"dip":false})");
    write_bytes(dir_ / "processor.json", R"({"on":true,"settings":[0.9,0.1,-2]})");
    write_bytes(dir_ / "schedule.json", R"({"enabled":true})");
    write_bytes(dir_ / "schedule_state.json", R"({"current_show":7,"log":["a"]})");
  }

  MixerControls controls() { return controls_snapshot(*mixer_); }

  TempDir dir_;
  // Each test gets its own mixer at rate 48000 and its own empty folder.
  std::shared_ptr<Mixer> mixer_ = new_mixer(48000);
};

// With an empty folder every part keeps its start value; the queue still gets the path of its
// file, and no equaliser or processor file is written.
TEST_F(Restore, NoFilesLeaveEveryStartValue) {
  RestoredState got = restore_saved_state(*mixer_, dir_.path());
  const MixerControls c = controls();
  EXPECT_EQ(c.eq_gains, kStart.eq_gains);
  EXPECT_FALSE(c.eq_on);
  EXPECT_FALSE(c.comp_on);
  EXPECT_EQ(c.comp, (CompSettings{0.5f, 0.5f, 0.0f}));
  EXPECT_TRUE(mixer_->jingle_dip.load());
  EXPECT_EQ(got.queue.name, "New playlist");
  EXPECT_TRUE(got.queue.songs.empty());
  EXPECT_FALSE(got.queue.index.has_value());
  EXPECT_FALSE(got.queue.next.has_value());
  EXPECT_EQ(got.queue.crossfade, 5.0f);
  // Asserted so the dereference below never reads an empty optional.
  ASSERT_TRUE(got.queue.path.has_value());
  EXPECT_EQ(*got.queue.path, dir_ / "queue.json");
  EXPECT_EQ(got.schedule, schedule::Schedule{});
  EXPECT_EQ(got.runner, schedule::RunnerState{});
  EXPECT_FALSE(std::filesystem::exists(dir_ / "eq.json"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "processor.json"));
}

TEST_F(Restore, ValidFilesReachTheirParts) {
  write_all_valid();
  RestoredState got = restore_saved_state(*mixer_, dir_.path());
  const MixerControls c = controls();
  EXPECT_EQ(c.eq_gains[0], 20.0f) << "stored as saved; the filters limit it";
  EXPECT_EQ(c.eq_gains[9], -3.0f);
  EXPECT_TRUE(c.eq_on);
  EXPECT_TRUE(c.comp_on);
  EXPECT_EQ(c.comp, (CompSettings{0.9f, 0.1f, -2.0f}));
  EXPECT_FALSE(mixer_->jingle_dip.load());
  EXPECT_EQ(got.queue.name, "Morning");
  EXPECT_EQ(got.queue.crossfade, 8.0f);
  EXPECT_TRUE(got.schedule.enabled);
  EXPECT_EQ(got.runner.current_show, std::optional<std::uint64_t>(7));
  EXPECT_EQ(got.runner.log, std::vector<std::string>{"a"});
}

// One broken file at a time: only its own part falls back.
TEST_F(Restore, EachFileFallsBackOnItsOwn) {
  // bad is a copied string, compared with ==, and each round builds a fresh folder and mixer so no
  // part carries over between rounds.
  for (const std::string bad : {"queue.json", "eq.json", "jingles.json", "processor.json",
                                "schedule.json", "schedule_state.json"}) {
    SCOPED_TRACE(bad);
    TempDir dir;
    auto mixer = new_mixer(48000);
    write_bytes(dir / "queue.json", R"({"name":"Morning","crossfade":8})");
    write_bytes(dir / "eq.json", R"({"gains":[20,0,0,0,0,0,0,0,0,-3],"on":true})");
    write_bytes(dir / "jingles.json", R"({"items":[],"dip":false})");
    write_bytes(dir / "processor.json", R"({"on":true,"settings":[0.9,0.1,-2]})");
    write_bytes(dir / "schedule.json", R"({"enabled":true})");
    write_bytes(dir / "schedule_state.json", R"({"current_show":7,"log":["a"]})");
    // The chosen file is overwritten with JSON cut short, which cannot be parsed.
    write_bytes(dir / bad, "{\"on\":");

    RestoredState got = restore_saved_state(*mixer, dir.path());
    const MixerControls c = controls_snapshot(*mixer);
    // Each expectation falls back only when its own file is the broken one; for example with bad
    // equal to jingles.json the dip stays on, its start value, while the equaliser still reads
    // gain 20 and on.
    EXPECT_EQ(got.queue.name, bad == "queue.json" ? "New playlist" : "Morning");
    EXPECT_EQ(c.eq_on, bad != "eq.json");
    EXPECT_EQ(c.eq_gains[0], bad == "eq.json" ? 0.0f : 20.0f);
    // The valid file turns the dip off, so the dip is on exactly when the jingles file is the
    // broken one.
    EXPECT_EQ(mixer->jingle_dip.load(), bad == "jingles.json");
    EXPECT_EQ(c.comp_on, bad != "processor.json");
    EXPECT_EQ(c.comp.amount, bad == "processor.json" ? 0.5f : 0.9f);
    EXPECT_EQ(got.schedule.enabled, bad != "schedule.json");
    // The valid state file holds one log line, the fallback none.
    EXPECT_EQ(got.runner.log.size(), bad == "schedule_state.json" ? 0u : 1u);
    EXPECT_EQ(read_bytes(dir / bad), "{\"on\":") << "a bad file stays as it was";
  }
}

}  // namespace
}  // namespace vade::shell

// The start-up restore of the audio controls: each saved file reaches its
// part of the Mixer, and a bad file costs only its own part.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/mixer/mixer.h"
#include "audio/restore.h"
#include "common/files.h"

namespace vade::audio {
namespace {

using vade::testing::read_bytes;
using vade::testing::TempDir;
using vade::testing::write_bytes;

// Default-built controls, compared against to show that a rejected EQ file left the gains where
// they started.
const MixerControls kStart{};

class Restore : public ::testing::Test {
 protected:
  MixerControls controls() { return controls_snapshot(*mixer_); }

  TempDir dir_;
  std::shared_ptr<Mixer> mixer_ = new_mixer(48000);
};

// Both "{}" and "" leave the compressor off at its defaults; only "{}" makes the restore report
// success.
TEST_F(Restore, EmptyProcessorObjectGivesTheDefaultProcessor) {
  for (const std::string& text : std::vector<std::string>{"{}", ""}) {
    SCOPED_TRACE(text);
    write_bytes(dir_ / "processor.json", text);
    EXPECT_EQ(restore_processor(*mixer_, dir_.path()), text == "{}");
    EXPECT_FALSE(controls().comp_on);
    EXPECT_EQ(controls().comp, (CompSettings{0.5f, 0.5f, 0.0f}));
  }
}

// Only a ten-gain list is accepted, as the next test shows, so both one short and one over leave
// the gains and the EQ switch untouched.
TEST_F(Restore, EqWithNineOrElevenGainsIsIgnored) {
  for (const std::string& text : std::vector<std::string>{R"({"gains":[1,1,1,1,1,1,1,1,1],"on":true})",
                                 R"({"gains":[1,1,1,1,1,1,1,1,1,1,1],"on":true})"}) {
    SCOPED_TRACE(text);
    write_bytes(dir_ / "eq.json", text);
    EXPECT_FALSE(restore_master_eq(*mixer_, dir_.path()));
    EXPECT_EQ(controls().eq_gains, kStart.eq_gains);
    EXPECT_FALSE(controls().eq_on);
    EXPECT_EQ(read_bytes(dir_ / "eq.json"), text) << "never rewritten at start";
  }
}

TEST_F(Restore, RestoringTheControlsKeepsTheOthersInRange) {
  {
    // The lock is held only inside this block, so it is released before the restore runs.
    auto c = mixer_->controls.lock();
    c->crossfader = 3.0f;
    c->master = 9.0f;
    c->talk = true;
  }
  write_bytes(dir_ / "eq.json", R"({"gains":[0,0,0,0,0,0,0,0,0,0],"on":true})");
  ASSERT_TRUE(restore_master_eq(*mixer_, dir_.path()));
  // Restoring the EQ also clamps the other controls: the crossfader's 3.0 reads back as 1.0, the
  // master's 9.0 as 1.5, and talk is kept.
  EXPECT_EQ(controls().crossfader, 1.0f);
  EXPECT_EQ(controls().master, 1.5f);
  EXPECT_TRUE(controls().talk);
}

}  // namespace
}  // namespace vade::audio

// The mixer controls and the status answer end to end: the program in
// browser mode with no audio server, so the mixer runs on the wall clock.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/program.h"

namespace {

using vade::testing::Program;
using vade::testing::TempDir;

// Each test gets a fresh program started in its own temporary folder, so settings changed by one
// test never reach another.
class MixerCommands : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(program_.start()); }

  // The "controls" object of the status.
  std::string controls() {
    const std::string status = program_.call("mixer_status").body;
    std::smatch m;
    // The pattern allows one level of nesting, the "comp" object, inside the controls; a second
    // nested object there would make the search fail.
    if (!std::regex_search(status, m, std::regex(R"("controls":(\{[^{}]*"comp":\{[^{}]*\}[^{}]*\}))")))
      return "no controls in " + status;
    return m[1];
  }

  // Declared before program_, which is built from it: members are initialised in declaration
  // order.
  TempDir root_;
  Program program_{root_};
};

// Both decks start alike, so the expected status repeats this text twice.
const std::string kUnloadedDeck =
    R"({"loaded":false,"track":null,"playing":false,"position":0.0,"duration":null,"cue":0.0,)"
    R"("ended":false,"volume":0.8,"pitch":0.0,"eq":[0.0,0.0,0.0],"level":0.0,"error":null})";

TEST_F(MixerCommands, StatusWithNothingLoadedAndNoDevice) {
  const auto r = program_.call("mixer_status");
  EXPECT_EQ(r.status, 200);
  // The whole body is compared as text, so key order and number forms such as 0.0 and 48000 must
  // match exactly.
  EXPECT_EQ(r.body,
            R"({"decks":[)" + kUnloadedDeck + "," + kUnloadedDeck +
                R"(],"controls":{"crossfader":0.5,"talk":false,"monitor_volume":0.8,)"
                R"("monitor_mute":false,"master":1.0,"eq_on":false,)"
                R"("eq_gains":[0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0],"comp_on":false,)"
                R"("comp":{"amount":0.5,"punch":0.5,"output_db":0.0},"auto_talk":false},)"
                R"("master_l":0.0,"master_r":0.0,"monitor":"","rate":48000,"input_on":false,)"
                R"("autodj":{"relay":null,"enabled":false,"index":null,"next":null,"rev":1},)"
                R"("comp_gr":0.0,"spectrum":[0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0],)"
                R"("jingle":null,"caller_level":0.0,"caller_mode":0,"station_break":false})");
}

TEST_F(MixerCommands, SettingsAreClampedAndSwitchesNeedMoreThanHalf) {
  struct Case {
    const char* key;
    const char* value;
    const char* expect;  // a fragment of the controls object
  };
  // Numbers are clamped to their range (the crossfader to 0..1, master up to 1.5, monitor_volume
  // down to 0), and a switch turns on only above 0.5: 0.5 gives false, 0.51 gives true.
  const std::vector<Case> cases = {
      {"crossfader", "1.7", R"("crossfader":1.0)"},
      {"crossfader", "-3", R"("crossfader":0.0)"},
      {"crossfader", "0.25", R"("crossfader":0.25)"},
      {"master", "2", R"("master":1.5)"},
      {"master", "1.2", R"("master":1.2)"},
      {"monitor_volume", "-1", R"("monitor_volume":0.0)"},
      {"talk", "0.5", R"("talk":false)"},
      {"talk", "0.51", R"("talk":true)"},
      {"monitor_mute", "1", R"("monitor_mute":true)"},
      {"auto_talk", "0.9", R"("auto_talk":true)"},
      {"auto_talk", "0", R"("auto_talk":false)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value);
    // The value is pasted in unquoted, so "-3" and "1.7" reach the command as JSON numbers.
    const auto r = program_.call("mixer_set", std::string(R"({"key":")") + c.key +
                                                  R"(","value":)" + c.value + "}");
    EXPECT_EQ(r.body, "null");
    EXPECT_NE(controls().find(c.expect), std::string::npos) << controls();
  }
}

TEST_F(MixerCommands, UnknownKeysAreRefusedAndChangeNothing) {
  const std::string before = controls();
  // eq_on and comp_on show in the controls yet are refused here; keys match case-sensitively, and
  // the empty key is refused too.
  for (const char* key : {"eq_on", "comp_on", "Crossfader", ""}) {
    const auto r =
        program_.call("mixer_set", std::string(R"({"key":")") + key + R"(","value":1})");
    EXPECT_EQ(r.status, 400) << key;
    EXPECT_EQ(r.body, std::string("Unknown mixer setting ") + key);
  }
  EXPECT_EQ(controls(), before);
}

// A missing key, or a value that is not a number, is answered with an error before any setting is
// touched, so master keeps its start value of 1.0.
TEST_F(MixerCommands, ArgumentsAreReadBeforeAnythingChanges) {
  EXPECT_EQ(program_.call("mixer_set", R"({"value":1})").body,
            "invalid args `key` for command `mixer_set`: command mixer_set missing required key key");
  const auto r = program_.call("mixer_set", R"({"key":"master","value":"loud"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("invalid args `value` for command `mixer_set`"), std::string::npos) << r.body;
  EXPECT_NE(controls().find(R"("master":1.0)"), std::string::npos);
}

}  // namespace

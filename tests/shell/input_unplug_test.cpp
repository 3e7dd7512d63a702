// A microphone unplugged mid-show and plugged in again, end to end: the
// program in browser mode on a private PulseAudio server whose microphone is
// a tone source that the test unloads and loads again under the same name,
// watched through get_status while the show records.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <string_view>

#include "audio/output_pulse_server.h"
#include "common/files.h"
#include "common/program.h"
#include "json/value.h"

namespace {

using namespace std::chrono_literals;
using vade::json::Value;
using vade::test::PulseServer;
using vade::testing::Program;
using vade::testing::TempDir;

// The exact error text get_status reports while the microphone is gone.
constexpr const char* kUnplugged =
    "The audio input was unplugged. Plug it back in and it starts again by itself.";
// Kept without the load-module verb so that the server setup and the replug load the same source
// under the same name.
constexpr const char* kMicModule =
    "module-sine-source source_name=mic rate=48000 frequency=440";

const Value& member_at(const Value& v, std::string_view key) {
  // A shared null Value for absent keys lets lookups chain on missing members without checks.
  static const Value none;
  const Value* m = v.find(key);
  return m != nullptr ? *m : none;
}

double number(const Value& v, std::string_view key) {
  const Value& n = member_at(v, key);
  // -1 for a missing or non-number member, so every "greater than" check below reads as not yet
  // true.
  return n.is_number() ? vade::json::literal_to_double(n.text) : -1.0;
}

// A null error reads as the empty string, which the checks treat as no error.
std::string error_of(const Value& s) { return member_at(s, "error").is_null() ? "" : member_at(s, "error").text; }

class UnpluggedInput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running()) << server_.log();
    ASSERT_NO_FATAL_FAILURE(program_.start());
  }

  // The index of the microphone's module; "" when it is not loaded.
  std::string mic_module() const {
    std::istringstream rows(server_.pactl({"list", "short", "modules"}).value_or(""));
    for (std::string row; std::getline(rows, row);) {
      // Rows of pactl's short listing begin with the module index followed by a tab, and only that
      // index is returned; the first matching row wins.
      if (row.find("source_name=mic") != std::string::npos) return row.substr(0, row.find('\t'));
    }
    return "";
  }

  PulseServer server_{{
      "load-module module-null-sink sink_name=desk rate=48000",
      std::string("load-module ") + kMicModule,
      "set-default-sink desk",
  }};
  TempDir root_;
  // PULSE_SERVER points the program at the private server instead of any desktop one.
  Program program_{root_, {"PULSE_SERVER=" + server_.address()}};
};

TEST_F(UnpluggedInput, TheShowGoesOnAndTheMicrophoneComesBackByItself) {
  const std::string folder = (root_.path() / "shows").string();
  // Broadcast is off, the input is on the mic, and the archive records into a folder under root_
  // with a minimum free space of zero.
  const std::string body =
      R"({"broadcast":false,"settings":{"audio":{"input_enabled":true,"device":"in:mic"},)"
      R"("archive":{"enabled":true,"mode":"vade","folder":")" + folder + R"(","min_free_gb":0}}})";
  ASSERT_EQ(program_.call("start_engine", body).body, "null");
  // The sine source gives a nonzero left level, so level above zero with no error means the input
  // is heard.
  auto hearing = [](const Value& s) { return number(s, "level_l") > 0.0 && error_of(s).empty(); };
  ASSERT_TRUE(hearing(program_.wait_status(hearing, 20s)));

  const std::string module = mic_module();
  ASSERT_FALSE(module.empty());
  // Unloading the module is the unplug.
  ASSERT_TRUE(server_.pactl({"unload-module", module}));
  Value s = program_.wait_status([](const Value& v) { return !error_of(v).empty(); }, 20s);
  EXPECT_EQ(error_of(s), kUnplugged);
  EXPECT_TRUE(member_at(s, "running").boolean);

  // The show records on without the microphone.
  const double bytes = number(member_at(s, "archive"), "current_bytes");
  s = program_.wait_status(
      [&](const Value& v) { return number(member_at(v, "archive"), "current_bytes") > bytes + 16000; },
      20s);
  EXPECT_GT(number(member_at(s, "archive"), "current_bytes"), bytes + 16000);
  EXPECT_TRUE(member_at(s, "running").boolean);
  EXPECT_EQ(error_of(s), kUnplugged);
  EXPECT_EQ(number(s, "level_l"), 0.0);

  std::vector<std::string> load{"load-module"};
  std::istringstream words(kMicModule);
  // pactl takes each module argument as a separate word.
  for (std::string w; words >> w;) load.push_back(w);
  ASSERT_TRUE(server_.pactl(load));
  // No call from the test restarts the input; the program must pick up the returning source and
  // clear the error itself.
  s = program_.wait_status(hearing, 20s);
  EXPECT_TRUE(hearing(s)) << error_of(s);
  EXPECT_TRUE(member_at(s, "running").boolean);

  EXPECT_EQ(program_.call("stop_engine").body, "null");
}

}  // namespace

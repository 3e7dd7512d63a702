// start_engine and stop_engine end to end: the program in browser mode with
// a data folder of its own and no audio server, called over the bridge.
// These start record-only engines without input, so neither a streaming
// server nor a capture device takes part.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "common/files.h"
#include "common/program.h"

namespace {

using vade::testing::Program;
using vade::testing::read_bytes;
using vade::testing::Reply;
using vade::testing::TempDir;
using vade::testing::write_bytes;

// The page's record: no input, 130 kbit/s, two extra outputs, a fallback
// of its own and a speakers choice the stored one overrides.
std::string page_settings(int bitrate) {
  return R"({"server":{"host":"radio.example.com","password":"pw"},)"
         R"("audio":{"input_enabled":false,"bitrate":)" +
         std::to_string(bitrate) +
         R"(,"speakers":"out:page-copy"},)"
         R"("archive":{"fallbacks":["/page/fallback/{year}"]},)"
         R"("extra_outputs":[{"name":"B","server":{"host":"b.example"}},)"
         R"({"name":"C","server":{"host":"c.example"},"bitrate":64,"mono":true}]})";
}

std::string start_body(int bitrate, bool broadcast) {
  return R"({"settings":)" + page_settings(bitrate) + R"(,"broadcast":)" +
         (broadcast ? "true" : "false") + "}";
}

const std::string kNoEngineStatus =
    R"({"running":false,"broadcasting":false,"device_name":"","sample_rate":0,"bitrate":0,)"
    R"("started_at":null,"level_l":0.0,"level_r":0.0,"dropped_blocks":0,"glitches":0,)"
    R"("error":null,"stream":{"state":"","message":"","bytes_sent":0,"vade_since":null,)"
    R"("reconnects":0,"listeners":null,"listeners_peak":null,"listeners_max":null},)"
    R"("archive":{"state":"","current_file":null,"current_bytes":0,"total_bytes":0,)"
    R"("file_count":0,"free_bytes":null,"message":"","moved_to":null},"outputs":[]})";

// A running record-only engine's answer, `started_at` at @T@.
std::string running_status(int bitrate) {
  return R"({"running":true,"broadcasting":false,"device_name":"Decks","sample_rate":48000,)"
         R"("bitrate":)" + std::to_string(bitrate) +
         R"(,"started_at":@T@,"level_l":0.0,"level_r":0.0,"dropped_blocks":0,"glitches":0,)"
         R"("error":null,"stream":{"state":"idle","message":"","bytes_sent":0,"vade_since":null,)"
         R"("reconnects":0,"listeners":null,"listeners_peak":null,"listeners_max":null},)"
         R"("archive":{"state":"off","current_file":null,"current_bytes":0,"total_bytes":0,)"
         R"("file_count":0,"free_bytes":null,"message":"","moved_to":null},"outputs":[]})";
}

class EngineCommands : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(program_.start()); }

  // get_status once the encoder thread has published the archive's state.
  std::string settled_status() {
    std::string body;
    for (int i = 0; i < 200; ++i) {
      body = program_.call("get_status").body;
      if (body.find(R"("archive":{"state":"")") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return body;
  }

  // The answer with its start time at @T@, and that time.
  static std::string with_start_time_hidden(const std::string& body, long long* t) {
    std::smatch m;
    if (!std::regex_search(body, m, std::regex(R"("started_at":(\d+))"))) return body;
    *t = std::stoll(m[1]);
    return std::regex_replace(body, std::regex(R"("started_at":\d+)"), R"("started_at":@T@)");
  }

  TempDir root_;
  Program program_{root_};
};

TEST_F(EngineCommands, RecordOnlyStartsStatusAndStops) {
  // No engine: stop answers null and the status stays the empty one.
  EXPECT_EQ(program_.call("stop_engine").body, "null");
  EXPECT_EQ(program_.call("get_status").body, kNoEngineStatus);

  const auto before = std::time(nullptr);
  const Reply r = program_.call("start_engine", start_body(130, false));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "null");
  long long t = 0;
  EXPECT_EQ(with_start_time_hidden(settled_status(), &t), running_status(130));
  EXPECT_GE(t, before);
  EXPECT_LE(t, std::time(nullptr));

  // Gain and channel mode go to the running engine and answer null.
  EXPECT_EQ(program_.call("set_gain", R"({"db":40})").body, "null");
  EXPECT_EQ(program_.call("set_input_channels", R"({"mode":7})").body, "null");

  // A second start replaces the engine.
  ASSERT_EQ(program_.call("start_engine", start_body(64, false)).body, "null");
  EXPECT_EQ(with_start_time_hidden(settled_status(), &t), running_status(64));

  EXPECT_EQ(program_.call("stop_engine").body, "null");
  EXPECT_EQ(program_.call("get_status").body, kNoEngineStatus);
}

TEST_F(EngineCommands, SavedSettingsKeepThePagesFallbacksAndTheStoredSpeakers) {
  std::filesystem::create_directories(program_.data_dir());
  write_bytes(program_.data_dir() / "settings.json", R"({"audio":{"speakers":"out:stored"}})");
  ASSERT_EQ(program_.call("start_engine", start_body(130, false)).body, "null");
  const std::string saved = read_bytes(program_.data_dir() / "settings.json");
  EXPECT_NE(saved.find(R"("/page/fallback/{year}")"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("Archives"), std::string::npos) << saved;
  EXPECT_NE(saved.find(R"("speakers": "out:stored")"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("page-copy"), std::string::npos) << saved;
  EXPECT_EQ(program_.call("stop_engine").body, "null");
}

// Needs the input capture: without an audio server the device cannot start.
TEST_F(EngineCommands, AnInputThatCannotStartFailsTheStartAndKeepsNoEngine) {
  const std::string body = R"({"settings":{"audio":{"input_enabled":true}},"broadcast":false})";
  const Reply r = program_.call("start_engine", body);
  EXPECT_NE(r.status, 200);
  EXPECT_FALSE(r.body.empty());
  EXPECT_EQ(program_.call("get_status").body, kNoEngineStatus);
  // The settings were saved before the launch.
  EXPECT_TRUE(std::filesystem::exists(program_.data_dir() / "settings.json"));
}

TEST_F(EngineCommands, ArgumentsAreReadAsThePageSendsThem) {
  const struct {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"broadcast":false})",
       "invalid args `settings` for command `start_engine`: command start_engine missing "
       "required key settings"},
      {R"({"settings":{}})",
       "invalid args `broadcast` for command `start_engine`: command start_engine missing "
       "required key broadcast"},
  };
  for (const auto& c : cases) {
    const Reply r = program_.call("start_engine", c.body);
    EXPECT_NE(r.status, 200) << c.body;
    EXPECT_EQ(r.body, c.want) << c.body;
  }
  EXPECT_EQ(program_.call("get_status").body, kNoEngineStatus);
}

}  // namespace

// The shell's own commands end to end: the program in browser mode with a
// data folder of its own and no audio server, called over the bridge.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/program.h"

namespace {

namespace fs = std::filesystem;
using vade::testing::Program;
using vade::testing::read_bytes;
using vade::testing::Reply;
using vade::testing::TempDir;
using vade::testing::write_bytes;

class ShellCommands : public ::testing::Test {
 protected:
  // If start() fails, ASSERT_NO_FATAL_FAILURE stops the test before any call reaches a program
  // that is not running.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(program_.start()); }
  // Where settings.json goes, its folder made.
  fs::path settings_file() const {
    // Creating the folder here lets a test write settings.json before the program has saved
    // anything. It also means fs::exists(settings_file()) tests only the file, never the folder.
    fs::create_directories(program_.data_dir());
    return program_.data_dir() / "settings.json";
  }

  TempDir root_;
  // Declared after root_, so the temporary folder already exists when Program is built from it;
  // member order fixes construction order.
  Program program_{root_};
};

// The exact get_status body with no engine running. It is compared byte for byte, so key order and
// number forms such as 0.0 versus 0 all count.
const std::string kNoEngineStatus =
    R"({"running":false,"broadcasting":false,"device_name":"","sample_rate":0,"bitrate":0,)"
    R"("started_at":null,"level_l":0.0,"level_r":0.0,"dropped_blocks":0,"glitches":0,)"
    R"("error":null,"stream":{"state":"","message":"","bytes_sent":0,"vade_since":null,)"
    R"("reconnects":0,"listeners":null,"listeners_peak":null,"listeners_max":null},)"
    R"("archive":{"state":"","current_file":null,"current_bytes":0,"total_bytes":0,)"
    R"("file_count":0,"free_bytes":null,"message":"","moved_to":null},"outputs":[]})";

// The default record in the compact layout, with the call-in key at @KEY@.
const std::string kDefaultSettings =
    R"({"server":{"server_type":"shoutcast2","host":"","port":8000,"password":"","sid":1,)"
    R"("mount":"/stream","username":"source","station_name":"My Station","genre":"Zembo",)"
    R"("url":"","public":false},"audio":{"device":"","gain_db":0.0,"bitrate":128,"mono":false,)"
    R"("input_enabled":true,"input_channels":0,"auto_talk":false,"speakers":""},)"
    R"("archive":{"enabled":false,"mode":"vade","windows":[],"split_minutes":60,)"
    R"("align_to_clock":true,"folder":"",)"
    R"("filename":"{station}_{show}_{year}-{month}-{day}_{hour}{min}","keep_days":30,)"
    R"("max_total_gb":50.0,"min_free_gb":10.0},"extra_outputs":[],)"
    R"("calls":{"slug":"","key":"@KEY@","dj_name":"","max":5,"dip":true,"ring":true},)"
    R"("video":{"camera":"","quality":"720p","fps":30,"logo_text":"","logo_image":"",)"
    R"("show_logo":true,"show_now_playing":true,"show_clock":true,"show_vade":true,)"
    R"("destinations":[],"web_url":"","web_refresh":0,"adjust":{"fit":"fill","zoom":1.0,)"
    R"("x":0.0,"y":0.0,"crop_l":0.0,"crop_r":0.0,"crop_t":0.0,"crop_b":0.0},)"
    R"("file_sound":true,"file_sound_gain":1.0,"audio_kbps":128,"covers":[],"tv_url":"",)"
    R"("lists":[],"list_name":"","list_loop":true,"list_shuffle":false}})";

std::string call_key_of(const std::string& text) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(R"re("calls":\{"slug":"[^"]*","key":"([^"]*)")re")))
    return "<none>";
  return m[1];
}

TEST_F(ShellCommands, StatusWithoutEngine) {
  const Reply r = program_.call("get_status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kNoEngineStatus);
  // Gain and channel mode without an engine change nothing and answer null.
  EXPECT_EQ(program_.call("set_gain", R"({"db":40})").body, "null");
  EXPECT_EQ(program_.call("set_input_channels", R"({"mode":7})").body, "null");
  // None of the three calls wrote settings.json.
  EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(ShellCommands, FirstSettingsGetANewCallKeyThatIsKept) {
  const Reply first = program_.call("get_settings");
  ASSERT_EQ(first.status, 200);
  const std::string key = call_key_of(first.body);
  // A fresh key is 48 lowercase hex digits. The stream operator prints the key when the pattern
  // does not match.
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{48}"))) << key;
  std::string expected = kDefaultSettings;
  expected.replace(expected.find("@KEY@"), 5, key);
  EXPECT_EQ(first.body, expected);

  // Stored, and never drawn again.
  EXPECT_EQ(call_key_of(program_.call("get_settings").body), key);
  // The key is stored as a quoted JSON string in the saved file.
  EXPECT_NE(read_bytes(settings_file()).find("\"" + key + "\""), std::string::npos);
}

// Stored keys shorter than 24 bytes are replaced with a fresh 48-digit key, while keys of 24 bytes
// or more are kept as stored, whatever the characters. 23 x's are replaced and 24 are kept.
TEST_F(ShellCommands, CallKeyLengthRule) {
  struct Case {
    std::string stored;
    bool replaced;
  };
  // Bytes, not characters: eight three-byte letters make 24 bytes.
  const std::vector<Case> cases = {
      {"abc", true},
      {std::string(23, 'x'), true},
      {std::string(24, 'x'), false},
      {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"
       "\xE2\x82\xAC",
       false},
  };
  for (const auto& c : cases) {
    // Each case overwrites settings.json, relying on get_settings reading the file again on every
    // call.
    write_bytes(settings_file(), R"({"calls":{"key":")" + c.stored + R"("}})");
    const std::string key = call_key_of(program_.call("get_settings").body);
    if (c.replaced) {
      EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{48}"))) << c.stored;
    } else {
      EXPECT_EQ(key, c.stored);
    }
  }
}

TEST_F(ShellCommands, UnreadableSettingsAreKeptBeforeTheNewKeyIsSaved) {
  // An unparseable settings.json is kept aside as settings.json.bad, byte for byte, before the
  // record with the new key takes its place.
  write_bytes(settings_file(), "{broken");
  const std::string key = call_key_of(program_.call("get_settings").body);
  EXPECT_EQ(key.size(), 48u);
  EXPECT_EQ(read_bytes(program_.data_dir() / "settings.json.bad"), "{broken");
  EXPECT_NE(read_bytes(settings_file()).find(key), std::string::npos);
}

TEST_F(ShellCommands, SaveKeepsTheStoredSpeakers) {
  // set_speakers saves at once. The file uses a spaced layout ("speakers": "out:desk"), unlike the
  // compact replies, so the search includes the space.
  EXPECT_EQ(program_.call("set_speakers", R"({"key":"out:desk"})").body, "null");
  EXPECT_NE(read_bytes(settings_file()).find(R"("speakers": "out:desk")"), std::string::npos)
      << read_bytes(settings_file());

  // save_settings takes bitrate and key from the sent record, but the speakers sent here are
  // ignored in favour of the ones stored by set_speakers. The key of 48 a's is kept because it
  // reaches the 24-byte length rule.
  const Reply saved = program_.call(
      "save_settings",
      R"({"settings":{"audio":{"bitrate":192,"speakers":"out:page"},"calls":{"key":")" +
          std::string(48, 'a') + R"("}}})");
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body, "null");
  const std::string back = program_.call("get_settings").body;
  EXPECT_NE(back.find(R"("bitrate":192)"), std::string::npos) << back;
  EXPECT_NE(back.find(R"("speakers":"out:desk")"), std::string::npos) << back;
  EXPECT_EQ(call_key_of(back), std::string(48, 'a'));
}

TEST_F(ShellCommands, SaveAndSpeakerErrorsReachThePage) {
  // A folder where settings.json belongs: the save fails with the system's text.
  fs::create_directories(settings_file() / "x");
  const Reply r = program_.call("set_speakers", R"({"key":"out:desk"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("(os error"), std::string::npos) << r.body;
  EXPECT_EQ(program_.call("save_settings", R"({"settings":{}})").status, 400);
}

TEST_F(ShellCommands, ArgumentErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"set_speakers",
       "invalid args `key` for command `set_speakers`: command set_speakers missing required "
       "key key"},
      {"set_gain",
       "invalid args `db` for command `set_gain`: command set_gain missing required key db"},
  };
  for (const auto& [name, text] : cases) {
    const Reply r = program_.call(name, "{}");
    EXPECT_EQ(r.status, 400) << name;
    EXPECT_EQ(r.body, text);
  }
  // 300 does not fit an 8-bit unsigned value (0 to 255), so the argument itself is refused.
  EXPECT_EQ(program_.call("set_input_channels", R"({"mode":300})").body,
            "invalid args `mode` for command `set_input_channels`: invalid value: integer "
            "`300`, expected u8");
  // None of the refused calls created settings.json.
  EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(ShellCommands, DevicesWithoutAudioServerAndArchiveFolder) {
  // No audio server is reachable: no devices, and the lists still answer.
  EXPECT_EQ(program_.call("list_devices").body, "[]");
  EXPECT_EQ(program_.call("list_speakers").body, "[]");
  // No Documents folder is configured: the template sits under HOME.
  EXPECT_EQ(program_.call("default_archive_folder").body,
            "\"" + (program_.home() / "VORELL Archives" / "{year}" / "{month}").string() + "\"");
}

TEST(ShellArchiveFolder, UnderTheDocumentsFolder) {
  TempDir root;
  Program program(root);
  // Written before start so the program reads it at startup. $HOME is expanded to the program's
  // home, and the expected path follows it.
  write_bytes(root / "config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
  ASSERT_NO_FATAL_FAILURE(program.start());
  EXPECT_EQ(program.call("default_archive_folder").body,
            "\"" + (program.home() / "Papers/VORELL Archives/{year}/{month}").string() + "\"");
  // A template only: nothing is made.
  EXPECT_FALSE(fs::exists(program.home() / "Papers"));
}

}  // namespace

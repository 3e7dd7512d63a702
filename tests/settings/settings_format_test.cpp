// How settings are written: the default texts byte for byte, escaping,
// number forms, and text → record → text stability.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "json/writer.h"
#include "settings/settings.h"
#include "settings_test_util.h"

namespace vade::settings {
namespace {

using testing::read_bytes;
using testing::rich_settings;
using testing::strip_layout;
using testing::TempDir;

// The one-line text write_settings_json gives for Settings{}. It has no spaces, keys in the
// writer's field order, integer fields as plain integers and float fields with a fraction such as
// 0.0. No fallbacks key appears while that list is empty.
constexpr std::string_view kDefaultCompact =
    R"({"server":{"server_type":"shoutcast2","host":"","port":8000,"password":"","sid":1,)"
    R"("mount":"/stream","username":"source","station_name":"My Station","genre":"Zembo",)"
    R"("url":"","public":false},)"
    R"("audio":{"device":"","gain_db":0.0,"bitrate":128,"mono":false,"input_enabled":true,)"
    R"("input_channels":0,"auto_talk":false,"speakers":""},)"
    R"("archive":{"enabled":false,"mode":"vade","windows":[],"split_minutes":60,)"
    R"("align_to_clock":true,"folder":"",)"
    R"("filename":"{station}_{show}_{year}-{month}-{day}_{hour}{min}","keep_days":30,)"
    R"("max_total_gb":50.0,"min_free_gb":10.0},)"
    R"("extra_outputs":[],)"
    R"("calls":{"slug":"","key":"","dj_name":"","max":5,"dip":true,"ring":true},)"
    R"("video":{"camera":"","quality":"720p","fps":30,"logo_text":"","logo_image":"",)"
    R"("show_logo":true,"show_now_playing":true,"show_clock":true,"show_vade":true,)"
    R"("destinations":[],"web_url":"","web_refresh":0,)"
    R"("adjust":{"fit":"fill","zoom":1.0,"x":0.0,"y":0.0,"crop_l":0.0,"crop_r":0.0,)"
    R"("crop_t":0.0,"crop_b":0.0},)"
    R"("file_sound":true,"file_sound_gain":1.0,"audio_kbps":128,"covers":[],"tv_url":"",)"
    R"("lists":[],"list_name":"","list_loop":true,"list_shuffle":false}})";

// The same default as save_settings_file puts it on disk: two spaces per level, a space after each
// colon, empty arrays kept as [], and no newline after the last brace.
constexpr std::string_view kDefaultFile = R"({
  "server": {
    "server_type": "shoutcast2",
    "host": "",
    "port": 8000,
    "password": "",
    "sid": 1,
    "mount": "/stream",
    "username": "source",
    "station_name": "My Station",
    "genre": "Zembo",
    "url": "",
    "public": false
  },
  "audio": {
    "device": "",
    "gain_db": 0.0,
    "bitrate": 128,
    "mono": false,
    "input_enabled": true,
    "input_channels": 0,
    "auto_talk": false,
    "speakers": ""
  },
  "archive": {
    "enabled": false,
    "mode": "vade",
    "windows": [],
    "split_minutes": 60,
    "align_to_clock": true,
    "folder": "",
    "filename": "{station}_{show}_{year}-{month}-{day}_{hour}{min}",
    "keep_days": 30,
    "max_total_gb": 50.0,
    "min_free_gb": 10.0
  },
  "extra_outputs": [],
  "calls": {
    "slug": "",
    "key": "",
    "dj_name": "",
    "max": 5,
    "dip": true,
    "ring": true
  },
  "video": {
    "camera": "",
    "quality": "720p",
    "fps": 30,
    "logo_text": "",
    "logo_image": "",
    "show_logo": true,
    "show_now_playing": true,
    "show_clock": true,
    "show_vade": true,
    "destinations": [],
    "web_url": "",
    "web_refresh": 0,
    "adjust": {
      "fit": "fill",
      "zoom": 1.0,
      "x": 0.0,
      "y": 0.0,
      "crop_l": 0.0,
      "crop_r": 0.0,
      "crop_t": 0.0,
      "crop_b": 0.0
    },
    "file_sound": true,
    "file_sound_gain": 1.0,
    "audio_kbps": 128,
    "covers": [],
    "tv_url": "",
    "lists": [],
    "list_name": "",
    "list_loop": true,
    "list_shuffle": false
  }
})";

// The text the file gets for a record.
std::string saved_text(const Settings& s) {
  // Saves into a fresh folder and returns the raw bytes, so the tests see exactly what a reader of
  // the file would.
  TempDir dir;
  auto err = save_settings_file(dir.path(), s);
  EXPECT_FALSE(err.has_value()) << *err;
  return read_bytes(dir.path() / "settings.json");
}

TEST(SettingsWriting, DefaultAnswerIsExact) {
  EXPECT_EQ(write_settings_json(Settings{}), kDefaultCompact);
}

TEST(SettingsWriting, DefaultFileIsExact) {
  EXPECT_EQ(saved_text(Settings{}), kDefaultFile);
}

// Non-empty arrays put each element on its own line one level deeper, down to the plain numbers of
// days. An empty array inside them, such as items, stays []. TimeWindow{} shows its defaults here:
// Show, days 0 to 4, 06:00 to 09:00.
TEST(SettingsWriting, NestedListsInFileLayout) {
  Settings s;
  s.archive.windows = {TimeWindow{}};
  s.archive.fallbacks = {"/b"};
  s.video.lists = {VideoList{"L", {}}};
  const std::string text = saved_text(s);
  EXPECT_NE(text.find(R"(
    "windows": [
      {
        "name": "Show",
        "days": [
          0,
          1,
          2,
          3,
          4
        ],
        "start": "06:00",
        "end": "09:00"
      }
    ],
    "split_minutes": 60,)"),
            std::string::npos)
      << text;
  // fallbacks follows min_free_gb as the last key of archive, so the brace closing archive comes
  // right after it.
  EXPECT_NE(text.find("\"min_free_gb\": 10.0,\n    \"fallbacks\": [\n      \"/b\"\n    ]\n  },"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"lists\": [\n      {\n        \"name\": \"L\",\n        \"items\": []\n"
                      "      }\n    ],"),
            std::string::npos)
      << text;
}

// fallbacks is left out while empty and written last in archive once it holds paths.
TEST(SettingsWriting, FallbacksKeyOnlyWhenNotEmpty) {
  Settings s;
  EXPECT_EQ(write_settings_json(s).find("fallbacks"), std::string::npos);
  s.archive.fallbacks = {"/a", "/b"};
  EXPECT_NE(write_settings_json(s).find(R"("min_free_gb":10.0,"fallbacks":["/a","/b"]})"),
            std::string::npos);
}

TEST(SettingsWriting, TextEscaping) {
  Settings s;
  s.server.station_name = "q\"b\\t\tu\x1f" "e\nl \xC3\xA9 / \b\f\r\x7f";
  const std::string expected =
      R"("station_name":"q\"b\\t\tu\u001fe\nl )" "\xC3\xA9" R"( / \b\f\r)" "\x7f" R"(")";
  const std::string answer = write_settings_json(s);
  EXPECT_NE(answer.find(expected), std::string::npos) << answer;
  // A line feed in a text keeps the answer on one line.
  EXPECT_EQ(answer.find('\n'), std::string::npos);

  std::string file_expected = expected;
  // The file form adds one space after the key's colon, and the first colon in expected is that
  // one.
  file_expected.insert(file_expected.find(':') + 1, " ");
  EXPECT_NE(saved_text(s).find(file_expected), std::string::npos);
}

// Whole values keep a .0 and negative zero keeps its sign. Very large or small values use a bare
// exponent such as 1e16 or 1e-7. The float 0.1f is written as 0.1, not with the digits of its
// double widening, and infinity and NaN become null. The min_free_gb line has no comma because it
// is archive's last key while fallbacks is empty.
TEST(SettingsWriting, FloatFormsInFile) {
  struct Case {
    std::function<void(Settings&)> set;
    std::string line;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {[](Settings& s) { s.audio.gain_db = 0.0f; }, R"("gain_db": 0.0,)"},
      {[](Settings& s) { s.audio.gain_db = -0.0f; }, R"("gain_db": -0.0,)"},
      {[](Settings& s) { s.audio.gain_db = 50.0f; }, R"("gain_db": 50.0,)"},
      {[](Settings& s) { s.video.adjust.zoom = 0.1f; }, R"("zoom": 0.1,)"},
      {[](Settings& s) { s.video.adjust.x = 1e16f; }, R"("x": 1e16,)"},
      {[](Settings& s) { s.video.adjust.y = 1e-7f; }, R"("y": 1e-7,)"},
      {[](Settings& s) { s.archive.max_total_gb = 1e16; }, R"("max_total_gb": 1e16,)"},
      {[](Settings& s) { s.archive.min_free_gb = 1e-7; }, R"("min_free_gb": 1e-7)"},
      {[](Settings& s) { s.archive.max_total_gb = 0.1; }, R"("max_total_gb": 0.1,)"},
      {[=](Settings& s) { s.video.file_sound_gain = inf; }, R"("file_sound_gain": null,)"},
      {[=](Settings& s) { s.audio.gain_db = std::nanf(""); }, R"("gain_db": null,)"},
  };
  for (const Case& c : cases) {
    Settings s;
    c.set(s);
    const std::string text = saved_text(s);
    EXPECT_NE(text.find(c.line), std::string::npos) << c.line << "\n" << text;
  }
}

// Save, load and save again must give the same bytes, so nothing in the rich record drifts through
// a text round trip; the sign bit of gain_db must also survive the load.
TEST(SettingsWriting, RichRecordRoundTripsByteForByte) {
  const Settings rich = rich_settings();
  TempDir dir;
  ASSERT_FALSE(save_settings_file(dir.path(), rich));
  const std::string first = read_bytes(dir.path() / "settings.json");

  LoadedSettings loaded = load_settings_checked(dir.path());
  ASSERT_FALSE(loaded.unreadable) << first;
  EXPECT_EQ(loaded.settings, rich);
  EXPECT_TRUE(std::signbit(loaded.settings.audio.gain_db));

  ASSERT_FALSE(save_settings_file(dir.path(), loaded.settings));
  EXPECT_EQ(read_bytes(dir.path() / "settings.json"), first);

  // The answer is the file without its layout.
  EXPECT_EQ(write_settings_json(rich), strip_layout(first));
  // The file uses line feeds only and ends at the closing brace without a newline.
  EXPECT_EQ(first.find('\r'), std::string::npos);
  EXPECT_NE(first.back(), '\n');
}

// The single-key object form an argument may use for an enum is read like the word and written
// back as the plain word.
TEST(SettingsWriting, EnumObjectFormIsWrittenAsWord) {
  json::Value args = json::parse(
      R"({"settings":{"server":{"server_type":{"icecast":null}},"archive":{"mode":{"always":null}}}})");
  const std::string answer = write_settings_json(settings_from_value(args, "save_settings"));
  EXPECT_NE(answer.find(R"("server_type":"icecast")"), std::string::npos);
  EXPECT_NE(answer.find(R"("mode":"always")"), std::string::npos);
}

}  // namespace
}  // namespace vade::settings

// Reading a settings record: one table run through both readers, the
// file (an error gives the whole default) and the command argument (an
// error gives the command's failure text).
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "json/args.h"
#include "json/record.h"
#include "json/value.h"
#include "settings/settings.h"
#include "settings_test_util.h"

namespace vade::settings {
namespace {

using testing::TempDir;
using testing::write_bytes;

// One row of the reading table; the same text is read as a command argument and as the file.
struct Case {
  const char* json;
  // The change from the default record the text must read as; unset when
  // the read must fail.
  std::function<void(Settings&)> expect;
  // The reason of the failure.
  const char* reason = nullptr;
};

// Expects the unchanged default. It is a callable that does nothing, which run tells apart from
// nullptr, the mark of a read that must fail.
const std::function<void(Settings&)> kDefault = [](Settings&) {};

void run(const Case& c) {
  SCOPED_TRACE(c.json);
  // The expected record is the default with the row's change applied; it stays empty when the read
  // must fail.
  std::optional<Settings> expected;
  if (c.expect) {
    expected.emplace();
    c.expect(*expected);
  }

  // As a command argument.
  const json::Value args = json::parse(std::string(R"({"settings":)") + c.json + "}");
  if (expected) {
    // An unexpected throw becomes a recorded failure, so the file half of the row still runs.
    try {
      EXPECT_EQ(settings_from_value(args, "save_settings"), *expected);
    } catch (const json::ArgumentError& e) {
      ADD_FAILURE() << e.what();
    }
  } else {
    try {
      // The returned record is discarded; only whether the call throws matters.
      settings_from_value(args, "save_settings");
      ADD_FAILURE() << "read without error";
    } catch (const json::ArgumentError& e) {
      // The argument reader prefixes every reason with the argument and command names.
      EXPECT_EQ(std::string(e.what()),
                std::string("invalid args `settings` for command `save_settings`: ") + c.reason);
    }
  }

  // As the file.
  TempDir dir;
  write_bytes(dir.path() / "settings.json", c.json);
  const LoadedSettings loaded = load_settings_checked(dir.path());
  // The file reader must accept exactly the texts the argument reader accepts and give the same
  // record. On failure it gives the whole default and sets unreadable instead of giving a reason.
  EXPECT_EQ(loaded.settings, expected.value_or(Settings{}));
  EXPECT_EQ(loaded.unreadable, !expected.has_value());
}

// A record reads from an object by name or from an array by position, and missing positions and
// fields keep their defaults, so [] equals {}. The array form has six positions, so seven elements
// fail. Keys are case-sensitive, and unknown keys are skipped however deeply their values nest.
// Null, a string or a boolean at the top is refused.
TEST(SettingsReading, RecordForms) {
  const Case cases[] = {
      {"{}", kDefault},
      {"[]", kDefault},
      {" {} \n", kDefault},
      {R"([{"host":"a"}])", [](Settings& s) { s.server.host = "a"; }},
      {R"([{"host":"h"},{"bitrate":64},{"enabled":true},[{}],{"max":8},{"fps":25}])",
       [](Settings& s) {
         // Position by position: server, audio, archive, extra_outputs (one default output from
         // [{}]), calls, video.
         s.server.host = "h";
         s.audio.bitrate = 64;
         s.archive.enabled = true;
         s.extra_outputs = {ExtraOutput{}};
         s.calls.max = 8;
         s.video.fps = 25;
       }},
      {R"([{},{},{},[],{},{},{}])", nullptr,
       "invalid length 7, expected fewer elements in array"},
      {R"({"Server":{"host":"x"}})", kDefault},
      {R"({"zz":[{"a":[1,{"b":null,"c":[[[{}]]]}]},-1.5e3,"x"],"calls":{"max":8}})",
       [](Settings& s) { s.calls.max = 8; }},
      {"null", nullptr, "invalid type: null, expected struct Settings"},
      {R"("settings")", nullptr, R"(invalid type: string "settings", expected struct Settings)"},
      {"true", nullptr, "invalid type: boolean `true`, expected struct Settings"},
  };
  for (const Case& c : cases) run(c);
}

// Enums read from a case-sensitive word or from an object with exactly one key whose value is
// null; any other object, value or number is refused. Integer fields check their range (port 65535
// reads, 65536 and -1 fail) and refuse any number written as a float, even 8000.0 or 8e3. Float
// fields take integers and exponents, so 3 reads as 3.0f and -1.25e1 as -12.5f. Strings are never
// read as numbers.
TEST(SettingsReading, ServerAudioAndOutputs) {
  const Case cases[] = {
      {R"({"server":{"host":"a"}})", [](Settings& s) { s.server.host = "a"; }},
      {R"({"server":null})", nullptr, "invalid type: null, expected struct ServerSettings"},
      {R"({"server":{"host":null}})", nullptr, "invalid type: null, expected a string"},
      {R"({"server":{"public":1}})", nullptr, "invalid type: integer `1`, expected a boolean"},
      {R"({"server":{"server_type":"icecast"}})",
       [](Settings& s) { s.server.server_type = ServerType::icecast; }},
      {R"({"server":{"server_type":{"icecast":null}}})",
       [](Settings& s) { s.server.server_type = ServerType::icecast; }},
      {R"({"server":{"server_type":"shoutcast1"}})",
       [](Settings& s) { s.server.server_type = ServerType::shoutcast1; }},
      {R"({"server":{"server_type":"Icecast"}})", nullptr,
       "unknown variant `Icecast`, expected one of `shoutcast1`, `shoutcast2`, `icecast`"},
      {R"({"server":{"server_type":{"Icecast":null}}})", nullptr,
       "unknown variant `Icecast`, expected one of `shoutcast1`, `shoutcast2`, `icecast`"},
      {R"({"server":{"server_type":{"icecast":1}}})", nullptr,
       "invalid type: integer `1`, expected unit variant"},
      {R"({"server":{"server_type":{}}})", nullptr,
       "invalid value: map, expected map with a single key"},
      {R"({"server":{"server_type":{"icecast":null,"shoutcast1":null}}})", nullptr,
       "invalid value: map, expected map with a single key"},
      {R"({"server":{"server_type":2}})", nullptr,
       "invalid type: integer `2`, expected enum ServerType"},
      {R"({"server":{"port":65535}})", [](Settings& s) { s.server.port = 65535; }},
      {R"({"server":{"port":65536}})", nullptr, "invalid value: integer `65536`, expected u16"},
      {R"({"server":{"port":-1}})", nullptr, "invalid value: integer `-1`, expected u16"},
      {R"({"server":{"port":8000.5}})", nullptr,
       "invalid type: floating point `8000.5`, expected u16"},
      {R"({"server":{"port":8000.0}})", nullptr,
       "invalid type: floating point `8000.0`, expected u16"},
      {R"({"server":{"port":8e3}})", nullptr, "invalid type: floating point `8e3`, expected u16"},
      {R"({"server":{"sid":4294967295}})", [](Settings& s) { s.server.sid = 4294967295u; }},
      {R"({"server":{"sid":4294967296}})", nullptr,
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"server":["icecast","h",9000]})",
       [](Settings& s) {
         // The server's array form starts server_type, host, port and holds at most eleven
         // elements, so twelve fail.
         s.server.server_type = ServerType::icecast;
         s.server.host = "h";
         s.server.port = 9000;
       }},
      {R"({"server":["icecast","h",1,"p",1,"/m","u","n","g","w",true,"extra"]})", nullptr,
       "invalid length 12, expected fewer elements in array"},
      {R"({"audio":{"bitrate":128.0}})", nullptr,
       "invalid type: floating point `128.0`, expected u16"},
      {R"({"audio":{"gain_db":3}})", [](Settings& s) { s.audio.gain_db = 3.0f; }},
      {R"({"audio":{"gain_db":-1.25e1}})", [](Settings& s) { s.audio.gain_db = -12.5f; }},
      {R"({"audio":{"gain_db":0.1}})", [](Settings& s) { s.audio.gain_db = 0.1f; }},
      {R"({"audio":{"input_channels":255}})", [](Settings& s) { s.audio.input_channels = 255; }},
      {R"({"audio":{"input_channels":256}})", nullptr,
       "invalid value: integer `256`, expected u8"},
      {R"({"audio":{"gain_db":"3"}})", nullptr, R"(invalid type: string "3", expected f32)"},
      {R"({"extra_outputs":[]})", kDefault},
      {R"({"extra_outputs":[{}]})", [](Settings& s) { s.extra_outputs = {ExtraOutput{}}; }},
      {R"({"extra_outputs":null})", nullptr, "invalid type: null, expected a sequence"},
      {R"({"extra_outputs":{}})", nullptr, "invalid type: map, expected a sequence"},
      {R"({"extra_outputs":[5]})", nullptr,
       "invalid type: integer `5`, expected struct ExtraOutput"},
      {R"({"extra_outputs":[[false,"B",["icecast","h2"],320,true]]})",
       [](Settings& s) {
         // The output's array form takes five positions, the third being its own server in array
         // form; six positions fail.
         ExtraOutput o{false, "B", {}, 320, true};
         o.server.server_type = ServerType::icecast;
         o.server.host = "h2";
         s.extra_outputs = {o};
       }},
      {R"({"extra_outputs":[{"server":{"station_name":"Own"}},{"name":"C","server":[]}]})",
       [](Settings& s) {
         // Each output's server is read on its own from the default, so a station name set in one
         // output does not reach the other, and [] gives a default server.
         ExtraOutput a;
         a.server.station_name = "Own";
         ExtraOutput b;
         b.name = "C";
         s.extra_outputs = {a, b};
       }},
      {R"({"extra_outputs":[[true,"n",{},1,false,0]]})", nullptr,
       "invalid length 6, expected fewer elements in array"},
  };
  for (const Case& c : cases) run(c);
}

// Window days are u8 with no further range check, so 9 reads and 256 fails. A window holds four
// positions. The size fields are doubles with no sign check, so -3 reads. The calls array form
// starts with slug, and max is u8, so 256 fails.
TEST(SettingsReading, ArchiveAndCalls) {
  const Case cases[] = {
      {R"({"archive":{}})", kDefault},
      {R"({"archive":[]})", kDefault},
      {R"({"archive":{"enabled":true}})", [](Settings& s) { s.archive.enabled = true; }},
      {R"({"archive":{"Enabled":true}})", kDefault},
      {R"({"archive":[true,"always"]})",
       [](Settings& s) {
         s.archive.enabled = true;
         s.archive.mode = ArchiveMode::always;
       }},
      {R"({"archive":{"mode":{"always":null}}})",
       [](Settings& s) { s.archive.mode = ArchiveMode::always; }},
      {R"({"archive":{"mode":"schedule"}})",
       [](Settings& s) { s.archive.mode = ArchiveMode::schedule; }},
      {R"({"archive":{"mode":"Vade"}})", nullptr,
       "unknown variant `Vade`, expected one of `vade`, `schedule`, `always`"},
      {R"({"archive":{"mode":{"vade":null,"always":null}}})", nullptr,
       "invalid value: map, expected map with a single key"},
      {R"({"archive":{"windows":[{}]}})", [](Settings& s) { s.archive.windows = {TimeWindow{}}; }},
      {R"({"archive":{"windows":[["Late",[5,6],"22:00","02:00"]]}})",
       [](Settings& s) { s.archive.windows = {TimeWindow{"Late", {5, 6}, "22:00", "02:00"}}; }},
      {R"({"archive":{"windows":[{"days":[9]}]}})",
       [](Settings& s) { s.archive.windows = {TimeWindow{"Show", {9}, "06:00", "09:00"}}; }},
      {R"({"archive":{"windows":[{"days":[256]}]}})", nullptr,
       "invalid value: integer `256`, expected u8"},
      {R"({"archive":{"windows":[{"days":null}]}})", nullptr,
       "invalid type: null, expected a sequence"},
      {R"({"archive":{"windows":[["a",[],"b","c","d"]]}})", nullptr,
       "invalid length 5, expected fewer elements in array"},
      {R"({"archive":{"split_minutes":60.0}})", nullptr,
       "invalid type: floating point `60.0`, expected u32"},
      {R"({"archive":{"split_minutes":-1}})", nullptr, "invalid value: integer `-1`, expected u32"},
      {R"({"archive":{"max_total_gb":51}})", [](Settings& s) { s.archive.max_total_gb = 51.0; }},
      {R"({"archive":{"max_total_gb":-3,"min_free_gb":2.5}})",
       [](Settings& s) {
         s.archive.max_total_gb = -3.0;
         s.archive.min_free_gb = 2.5;
       }},
      {R"({"archive":{"fallbacks":["/a","/b"]}})",
       [](Settings& s) { s.archive.fallbacks = {"/a", "/b"}; }},
      {R"({"archive":{"fallbacks":[1]}})", nullptr,
       "invalid type: integer `1`, expected a string"},
      {R"({"calls":{}})", kDefault},
      {R"({"calls":["my-slug"]})", [](Settings& s) { s.calls.slug = "my-slug"; }},
      {R"({"calls":{"max":0,"key":"XYZ"}})",
       [](Settings& s) {
         s.calls.max = 0;
         s.calls.key = "XYZ";
       }},
      {R"({"calls":{"max":256}})", nullptr, "invalid value: integer `256`, expected u8"},
      {R"({"calls":{"dip":null}})", nullptr, "invalid type: null, expected a boolean"},
      {R"({"calls":"x"})", nullptr, R"(invalid type: string "x", expected struct CallSettings)"},
  };
  for (const Case& c : cases) run(c);
}

// The video array form starts with camera. quality and fit are free strings rather than enums, so
// 4k and odd read, while fps takes integers only. Unknown keys inside a destination are skipped,
// and a cover holds at most five positions.
TEST(SettingsReading, Video) {
  const Case cases[] = {
      {R"({"video":{}})", kDefault},
      {R"({"video":[]})", kDefault},
      {R"({"video":["cam"]})", [](Settings& s) { s.video.camera = "cam"; }},
      {R"({"video":{"adjust":{"zoom":2}}})", [](Settings& s) { s.video.adjust.zoom = 2.0f; }},
      {R"({"video":{"adjust":["fit"]}})", [](Settings& s) { s.video.adjust.fit = "fit"; }},
      {R"({"video":{"destinations":[{"key":"k"}]}})",
       [](Settings& s) { s.video.destinations = {VideoDest{false, "", "", "", "k"}}; }},
      {R"({"video":{"covers":[{}],"lists":[{"name":"L"}]}})",
       [](Settings& s) {
         s.video.covers = {VideoCover{}};
         s.video.lists = {VideoList{"L", {}}};
       }},
      {R"({"video":{"lists":[["L",["/a.mp4","https://x/#vorell=5;A"]]]}})",
       [](Settings& s) { s.video.lists = {VideoList{"L", {"/a.mp4", "https://x/#vorell=5;A"}}}; }},
      {R"({"video":{"quality":"4k","zoom":0,"adjust":{"fit":"odd","zoom":0}}})",
       [](Settings& s) {
         // Only adjust.zoom changes; the zoom of 0 at the video level is an unknown key and is
         // skipped.
         s.video.quality = "4k";
         s.video.adjust.fit = "odd";
         s.video.adjust.zoom = 0.0f;
       }},
      {R"({"video":{"fps":29.97}})", nullptr,
       "invalid type: floating point `29.97`, expected u32"},
      {R"({"video":{"fps":30.0}})", nullptr, "invalid type: floating point `30.0`, expected u32"},
      {R"({"video":{"fps":-1}})", nullptr, "invalid value: integer `-1`, expected u32"},
      {R"({"video":{"fps":4294967296}})", nullptr,
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"video":{"file_sound_gain":"1"}})", nullptr,
       R"(invalid type: string "1", expected f32)"},
      {R"({"video":{"destinations":null}})", nullptr, "invalid type: null, expected a sequence"},
      {R"({"video":{"destinations":[{"enabled":true,"extra":{"x":[1]}}]}})",
       [](Settings& s) { s.video.destinations = {VideoDest{true, "", "", "", ""}}; }},
      {R"({"video":{"adjust":null}})", nullptr, "invalid type: null, expected struct VideoAdjust"},
      {R"({"video":{"covers":[1]}})", nullptr,
       "invalid type: integer `1`, expected struct VideoCover"},
      {R"({"video":{"covers":[[0.5,0.5,0.1,0.1,"black",1]]}})", nullptr,
       "invalid length 6, expected fewer elements in array"},
      {R"({"video":null})", nullptr, "invalid type: null, expected struct VideoSettings"},
      // A 32-bit float beyond the float range is refused, not stored as
      // infinity the writer has no form for.
      {R"({"video":{"file_sound_gain":3.5e38}})", nullptr,
       "invalid value: floating point `3.5e38`, expected f32"},
      {R"({"audio":{"gain_db":-1e39}})", nullptr,
       "invalid value: floating point `-1e39`, expected f32"},
      {R"({"video":{"adjust":{"x":3.4e38}}})", [](Settings& s) { s.video.adjust.x = 3.4e38f; }},
  };
  for (const Case& c : cases) run(c);
}

// The argument reader lets the later of two equal keys win. The file reader refuses any repeated
// field name, so such a file loads as the default and is flagged.
TEST(SettingsReading, RepeatedKeys) {
  struct Dup {
    const char* json;
    std::function<void(Settings&)> argument;  // the later value wins
    const char* key;  // named in the file's reason; null: any reason
  };
  const Dup cases[] = {
      {R"({"calls":{"max":8},"calls":{"max":9}})", [](Settings& s) { s.calls.max = 9; }, "calls"},
      // The file fails on the first value already; an argument never reads it.
      {R"({"calls":1,"calls":{"max":9}})", [](Settings& s) { s.calls.max = 9; }, nullptr},
      {R"({"video":{"camera":"a","camera":"b"}})", [](Settings& s) { s.video.camera = "b"; },
       "camera"},
      {R"({"extra_outputs":[{"server":{"host":"a","host":"b"}}]})",
       [](Settings& s) {
         s.extra_outputs = {ExtraOutput{}};
         s.extra_outputs[0].server.host = "b";
       },
       "host"},
  };
  for (const Dup& c : cases) {
    SCOPED_TRACE(c.json);
    Settings expected;
    c.argument(expected);
    const json::Value args = json::parse(std::string(R"({"settings":)") + c.json + "}");
    // start_engine reads settings by the same rules as save_settings; its name shows only in error
    // texts.
    EXPECT_EQ(settings_from_value(args, "start_engine"), expected);

    TempDir dir;
    write_bytes(dir.path() / "settings.json", c.json);
    const LoadedSettings loaded = load_settings_checked(dir.path());
    EXPECT_EQ(loaded.settings, Settings{});
    EXPECT_TRUE(loaded.unreadable);
    try {
      // from_file_text is the file reader itself, called here to see the reason that
      // load_settings_checked turns into the unreadable flag.
      json::from_file_text<Settings>(c.json);
      ADD_FAILURE() << "repeated key accepted in a file";
    } catch (const json::ReadError& e) {
      // Rows with a null key fail before the repeat is reached, so any reason is accepted for
      // them.
      if (c.key) {
        EXPECT_EQ(std::string(e.what()), std::string("duplicate field `") + c.key + "`");
      }
    }
  }
  // A repeated key that names no field is skipped like any unknown key.
  const char* unknown = R"({"note":1,"note":2,"calls":{"max":7}})";
  // note names no field, so its repeat is skipped while calls still reads.
  Settings expected;
  expected.calls.max = 7;
  EXPECT_EQ(json::from_file_text<Settings>(unknown), expected);
}

// The argument's key is looked up case-sensitively, so {"Settings":{}} counts as missing, like {}.
// The missing-key text and the prefix both name the command that was passed.
TEST(SettingsReading, ArgumentErrorTexts) {
  const json::Value null_settings = json::parse(R"({"settings":null})");
  try {
    settings_from_value(null_settings, "save_settings");
    ADD_FAILURE();
  } catch (const json::ArgumentError& e) {
    EXPECT_STREQ(e.what(),
                 "invalid args `settings` for command `save_settings`: invalid type: null, "
                 "expected struct Settings");
  }
  for (const char* text : {"{}", R"({"Settings":{}})"}) {
    try {
      settings_from_value(json::parse(text), "save_settings");
      ADD_FAILURE() << text;
    } catch (const json::ArgumentError& e) {
      EXPECT_STREQ(e.what(),
                   "invalid args `settings` for command `save_settings`: command save_settings "
                   "missing required key settings");
    }
  }
  try {
    // A different command name changes only the prefix; the reason for 128.0 is the same as in the
    // table.
    settings_from_value(json::parse(R"({"settings":{"audio":{"bitrate":128.0}}})"),
                        "start_engine");
    ADD_FAILURE();
  } catch (const json::ArgumentError& e) {
    EXPECT_STREQ(e.what(),
                 "invalid args `settings` for command `start_engine`: invalid type: floating "
                 "point `128.0`, expected u16");
  }
}

}  // namespace
}  // namespace vade::settings

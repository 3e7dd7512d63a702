// eq.json, processor.json, eq_presets.json and jingles.json: reading rules,
// exact written bytes and round trips.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "audio/audio_files.h"
#include "common/files.h"
#include "json/value.h"

namespace vade::audio {
namespace {

using vade::testing::read_bytes;
using vade::testing::TempDir;
using vade::testing::write_bytes;

// Ten gains 1 to 10, the count the reader requires and the values counting_eq builds.
const std::string kTen = "[1,2,3,4,5,6,7,8,9,10]";

// Each call overwrites eq.json, so one folder serves every case in a loop.
std::optional<EqSaved> eq_from(const TempDir& dir, const std::string& text) {
  write_bytes(dir / "eq.json", text);
  return read_eq_saved(dir.path());
}

std::optional<CompSaved> comp_from(const TempDir& dir, const std::string& text) {
  write_bytes(dir / "processor.json", text);
  return read_comp_saved(dir.path());
}

// Gains 1.0 to 10.0, matching kTen, so either spelling compares equal to it.
EqSaved counting_eq(bool on) {
  EqSaved s;
  for (std::size_t i = 0; i < s.gains.db.size(); ++i) s.gains.db[i] = static_cast<float>(i + 1);
  s.on = on;
  return s;
}

// Accepts both key orders, the two-element array form, whitespace around the value, unknown
// members, and 3e0 or 10.000 as whole numbers.
TEST(EqFile, ReadsAWholeRecordInEitherForm) {
  TempDir dir;
  const EqSaved want = counting_eq(true);
  for (const std::string& text : std::vector<std::string>{
           R"({"gains":)" + kTen + R"(,"on":true})",
           R"({"on":true,"gains":)" + kTen + "}",
           "[" + kTen + ",true]",
           " \t\r\n{\"x\":[null,{}],\"gains\":" + kTen + ",\"on\":true}\n ",
           R"({"gains":[1.0,2,3e0,4,5,6,7,8,9,10.000],"on":true})",
       }) {
    SCOPED_TRACE(text);
    std::optional<EqSaved> got = eq_from(dir, text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want);
  }
}

// 20 and -30 come back as stored; the reader does not clamp them.
TEST(EqFile, GainsOutsideTheSliderAreKeptAsStored) {
  TempDir dir;
  auto got = eq_from(dir, R"({"gains":[20,-30,0,0,0,0,0,0,0,0.1],"on":false})");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->gains.db[0], 20.0f);
  EXPECT_EQ(got->gains.db[1], -30.0f);
  EXPECT_EQ(got->gains.db[9], 0.1f);
}

// Every case gives nothing, never a partial record: wrong counts, a missing or repeated member,
// wrong types, a value beyond float range, trailing text and a leading byte-order mark.
TEST(EqFile, AnyFaultGivesNothing) {
  TempDir dir;
  EXPECT_FALSE(read_eq_saved(dir.path()).has_value()) << "missing file";
  for (const std::string& text : std::vector<std::string>{
           std::string(""),
           std::string("   "),
           R"({"gains":[1,2,3,4,5,6,7,8,9],"on":true})",          // nine gains
           R"({"gains":[1,2,3,4,5,6,7,8,9,10,11],"on":true})",    // eleven gains
           R"({"gains":)" + kTen + "}",                            // no switch
           R"({"on":true})",                                       // no gains
           "[" + kTen + "]",                                       // array without switch
           "[" + kTen + ",true,1]",                                // array too long
           R"({"gains":)" + kTen + R"(,"on":true,"on":false})",   // repeated key
           R"({"gains":)" + kTen + R"(,"on":1})",                 // wrong type
           R"({"gains":[1,2,3,4,5,6,7,8,9,"10"],"on":true})",
           R"({"gains":[1,2,3,4,5,6,7,8,9,null],"on":true})",
           R"({"gains":[1,2,3,4,5,6,7,8,9,1e39],"on":true})",     // beyond float range
           R"({"gains":)" + kTen + R"(,"on":true} x)",            // trailing text
           R"({"gains":)" + kTen + R"(,"on":true}{})",
           R"("eq")",
           "\xEF\xBB\xBF{\"gains\":" + kTen + ",\"on\":true}",     // byte-order mark
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(eq_from(dir, text).has_value());
  }
  // A fresh folder, since `dir` already holds eq.json as a file; a directory under that name must
  // also read as nothing.
  TempDir folder_named_eq;
  std::filesystem::create_directory(folder_named_eq / "eq.json");
  EXPECT_FALSE(read_eq_saved(folder_named_eq.path()).has_value()) << "a folder, not a file";
}

// Defaults are on false, amount 0.5, punch 0.5 and output_db 0.0. The array form is [on,
// settings], a settings array fills its values by position, and unknown keys such as "extra" and
// "mode" are ignored.
TEST(ProcessorFile, MissingMembersTakeTheirDefaults) {
  TempDir dir;
  struct Case {
    std::string text;
    CompSaved want;
  };
  const std::vector<Case> cases = {
      {"{}", {false, {0.5f, 0.5f, 0.0f}}},
      {"[]", {false, {0.5f, 0.5f, 0.0f}}},
      {R"({"on":true})", {true, {0.5f, 0.5f, 0.0f}}},
      {R"({"settings":{}})", {false, {0.5f, 0.5f, 0.0f}}},
      {R"({"settings":[0.7]})", {false, {0.7f, 0.5f, 0.0f}}},
      {R"([true,[0.1,0.2,-3]])", {true, {0.1f, 0.2f, -3.0f}}},
      {R"({"settings":{"punch":2,"extra":"x"},"mode":1,"on":true})", {true, {0.5f, 2.0f, 0.0f}}},
      {R"({"on":false,"settings":{"amount":0.25,"punch":0.75,"output_db":6}})",
       {false, {0.25f, 0.75f, 6.0f}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<CompSaved> got = comp_from(dir, c.text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

// Refused: repeated keys, four settings, strings or null where a bool or number belongs, settings
// that is a bool, trailing text and a top-level null.
TEST(ProcessorFile, AnyFaultGivesNothing) {
  TempDir dir;
  EXPECT_FALSE(read_comp_saved(dir.path()).has_value()) << "missing file";
  for (const std::string& text : std::vector<std::string>{
           "",
           R"({"on":true,"on":true})",
           R"({"settings":{"amount":0.1,"amount":0.2}})",
           R"({"settings":[0.1,0.2,0.3,0.4]})",
           R"([true,{},1])",
           R"({"on":"true"})",
           R"({"on":null})",
           R"({"settings":{"amount":"0.5"}})",
           R"({"settings":true})",
           R"({"on":true} true)",
           "null",
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(comp_from(dir, text).has_value());
  }
}

// Whole numbers get ".0", 1e-7 is written in that short form, NaN becomes null and -0.0 keeps its
// sign.
TEST(EqFile, WritesTheExactCompactForm) {
  TempDir dir;
  EqSaved s;
  s.gains.db = {0.0f, 3.0f, -6.0f, 20.0f, 0.1f, -12.5f, 1e-7f, 0.0f,
                std::numeric_limits<float>::quiet_NaN(), -0.0f};
  s.on = true;
  const std::string want =
      R"({"gains":[0.0,3.0,-6.0,20.0,0.1,-12.5,1e-7,0.0,null,-0.0],"on":true})";
  EXPECT_EQ(eq_saved_text(s), want);
  // Saving answers an optional error, so an empty result means it succeeded.
  ASSERT_FALSE(save_eq_saved(dir.path(), s).has_value());
  EXPECT_EQ(read_bytes(dir / "eq.json"), want);
  // A gain that is not a number cannot come back: the whole file is ignored.
  EXPECT_FALSE(read_eq_saved(dir.path()).has_value());
}

TEST(ProcessorFile, WritesTheExactCompactForm) {
  TempDir dir;
  // The member order is on then settings, with amount, punch and output_db inside.
  EXPECT_EQ(comp_saved_text(CompSaved{}),
            R"({"on":false,"settings":{"amount":0.5,"punch":0.5,"output_db":0.0}})");
  ASSERT_FALSE(save_comp_saved(dir.path(), CompSaved{true, {0.7f, 1.0f, -6.0f}}).has_value());
  EXPECT_EQ(read_bytes(dir / "processor.json"),
            R"({"on":true,"settings":{"amount":0.7,"punch":1.0,"output_db":-6.0}})");
}

TEST(AudioFiles, SaveLoadSaveGivesTheSameBytes) {
  TempDir dir;
  EqSaved eq;
  // Values whose shortest text is not obvious (1/3, 123456.79f, 1e10f) check that save, load and
  // save again give the same bytes.
  eq.gains.db = {0.1f, 0.2f, 1.0f / 3.0f, -11.9f, 12.0f, 3e-6f, 123456.79f, -0.5f, 7.25f, 1e10f};
  eq.on = true;
  ASSERT_FALSE(save_eq_saved(dir.path(), eq).has_value());
  const std::string eq_first = read_bytes(dir / "eq.json");
  auto eq_back = read_eq_saved(dir.path());
  ASSERT_TRUE(eq_back.has_value());
  EXPECT_EQ(*eq_back, eq);
  ASSERT_FALSE(save_eq_saved(dir.path(), *eq_back).has_value());
  EXPECT_EQ(read_bytes(dir / "eq.json"), eq_first);

  const CompSaved comp{true, {0.1f, 1.0f / 3.0f, -5.9f}};
  ASSERT_FALSE(save_comp_saved(dir.path(), comp).has_value());
  const std::string comp_first = read_bytes(dir / "processor.json");
  auto comp_back = read_comp_saved(dir.path());
  ASSERT_TRUE(comp_back.has_value());
  EXPECT_EQ(*comp_back, comp);
  ASSERT_FALSE(save_comp_saved(dir.path(), *comp_back).has_value());
  EXPECT_EQ(read_bytes(dir / "processor.json"), comp_first);

  EqPresets presets;
  presets["Warm"] = eq.gains;
  // A name with non-ASCII bytes must also survive the round trip.
  presets["\xE2\x98\x85 Mine"] = counting_eq(false).gains;
  ASSERT_FALSE(save_eq_presets(dir.path(), presets).has_value());
  const std::string presets_first = read_bytes(dir / "eq_presets.json");
  // Presets load as a raw JSON value and go through the same conversion as a command argument.
  EqPresets presets_back = eq_presets_from_argument(load_eq_presets(dir.path()));
  EXPECT_EQ(presets_back, presets);
  ASSERT_FALSE(save_eq_presets(dir.path(), presets_back).has_value());
  EXPECT_EQ(read_bytes(dir / "eq_presets.json"), presets_first);
}

// The one-gain eq.json cannot be read, so it is kept as eq.json.bad. processor.json "{}" is valid
// (all defaults), so it gets no copy. The listing shows that no other file is left behind.
TEST(AudioFiles, ABrokenFileIsKeptAsideWhenReplaced) {
  TempDir dir;
  write_bytes(dir / "eq.json", "{\"gains\":[1]}");
  write_bytes(dir / "processor.json", "{}");
  ASSERT_FALSE(save_eq_saved(dir.path(), counting_eq(true)).has_value());
  ASSERT_FALSE(save_comp_saved(dir.path(), CompSaved{}).has_value());
  EXPECT_EQ(read_bytes(dir / "eq.json.bad"), "{\"gains\":[1]}");
  EXPECT_FALSE(std::filesystem::exists(dir / "processor.json.bad"));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"eq.json", "eq.json.bad", "processor.json"}));
}

// Saving creates the missing data folder.
TEST(AudioFiles, AMissingDataFolderIsCreated) {
  TempDir dir;
  const auto folder = dir / "data";
  ASSERT_FALSE(save_eq_saved(folder, counting_eq(false)).has_value());
  EXPECT_TRUE(read_eq_saved(folder).has_value());
}

// Names are sorted by byte: "Z" (0x5A) before "Za", and both before the names starting with 0xE2.
// Integer gains are written with ".0".
TEST(EqPresetsFile, WritesNamesInByteOrder) {
  TempDir dir;
  const json::Value arg = json::parse(
      "{\"\xE2\x98\x85 B\":[0,0,0,0,0,0,0,0,0,1],"
      "\"\xE2\x98\x85 A\":[0,0,0,0,0,0,0,0,0,2],"
      "\"Z\":[3,0,0,0,0,0,0,0,0,0.5],\"Za\":[0,0,0,0,0,0,0,0,0,0]}");
  ASSERT_FALSE(save_eq_presets(dir.path(), eq_presets_from_argument(arg)).has_value());
  EXPECT_EQ(read_bytes(dir / "eq_presets.json"),
            "{\"Z\":[3.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.5],"
            "\"Za\":[0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0],"
            "\"\xE2\x98\x85 A\":[0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,2.0],"
            "\"\xE2\x98\x85 B\":[0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,1.0]}");
}

// Anything but an object of ten-number arrays throws json::ReadError.
TEST(EqPresetsFile, RefusesAnyOtherShape) {
  for (const std::string& text : std::vector<std::string>{
           R"([])",
           R"({"A":[1,2,3,4,5,6,7,8,9,10,11]})",
           R"({"A":[1,2,3,4,5,6,7,8,9]})",
           R"({"A":[1,2,3,4,5,6,7,8,9,"x"]})",
           R"({"A":{"gains":[1,2,3,4,5,6,7,8,9,10]}})",
       }) {
    SCOPED_TRACE(text);
    EXPECT_THROW(eq_presets_from_argument(json::parse(text)), json::ReadError);
  }
  // As in every command argument, the later of repeated names wins.
  EqPresets p = eq_presets_from_argument(
      json::parse(R"({"A":[1,1,1,1,1,1,1,1,1,1],"A":[2,2,2,2,2,2,2,2,2,2]})"));
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p["A"].db[0], 2.0f);
}

// A missing or unparseable file gives an empty object; any valid JSON comes back as parsed.
// Comparing against a parse of the same text keeps the check apart from number spelling.
TEST(EqPresetsFile, LoadsAnyJsonValueUnchanged) {
  TempDir dir;
  EXPECT_EQ(json::to_text(load_eq_presets(dir.path()), json::Layout::compact), "{}");
  for (const std::string& text : std::vector<std::string>{"[1, 2.50]", "\"x\"", "{\"a\":[],\"a\":1}"}) {
    write_bytes(dir / "eq_presets.json", text);
    json::Value got = load_eq_presets(dir.path());
    json::Value want = json::parse(text);
    EXPECT_EQ(json::to_text(got, json::Layout::compact), json::to_text(want, json::Layout::compact));
  }
  write_bytes(dir / "eq_presets.json", "{\"a\":");
  EXPECT_EQ(json::to_text(load_eq_presets(dir.path()), json::Layout::compact), "{}");
}

// The dip is off only when a top-level object has "dip" exactly false. A missing file, other
// types, nesting, trailing text, truncation and an empty file all leave it on.
TEST(JinglesFile, OnlyAFalseDipTurnsTheDipOff) {
  TempDir dir;
  EXPECT_TRUE(read_jingle_dip(dir.path())) << "missing file";
  struct Case {
    std::string text;
    bool dip;
  };
  const std::vector<Case> cases = {
      {R"({"items":[],"dip":false})", false},
      {R"( {"dip" : false} )", false},
      {R"({"items":[],"dip":true})", true},
      {R"({"items":[]})", true},
      {R"({"dip":0})", true},
      {R"({"dip":"false"})", true},
      {R"({"dip":null})", true},
      {R"([false])", true},
      {R"([{"dip":false}])", true},
      {R"({"items":[{"dip":false}]})", true},
      {R"(false)", true},
      {R"({"dip":false} x)", true},
      {R"({"dip":false)", true},
      {"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_bytes(dir / "jingles.json", c.text);
    EXPECT_EQ(read_jingle_dip(dir.path()), c.dip);
  }
}

// A missing file gives the default pad and a non-object is returned as it is. Saving writes
// compact text that keeps member order and spellings such as 1.50, and read_jingle_dip then sees
// the false dip.
TEST(JinglesFile, LoadAndSaveKeepThePadAsGiven) {
  TempDir dir;
  EXPECT_EQ(json::to_text(load_jingles(dir.path()), json::Layout::compact),
            R"({"items":[],"dip":true})");
  write_bytes(dir / "jingles.json", "[1,2]");
  EXPECT_EQ(json::to_text(load_jingles(dir.path()), json::Layout::compact), "[1,2]");

  const json::Value pad =
      json::parse(R"({ "items": [ {"name": "ID", "path": "/a b.mp3"} ], "dip": false, "x": 1.50 })");
  ASSERT_FALSE(save_jingles(dir.path(), pad).has_value());
  EXPECT_EQ(read_bytes(dir / "jingles.json"),
            R"({"items":[{"name":"ID","path":"/a b.mp3"}],"dip":false,"x":1.50})");
  EXPECT_FALSE(read_jingle_dip(dir.path()));
}

}  // namespace
}  // namespace vade::audio

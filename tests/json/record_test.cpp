/*
 * Tests for records described by a static fields function. from_file_text reads a whole file text,
 * from_argument reads a parsed value, and to_text writes in compact or pretty layout. A record
 * reads from an object by key or from an array by declared position. Missing keys and a short
 * array keep the record's own defaults, and unknown keys are skipped with their values. A repeated
 * field is refused in a file, but the later one wins in an argument. Refusals are ReadError with
 * pinned wording; grammar failures are ParseError. Writing follows declared order, and written
 * text must read back equal.
 */
#include "json/record.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vade::json {

namespace test_records {

enum class Color : std::uint8_t { red, green, blue };

}  // namespace test_records

// Maps Color to JSON words. Each word spells the enumerator at its index, as the reads of "red"
// and "blue" and the written "green" default show.
template <>
struct EnumWords<test_records::Color> {
  static constexpr std::string_view json_name = "Color";
  static constexpr std::array<std::string_view, 3> words{"red", "green", "blue"};
};

namespace test_records {

// Defaults are deliberately not zero values, so a missing key that falls
// back to the type's zero instead of the record's default shows.
struct Endpoint {
  std::string host = "localhost";
  std::uint16_t port = 8000;
  bool operator==(const Endpoint&) const = default;
  static constexpr std::string_view json_name = "Endpoint";
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("host", self.host);
    f("port", self.port);
  }
};

// path is marked required: an object or array without it is refused with "missing field `path`".
// length is not, and falls back to 1.5.
struct Item {
  std::string path;
  double length = 1.5;
  bool operator==(const Item&) const = default;
  static constexpr std::string_view json_name = "Item";
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("path", self.path, Field::required);
    f("length", self.length);
  }
};

// One field of each kind the reader handles, 13 in all. Their declared order is also the position
// order of the array form, so a 14th element is too many.
struct Sample {
  Endpoint endpoint;
  std::vector<Item> items;
  std::optional<std::uint32_t> limit;
  // The default map is not empty, so a read that clears it instead of keeping the default would
  // show.
  std::map<std::string, float> levels{{"mic", -6.0f}};
  Color color = Color::green;
  std::uint8_t channels = 2;
  std::uint16_t bitrate = 128;
  std::uint32_t size = 1000;
  float gain = -3.5f;
  double ratio = 0.25;
  std::vector<std::string> fallbacks;
  std::string name = "Show";
  bool on = true;
  bool operator==(const Sample&) const = default;

  static constexpr std::string_view json_name = "Sample";
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("endpoint", self.endpoint);
    f("items", self.items);
    f("limit", self.limit);
    f("levels", self.levels);
    f("color", self.color);
    f("channels", self.channels);
    f("bitrate", self.bitrate);
    f("size", self.size);
    f("gain", self.gain);
    f("ratio", self.ratio);
    // omit_empty leaves the key out of written text while the list is empty (see DefaultCompact).
    // Reading is unaffected.
    f("fallbacks", self.fallbacks, Field::omit_empty);
    f("name", self.name);
    f("on", self.on);
  }
};

// Only written: an array of 32-bit floats and a value worked out from the
// other fields at write time.
struct Meter {
  std::array<float, 3> bands{0.0f, 0.0f, 0.0f};
  std::optional<Item> item;
  static constexpr std::string_view json_name = "Meter";
  template <class F>
  static void fields(const Meter& self, F&& f) {
    f("bands", self.bands);
    // The written length comes from item, and is null when there is no item; there is no member
    // behind it.
    f("length", self.item ? std::optional<double>(self.item->length) : std::nullopt);
    f("item", self.item);
  }
};

}  // namespace test_records

namespace {

using test_records::Color;
using test_records::Endpoint;
using test_records::Item;
using test_records::Sample;

// File text goes through the whole-text rules and refuses repeated fields. An argument is an
// already parsed value in which the later repeated field wins.
Sample from_file(std::string_view text) { return from_file_text<Sample>(text); }
Sample from_arg(std::string_view text) { return from_argument<Sample>(parse(text)); }

// The reason of a file read that must fail ("" when it did not).
std::string file_reason(std::string_view text) {
  try {
    from_file(text);
  } catch (const ReadError& e) {
    return e.what();
  } catch (const ParseError& e) {
    return std::string("(parse error) ") + e.what();
  }
  return "";
}

// Only ReadError is caught; an argument has already been parsed, so a ParseError from parse fails
// the test outright.
std::string arg_reason(std::string_view text) {
  try {
    from_arg(text);
  } catch (const ReadError& e) {
    return e.what();
  }
  return "";
}

// ---- object and array forms ------------------------------------------------

TEST(RecordRead, EmptyObjectAndEmptyArrayAreTheDefault) {
  EXPECT_EQ(from_file("{}"), Sample{});
  // The array form with no elements also leaves every field at its default.
  EXPECT_EQ(from_file("[]"), Sample{});
  EXPECT_EQ(from_arg("{}"), Sample{});
}

TEST(RecordRead, MissingKeysKeepTheRecordsOwnDefaults) {
  // Only the keys given change; host stays "localhost" and all other fields keep their defaults.
  Sample s = from_file(R"({"endpoint":{"port":9000},"channels":1})");
  Sample expected;
  expected.endpoint.port = 9000;
  expected.channels = 1;
  EXPECT_EQ(s, expected);
  EXPECT_EQ(s.endpoint.host, "localhost");
}

TEST(RecordRead, ShorterArrayKeepsTheRemainingDefaults) {
  // One element fills only the first field, endpoint. Inside it, the object form sets host and
  // port stays 8000.
  Sample s = from_file(R"([{"host":"a"}])");
  Sample expected;
  expected.endpoint.host = "a";
  EXPECT_EQ(s, expected);

  // A nested record in array form, too.
  s = from_file(R"([["b"],[["x.mp3"]]])");
  expected.endpoint.host = "b";
  expected.items = {Item{"x.mp3", 1.5}};
  EXPECT_EQ(s, expected);
}

// Every field, in declared order.
constexpr std::string_view kFullArray =
    R"([{"host":"h","port":1},[{"path":"p","length":2}],7,{"a":1.5},"blue",)"
    R"(3,64,5,1.25,0.5,["f"],"N",false])";

TEST(RecordRead, FullArrayReadsEveryField) {
  Sample s = from_file(kFullArray);
  Sample expected;
  expected.endpoint = {"h", 1};
  expected.items = {Item{"p", 2.0}};
  expected.limit = 7;
  expected.levels = {{"a", 1.5f}};
  expected.color = Color::blue;
  expected.channels = 3;
  expected.bitrate = 64;
  expected.size = 5;
  expected.gain = 1.25f;
  expected.ratio = 0.5;
  expected.fallbacks = {"f"};
  expected.name = "N";
  expected.on = false;
  EXPECT_EQ(s, expected);
}

TEST(RecordRead, LongerArrayIsAnError) {
  std::string longer(kFullArray);
  // Inserting before the closing bracket makes 14 elements, and the reason gives that count.
  longer.insert(longer.size() - 1, ",true");
  EXPECT_EQ(file_reason(longer), "invalid length 14, expected fewer elements in array");
  EXPECT_EQ(arg_reason(longer), "invalid length 14, expected fewer elements in array");
  // Three elements are one more than Endpoint's two fields.
  EXPECT_EQ(file_reason(R"({"endpoint":["h",1,2]})"),
            "invalid length 3, expected fewer elements in array");
}

TEST(RecordRead, UnknownKeysAreSkippedWithTheirValues) {
  // Unknown keys are skipped with their whole nested values. Keys match exactly, so "Endpoint",
  // "HOST" and "Name" are unknown, and the null beside "Name" is never checked.
  Sample s =
      from_file(R"({"zz":[[{"a":[{},[1,{"b":null}]],"c":"\u00e9"}],{"d":{"e":{"f":[]}}}],)"
                R"("Endpoint":5,"endpoint":{"port":8,"HOST":null,"extra":[true]},"Name":null})");
  Sample expected;
  expected.endpoint.port = 8;
  EXPECT_EQ(s, expected);
}

// Well-formed JSON that no double can hold is still skippable.
TEST(RecordRead, UnknownKeyWithANumberBeyondDoubleRangeIsSkipped) {
  Sample s;
  // 1e400 and -1e999 pass the grammar but overflow a double. Under unknown keys they are skipped
  // without being converted.
  ASSERT_NO_THROW(s = from_file(R"({"big":1e400,"endpoint":{"extra":[-1e999]},"on":false})"));
  EXPECT_FALSE(s.on);
}

TEST(RecordRead, KeysAreComparedAfterDecodingEscapes) {
  EXPECT_EQ(from_file(R"({"ch\u0061nnels":9})").channels, 9);
}

TEST(RecordRead, RepeatedUnknownKeysAreNoError) {
  // Only known fields are refused when repeated; a repeated unknown key is skipped each time.
  EXPECT_EQ(from_file(R"({"x":1,"x":2})"), Sample{});
}

// ---- repeated keys ---------------------------------------------------------

TEST(RecordRead, RepeatedFieldIsRefusedInAFile) {
  // Refusal holds at any depth: top level, nested record, records in a list and map keys.
  EXPECT_EQ(file_reason(R"({"channels":1,"channels":2})"), "duplicate field `channels`");
  EXPECT_EQ(file_reason(R"({"items":[],"name":"a","items":[]})"), "duplicate field `items`");
  EXPECT_EQ(file_reason(R"({"endpoint":{"port":1,"port":1}})"), "duplicate field `port`");
  EXPECT_EQ(file_reason(R"({"items":[{"path":"a","path":"b"}]})"), "duplicate field `path`");
  EXPECT_NE(file_reason(R"({"levels":{"a":1,"a":2}})"), "");
  // An outside key is repeated as an excerpt.
  const std::string key(5000, 'k');
  // A long key is repeated cut to kExcerptBytes bytes and marked, as refused values are.
  EXPECT_EQ(file_reason(R"({"levels":{")" + key + R"(":1,")" + key + R"(":2}})"),
            "duplicate field `" + key.substr(0, kExcerptBytes) + "\xE2\x80\xA6`");
}

TEST(RecordRead, LaterRepeatedFieldWinsInAnArgument) {
  // In an argument the later value wins at every depth, map keys included.
  EXPECT_EQ(from_arg(R"({"channels":1,"channels":2})").channels, 2);
  EXPECT_EQ(from_arg(R"({"endpoint":{"port":1,"port":3}})").endpoint.port, 3);
  EXPECT_EQ(from_arg(R"({"levels":{"a":1,"a":2}})").levels,
            (std::map<std::string, float>{{"a", 2.0f}}));
  // The earlier value is overridden, not read: an invalid one is no error.
  EXPECT_EQ(from_arg(R"({"channels":"bad","channels":3})").channels, 3);
  // But a later invalid value is.
  EXPECT_NE(arg_reason(R"({"channels":3,"channels":"bad"})"), "");
}

// ---- wrong JSON type for a record ------------------------------------------

TEST(RecordRead, NonContainerInPlaceOfARecord) {
  // Each non-container value is refused with its described kind, and a nested record names its own
  // type. [null] fails because the array's first element is the endpoint.
  struct Case {
    const char* text;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"null", "invalid type: null, expected struct Sample"},
      {R"("x")", R"(invalid type: string "x", expected struct Sample)"},
      {"true", "invalid type: boolean `true`, expected struct Sample"},
      {"5", "invalid type: integer `5`, expected struct Sample"},
      {"1.5", "invalid type: floating point `1.5`, expected struct Sample"},
      {R"({"endpoint":null})", "invalid type: null, expected struct Endpoint"},
      {R"({"endpoint":"x"})", R"(invalid type: string "x", expected struct Endpoint)"},
      {R"({"items":[5]})", "invalid type: integer `5`, expected struct Item"},
      {R"([null])", "invalid type: null, expected struct Endpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Files and arguments give the same text for the same value.
    EXPECT_EQ(file_reason(c.text), c.reason);
    EXPECT_EQ(arg_reason(c.text), c.reason);
  }
}

TEST(RecordRead, RequiredField) {
  // Both an object without path and an empty array form miss the required field. A one-element
  // array supplies path by position.
  EXPECT_EQ(file_reason(R"({"items":[{"length":2}]})"), "missing field `path`");
  EXPECT_EQ(file_reason(R"({"items":[{}]})"), "missing field `path`");
  EXPECT_NE(file_reason(R"({"items":[[]]})"), "");
  EXPECT_EQ(from_file(R"({"items":[["p"]]})").items, (std::vector<Item>{{"p", 1.5}}));
}

// ---- null and wrong kinds for fields ---------------------------------------

TEST(RecordRead, NullIsNoValueExceptForAnOptional) {
  // null is refused for every non-optional field kind tested here: list, map, enumeration,
  // integer, float, string and boolean.
  for (const char* key :
       {"items", "levels", "color", "channels", "gain", "ratio", "fallbacks", "name", "on"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(file_reason(std::string("{\"") + key + "\":null}")
                    .starts_with("invalid type: null, expected "));
  }
  // Only the optional limit takes null, as nullopt. A present value is still range-checked, so -7
  // is refused.
  EXPECT_EQ(from_file(R"({"limit":null})").limit, std::nullopt);
  EXPECT_EQ(from_file(R"({"limit":7})").limit, 7u);
  EXPECT_NE(file_reason(R"({"limit":-7})"), "");
}

TEST(RecordRead, WrongKindsForScalarsAndLists) {
  // An object where a list is wanted is described as a map. Quoted numbers and 1 for a boolean are
  // refused by kind.
  EXPECT_EQ(file_reason(R"({"items":{}})"), "invalid type: map, expected a sequence");
  EXPECT_TRUE(file_reason(R"({"name":5})").starts_with("invalid type: integer `5`, expected "));
  EXPECT_TRUE(file_reason(R"({"on":1})").starts_with("invalid type: integer `1`, expected "));
  EXPECT_TRUE(file_reason(R"({"on":"true"})").starts_with(R"(invalid type: string "true")"));
  EXPECT_TRUE(file_reason(R"({"gain":"1"})").starts_with(R"(invalid type: string "1")"));
  EXPECT_TRUE(file_reason(R"({"ratio":[]})").starts_with("invalid type: sequence, expected "));
  EXPECT_TRUE(file_reason(R"({"levels":[]})").starts_with("invalid type: sequence, expected "));
  EXPECT_TRUE(file_reason(R"({"fallbacks":[1]})").starts_with("invalid type: integer `1`"));
}

TEST(RecordRead, DescribeNamesWhatWasFound) {
  // The kind names used in refusals. Integer versus floating point follows how the literal is
  // written: 1.5 is floating point and -1 an integer.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-1", "integer `-1`"},
      {"1.5", "floating point `1.5`"},
      {R"("x")", R"(string "x")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& [text, description] : cases) {
    EXPECT_EQ(describe(parse(text)), description) << text;
  }
}

// ---- unsigned integers -----------------------------------------------------

struct FieldCase {
  const char* key;
  std::string literal;
  // Empty: accepted. Otherwise the whole reason, or its start when it ends
  // with "...".
  std::string reason;
};

// Reads a one-key object from file text and checks the result against the expected reason, ""
// meaning accepted.
void expect_field_case(const FieldCase& c) {
  SCOPED_TRACE(std::string(c.key) + " = " + c.literal);
  std::string got = file_reason(std::string("{\"") + c.key + "\":" + c.literal + "}");
  if (c.reason.ends_with("...")) {
    EXPECT_TRUE(got.starts_with(c.reason.substr(0, c.reason.size() - 3))) << got;
  } else {
    EXPECT_EQ(got, c.reason);
  }
}

TEST(RecordRead, UnsignedRangeFractionExponentAndSign) {
  // Bounds: u8 up to 255, u16 up to 65535, u32 up to 4294967295, and negatives out of range. A
  // fraction or exponent makes a floating point even when the value is whole (2.0, 2e0, 1e2).
  // 18446744073709551616 is 2^64, just past the u64 range; for it and the 25-digit literal only
  // "invalid " is pinned.
  const std::vector<FieldCase> cases = {
      {"channels", "0", ""},
      {"channels", "255", ""},
      {"channels", "256", "invalid value: integer `256`, expected u8"},
      {"channels", "-1", "invalid value: integer `-1`, expected u8"},
      {"channels", "1.5", "invalid type: floating point `1.5`, expected u8"},
      {"channels", "2.0", "invalid type: floating point `2.0`, expected u8"},
      {"channels", "2e0", "invalid type: floating point `..."},
      {"bitrate", "65535", ""},
      {"bitrate", "65536", "invalid value: integer `65536`, expected u16"},
      {"bitrate", "128.0", "invalid type: floating point `128.0`, expected u16"},
      {"bitrate", "1e2", "invalid type: floating point `..."},
      {"bitrate", "1E2", "invalid type: floating point `..."},
      {"bitrate", R"("128")", R"(invalid type: string "128", expected u16)"},
      {"bitrate", "true", "invalid type: boolean `true`, expected u16"},
      {"size", "4294967295", ""},
      {"size", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"size", "-4294967296", "invalid value: integer `-4294967296`, expected u32"},
      {"size", "18446744073709551616", "invalid ..."},
      {"size", "1234567890123456789012345", "invalid ..."},
  };
  for (const auto& c : cases) expect_field_case(c);
  // All three maxima together are accepted in one object.
  EXPECT_EQ(from_file(R"({"channels":255,"bitrate":65535,"size":4294967295})").size, 4294967295u);
}

TEST(RecordRead, UnsignedReasonsEndWithTheTypeName) {
  // Whatever the cause, including literals beyond 64 bits, each unsigned refusal ends with the
  // target type's name.
  for (const char* literal : {"18446744073709551616", "1234567890123456789012345", "2e0"}) {
    SCOPED_TRACE(literal);
    EXPECT_TRUE(
        file_reason(std::string(R"({"size":)") + literal + "}").ends_with(", expected u32"));
  }
}

// ---- floating point --------------------------------------------------------

TEST(RecordRead, FloatsTakeAnyNumber) {
  // Float fields take integer literals as well. A double holds 1e39 and keeps the sign of -0.0. A
  // 25-digit integer is read as its nearest value.
  EXPECT_EQ(from_file(R"({"gain":3})").gain, 3.0f);
  EXPECT_EQ(from_file(R"({"ratio":3})").ratio, 3.0);
  EXPECT_EQ(from_file(R"({"gain":-2e1})").gain, -20.0f);
  EXPECT_EQ(from_file(R"({"ratio":1e39})").ratio, 1e39);
  EXPECT_EQ(from_file(R"({"ratio":0.1})").ratio, 0.1);
  EXPECT_TRUE(std::signbit(from_file(R"({"ratio":-0.0})").ratio));
  EXPECT_EQ(from_file(R"({"ratio":1234567890123456789012345})").ratio, 1234567890123456789012345.0);
  EXPECT_EQ(from_file(R"({"levels":{"a":2}})").levels.at("a"), 2.0f);
}

TEST(RecordRead, SinglePrecisionTakesTheNearestFloatOfTheDecimal) {
  // 0.1 becomes exactly the float 0.1f, and 3.4028235e38 the largest finite float.
  EXPECT_EQ(from_file(R"({"gain":0.1})").gain, 0.1f);
  EXPECT_EQ(from_file(R"({"gain":3.4028235e38})").gain, std::numeric_limits<float>::max());
  EXPECT_EQ(from_file(R"({"gain":1234567890123456789012345})").gain, 1234567890123456789012345.0f);
  // Just above the midpoint between 1 and the next float: rounding through
  // a double first lands on the midpoint and then ties to 1.
  EXPECT_EQ(from_file(R"({"gain":1.0000000596046447753906251})").gain, std::nextafter(1.0f, 2.0f));
  // Below the normal range is still in range: subnormals and zero.
  EXPECT_EQ(from_file(R"({"gain":1e-45})").gain, std::numeric_limits<float>::denorm_min());
  EXPECT_EQ(from_file(R"({"gain":1e-50})").gain, 0.0f);
}

TEST(RecordRead, SinglePrecisionBeyondTheFloatRangeIsRefused) {
  // 3.4028236e38 lies just above the largest float, and 1e400 beyond even a double. All are
  // "invalid value", not "invalid type".
  for (const char* literal : {"1e39", "-1e39", "3.4028236e38", "1e400"}) {
    SCOPED_TRACE(literal);
    std::string reason = file_reason(std::string(R"({"gain":)") + literal + "}");
    EXPECT_TRUE(reason.starts_with("invalid value:")) << reason;
    EXPECT_TRUE(reason.ends_with(", expected f32")) << reason;
  }
  // Map values are f32 too and get the same range check.
  EXPECT_TRUE(file_reason(R"({"levels":{"a":1e39}})").starts_with("invalid value:"));
}

// ---- enumerations ----------------------------------------------------------

TEST(RecordRead, EnumerationAsWordOrUnitObject) {
  // An enumeration reads from its word, or from an object whose single key is the word and whose
  // value is null. Escapes in that key are decoded first.
  EXPECT_EQ(from_file(R"({"color":"red"})").color, Color::red);
  EXPECT_EQ(from_file(R"({"color":"blue"})").color, Color::blue);
  EXPECT_EQ(from_file(R"({"color":{"blue":null}})").color, Color::blue);
  EXPECT_EQ(from_file(R"({"color":{"r\u0065d":null}})").color, Color::red);
}

TEST(RecordRead, EnumerationRefusals) {
  // Words are case-sensitive, and an empty word is unknown. The refusal lists every accepted word
  // in enumerator order.
  const std::string expected_words = ", expected one of `red`, `green`, `blue`";
  EXPECT_EQ(file_reason(R"({"color":"Red"})"), "unknown variant `Red`" + expected_words);
  EXPECT_EQ(file_reason(R"({"color":""})"), "unknown variant ``" + expected_words);
  EXPECT_EQ(file_reason(R"({"color":{"Blue":null}})"), "unknown variant `Blue`" + expected_words);
  // A long unknown word is repeated as an excerpt of kExcerptBytes bytes.
  EXPECT_EQ(file_reason(R"({"color":")" + std::string(5000, 'x') + R"("})"),
            "unknown variant `" + std::string(kExcerptBytes, 'x') + "\xE2\x80\xA6`" +
                expected_words);
  // Other shapes are refused: two keys, a repeated key, no key, a non-null value, a number, null
  // and arrays.
  for (const char* value :
       {R"({"red":null,"blue":null})", R"({"red":null,"red":null})", "{}", R"({"red":1})",
        R"({"red":"x"})", R"({"red":{}})", "1", "null", "[]", R"(["red"])"}) {
    SCOPED_TRACE(value);
    EXPECT_NE(file_reason(std::string(R"({"color":)") + value + "}"), "");
  }
}

// ---- maps and lists --------------------------------------------------------

TEST(RecordRead, MapsAndLists) {
  // std::map orders its keys, so the body's order b, a does not matter. An empty list and an empty
  // map read as empty.
  Sample s = from_file(R"({"levels":{"b":1,"a":-2.5},"fallbacks":["x","y"],"items":[]})");
  EXPECT_EQ(s.levels, (std::map<std::string, float>{{"a", -2.5f}, {"b", 1.0f}}));
  EXPECT_EQ(s.fallbacks, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(s.items.empty());
  EXPECT_TRUE(from_file(R"({"levels":{}})").levels.empty());
}

// ---- parse errors pass through ---------------------------------------------

TEST(RecordRead, FileTextFollowsTheWholeTextRules) {
  // A byte-order mark, a second value after the first, and empty text all break the whole-text
  // rules and fail as ParseError.
  EXPECT_THROW(from_file("\xEF\xBB\xBF{}"), ParseError);
  EXPECT_THROW(from_file("{} {}"), ParseError);
  EXPECT_THROW(from_file(""), ParseError);
}

// ---- writing ---------------------------------------------------------------

TEST(RecordWrite, DefaultCompact) {
  // limit writes as null, and the empty fallbacks list is left out. Whole floats keep ".0" (-6.0),
  // and color is written as its word.
  EXPECT_EQ(to_text(Sample{}, Layout::compact),
            R"({"endpoint":{"host":"localhost","port":8000},"items":[],"limit":null,)"
            R"("levels":{"mic":-6.0},"color":"green","channels":2,"bitrate":128,"size":1000,)"
            R"("gain":-3.5,"ratio":0.25,"name":"Show","on":true})");
}

TEST(RecordWrite, OmitEmptyFieldStandsInItsDeclaredPlace) {
  // Once non-empty, fallbacks appears between ratio and name, its declared place.
  Sample s;
  s.fallbacks = {"/a"};
  std::string text = to_text(s, Layout::compact);
  EXPECT_NE(text.find(R"("ratio":0.25,"fallbacks":["/a"],"name":"Show")"), std::string::npos)
      << text;
}

TEST(RecordWrite, Pretty) {
  // Two-space indent and ": " after keys. The tab in path is escaped, an empty map is "{}", and
  // 0.1f writes as "0.1" rather than the longer digits of its value as a double.
  Sample s;
  s.items = {Item{"a\tb", 2.0}};
  s.limit = 4;
  s.levels.clear();
  s.color = Color::blue;
  s.gain = 0.1f;
  EXPECT_EQ(to_text(s, Layout::pretty),
            "{\n"
            "  \"endpoint\": {\n"
            "    \"host\": \"localhost\",\n"
            "    \"port\": 8000\n"
            "  },\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"path\": \"a\\tb\",\n"
            "      \"length\": 2.0\n"
            "    }\n"
            "  ],\n"
            "  \"limit\": 4,\n"
            "  \"levels\": {},\n"
            "  \"color\": \"blue\",\n"
            "  \"channels\": 2,\n"
            "  \"bitrate\": 128,\n"
            "  \"size\": 1000,\n"
            "  \"gain\": 0.1,\n"
            "  \"ratio\": 0.25,\n"
            "  \"name\": \"Show\",\n"
            "  \"on\": true\n"
            "}");
}

TEST(RecordWrite, WrittenTextReadsBackEqual) {
  // Covers quote, backslash, slash, a control byte and a multi-byte character; the u32 maximum; an
  // empty map key and the largest float; 1/3 and -0.0. Reading back must give an equal record, and
  // writing that again the identical text.
  Sample s;
  s.endpoint = {"h\"\\/\x01\xC3\xA9", 65535};
  s.items = {Item{"a", 0.1}, Item{"b", -0.0}};
  s.limit = 4294967295u;
  s.levels = {{"", 1e-7f}, {"z", 3.4028235e38f}};
  s.color = Color::red;
  s.channels = 255;
  s.size = 0;
  s.gain = 1.0f / 3;
  s.ratio = 1e16;
  s.fallbacks = {"x", ""};
  s.name = "";
  s.on = false;
  for (Layout layout : {Layout::compact, Layout::pretty}) {
    std::string text = to_text(s, layout);
    Sample back = from_file(text);
    EXPECT_EQ(back, s) << text;
    // -0.0 equals 0.0, so the sign needs its own check.
    EXPECT_TRUE(std::signbit(back.items[1].length));
    EXPECT_EQ(to_text(back, layout), text);
  }
}

TEST(RecordWrite, NonFiniteFloatIsWrittenAsNullAndThenRefused) {
  // An infinite float is written as null, and reading refuses that null because gain is not
  // optional.
  Sample s;
  s.gain = std::numeric_limits<float>::infinity();
  std::string text = to_text(s, Layout::pretty);
  EXPECT_NE(text.find("\"gain\": null"), std::string::npos) << text;
  EXPECT_THROW(from_file(text), ReadError);
}

TEST(RecordWrite, WriteOnlyRecordWithArrayAndWorkedOutValue) {
  using test_records::Meter;
  // Without an item, both the computed length and item are null. In pretty layout each array
  // element gets its own line.
  EXPECT_EQ(to_text(Meter{}, Layout::compact),
            R"({"bands":[0.0,0.0,0.0],"length":null,"item":null})");
  // 1.0f / 3 writes as 0.33333334, enough digits for the float and no more.
  EXPECT_EQ(to_text(Meter{{0.1f, -12.5f, 1.0f / 3}, Item{"a", 2.5}}, Layout::compact),
            R"({"bands":[0.1,-12.5,0.33333334],"length":2.5,"item":{"path":"a","length":2.5}})");
  EXPECT_EQ(to_text(Meter{}, Layout::pretty),
            "{\n  \"bands\": [\n    0.0,\n    0.0,\n    0.0\n  ],\n  \"length\": null,\n"
            "  \"item\": null\n}");
}

}  // namespace
}  // namespace vade::json

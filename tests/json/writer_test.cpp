/*
 * Tests json/writer.h. `append_escaped` quotes strings, `format_f64` and `format_f32` print
 * floating values, and `Writer` emits a document into a caller-owned `std::string` through ordered
 * calls such as `begin_object`, `key` and `end_object`, in compact or pretty layout. Several tests
 * feed the output back through `parse` from json/value.h, so writer and parser are checked against
 * each other. Escaped text must decode to the same bytes, each float must read back as a
 * non-integer number, and a parsed tree written with `value` must reproduce its source.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "json/value.h"

namespace vade::json {
namespace {

using namespace std::string_literals;

// Wraps `append_escaped` so its quoted result can be compared as a fresh string.
std::string escaped(std::string_view s) {
  std::string out;
  append_escaped(out, s);
  return out;
}

// ---- strings ---------------------------------------------------------------

TEST(Escape, OnlyQuoteBackslashAndControlsAreEscaped) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Only '"', '\\' and bytes below 0x20 are escaped. '/', 0x7F and multi-byte UTF-8, including
  // U+2028, are copied raw. The last case puts one escape between two 300-byte plain runs.
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\0"s, R"("\u0000")"},
      {"\x01\x0b\x1a\x1f", R"("\u0001\u000b\u001a\u001f")"},
      {"/", R"("/")"},
      {"\x7f", "\"\x7f\""},
      {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5", "\"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5\""},
      {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},  // U+2028 stays raw too
      // A quotation mark, a backslash, a tab and 0x1f together.
      {"a\"b\\c\td\x1f", R"("a\"b\\c\td\u001f")"},
      // Escapes at the edges of the unescaped runs copied between them.
      {"\nab", R"("\nab")"},
      {"ab\n", R"("ab\n")"},
      {"\"\"\\\\", R"("\"\"\\\\")"},
      {"\xC3\xA9\t\xC3\xA9\x01x", "\"\xC3\xA9\\t\xC3\xA9\\u0001x\""},
      {std::string(300, 'x') + "\n" + std::string(300, 'y'),
       "\"" + std::string(300, 'x') + "\\n" + std::string(300, 'y') + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(escaped(c.in), c.out);
  }
}

TEST(Escape, EveryControlCharacterHasOneForm) {
  for (int c = 0; c < 0x20; ++c) {
    std::string expected;
    switch (c) {
      case '\b':
        expected = R"(\b)";
        break;
      case '\t':
        expected = R"(\t)";
        break;
      case '\n':
        expected = R"(\n)";
        break;
      case '\f':
        expected = R"(\f)";
        break;
      case '\r':
        expected = R"(\r)";
        break;
      default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        expected = buf;
      }
    }
    EXPECT_EQ(escaped(std::string(1, static_cast<char>(c))), "\"" + expected + "\"") << c;
  }
  // Every other ASCII byte except the quote and the backslash must come out unchanged.
  for (int c = 0x20; c < 0x80; ++c) {
    if (c == '"' || c == '\\') continue;
    std::string s(1, static_cast<char>(c));
    EXPECT_EQ(escaped(s), "\"" + s + "\"") << c;
  }
}

TEST(Escape, AppendsWithoutTouchingWhatIsThere) {
  // `append_escaped` appends after the existing content instead of replacing it.
  std::string out = "x:";
  append_escaped(out, "y");
  EXPECT_EQ(out, R"(x:"y")");
}

TEST(Escape, EscapedTextParsesBackToTheSameBytes) {
  std::string all;
  // Holds every ASCII byte from 1 to 0x7F plus NUL and valid multi-byte sequences; `parse` must
  // undo each escape exactly.
  for (int c = 1; c < 0x80; ++c) all += static_cast<char>(c);
  all += "\0\xC3\xA9\xF0\x9F\x98\x80"s;
  EXPECT_EQ(parse(escaped(all)).text, all);
}

// ---- floating point --------------------------------------------------------

TEST(Float, DoubleForms) {
  struct Case {
    double in;
    const char* out;
  };
  // Whole values still get ".0" so they read back as non-integers. Some magnitudes use exponent
  // form with no '+' and no leading zeros, such as 1e16 and 1e-7, while 50.0 stays plain.
  const std::vector<Case> cases = {
      {0.0, "0.0"},   {-0.0, "-0.0"}, {1.0, "1.0"},     {50.0, "50.0"},
      {-2.0, "-2.0"}, {0.1, "0.1"},   {-3.5, "-3.5"},   {0.25, "0.25"},
      {1e16, "1e16"}, {1e-7, "1e-7"}, {1e100, "1e100"}, {-1e-300, "-1e-300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(format_f64(c.in), c.out);
  }
}

TEST(Float, SinglePrecisionIsPrintedAsSinglePrecision) {
  struct Case {
    float in;
    const char* out;
  };
  // `format_f32` prints a float's own shortest digits, so 0.1f gives "0.1". 16777216.0f stays in
  // plain form with ".0".
  const std::vector<Case> cases = {
      {0.0f, "0.0"},   {-0.0f, "-0.0"}, {1.0f, "1.0"},
      {50.0f, "50.0"}, {0.1f, "0.1"},   {-3.5f, "-3.5"},
      {1e16f, "1e16"}, {1e-7f, "1e-7"}, {16777216.0f, "16777216.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(format_f32(c.in), c.out);
  }
}

TEST(Float, NonFiniteIsNull) {
  // NaN and both infinities have no JSON number form and are written as the literal null, at
  // either width.
  EXPECT_EQ(format_f64(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(format_f64(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(format_f64(-std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(format_f32(std::numeric_limits<float>::quiet_NaN()), "null");
  EXPECT_EQ(format_f32(std::numeric_limits<float>::infinity()), "null");
  EXPECT_EQ(format_f32(-std::numeric_limits<float>::infinity()), "null");
}

// Compares values by their bit patterns, so -0.0 and 0.0 count as different.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }
std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// -?(0|[1-9][0-9]*)(.[0-9]+)?(e-?[1-9][0-9]*)? : no "+", no padded exponent.
bool plain_number_form(std::string_view s) {
  // Strips the sign, then checks the exponent, the fraction and the integer part in turn.
  // "-1.5e-7" splits into "1", "5" and "7" and passes. "1e+5" and "1e05" fail the exponent check,
  // and "01.5" fails the last line.
  if (s.starts_with('-')) s.remove_prefix(1);
  std::string_view exponent;
  if (auto e = s.find('e'); e != std::string_view::npos) {
    exponent = s.substr(e + 1);
    s = s.substr(0, e);
    if (exponent.starts_with('-')) exponent.remove_prefix(1);
    // `exponent.front()` is reached only after `all_digits` succeeded, so `exponent` is non-empty
    // there.
    if (!all_digits(exponent) || exponent.front() == '0') return false;
  }
  std::string_view fraction;
  if (auto dot = s.find('.'); dot != std::string_view::npos) {
    fraction = s.substr(dot + 1);
    s = s.substr(0, dot);
    if (!all_digits(fraction)) return false;
  }
  return all_digits(s) && (s == "0" || s.front() != '0');
}

// Checks what every written float must satisfy: it reads back to the same
// bits, reads as a float rather than an integer, and uses no more digits
// than the type needs and no padded exponent.
template <class F>
void expect_good_float_text(const std::string& text, F value, int max_digits) {
  SCOPED_TRACE(text);
  // null would mean the value was treated as non-finite; every input here is finite.
  ASSERT_NE(text, "null");
  F back;
  if constexpr (std::is_same_v<F, float>) {
    back = std::strtof(text.c_str(), nullptr);
  } else {
    back = std::strtod(text.c_str(), nullptr);
  }
  EXPECT_EQ(bits(back), bits(value));
  EXPECT_TRUE(plain_number_form(text));
  // A '.' or an 'e' is required so the text is not taken as an integer literal.
  EXPECT_NE(text.find_first_of(".e"), std::string::npos);
  // Significant digits of the mantissa, ignoring leading and trailing zeros.
  std::string digits;
  // Counts the mantissa's digits only. "0.0001500" collects "00001500", loses its leading zeros to
  // give "1500", then its trailing zeros to give "15": 2 digits.
  for (char c : text.substr(0, text.find('e'))) {
    if (c >= '0' && c <= '9') digits += c;
  }
  // `std::min` covers an all-zero mantissa, where `find_first_not_of` returns npos and the whole
  // string is erased.
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // 17 and 9 significant digits are enough to round-trip any double and any float, so longer
  // output is refused.
  EXPECT_LE(static_cast<int>(digits.size()), max_digits);
  Value parsed;
  ASSERT_NO_THROW(parsed = parse(text));
  EXPECT_TRUE(parsed.is_number());
  EXPECT_FALSE(parsed.is_integer_literal());
}

TEST(Float, ShortestRoundTripForManyValues) {
  // Hand-picked cases include the smallest subnormal and normal doubles, the largest magnitudes
  // and values near the switch to exponent form. Random values then fill each list to 3000.
  std::vector<double> doubles = {1.0 / 3,
                                 3.141592653589793,
                                 0.3,
                                 1e15,
                                 1e21,
                                 123456789012345680000.0,
                                 5e-324,
                                 2.2250738585072014e-308,
                                 1e-5,
                                 0.0001,
                                 123.456,
                                 9007199254740993.0,
                                 std::numeric_limits<double>::max(),
                                 std::numeric_limits<double>::lowest()};
  std::vector<float> floats = {
      1.0f / 3, 3.14159265f, 0.3f,   1e-45f, 1.17549435e-38f,
      1e-5f,    123.456f,    -0.75f, 1e10f,  std::numeric_limits<float>::max()};
  // A fixed-seed xorshift generator keeps the random bit patterns the same on every run.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  while (doubles.size() < 3000) {
    // Raw bit patterns spread the samples over all exponents. Non-finite patterns are skipped
    // because they print as null, and floats take the low 32 bits.
    double d = std::bit_cast<double>(next());
    if (std::isfinite(d)) doubles.push_back(d);
  }
  while (floats.size() < 3000) {
    float f = std::bit_cast<float>(static_cast<std::uint32_t>(next()));
    if (std::isfinite(f)) floats.push_back(f);
  }
  for (double d : doubles) {
    expect_good_float_text(format_f64(d), d, 17);
    // Stops at the first failing value so one formatting fault does not produce thousands of
    // failures.
    if (::testing::Test::HasFailure()) return;
  }
  for (float f : floats) {
    expect_good_float_text(format_f32(f), f, 9);
    if (::testing::Test::HasFailure()) return;
  }
}

// ---- layouts ---------------------------------------------------------------

void write_sample(Writer& w) {
  // Calls follow document order: `key` before each member value and every begin matched by its
  // end. The sample nests an object in an array in an object, and adds an empty object, an empty
  // array and a key that needs escaping.
  w.begin_object();
  w.key("a");
  w.uint(1);
  w.key("b");
  w.begin_array();
  w.boolean(true);
  w.null();
  w.begin_object();
  w.key("c\"");
  w.integer(-5);
  w.end_object();
  w.end_array();
  w.key("d");
  w.begin_object();
  w.end_object();
  w.key("e");
  w.begin_array();
  w.end_array();
  w.key("f");
  w.f32(0.1f);
  w.key("g");
  w.f64(2.0);
  w.key("h");
  w.string("x/y");
  w.end_object();
}

TEST(Layout, Compact) {
  std::string out;
  Writer w(out, Layout::compact);
  write_sample(w);
  // Compact output has no spaces or newlines; `f32(0.1f)` gives "0.1" and `f64(2.0)` gives "2.0".
  EXPECT_EQ(out, R"({"a":1,"b":[true,null,{"c\"":-5}],"d":{},"e":[],"f":0.1,"g":2.0,"h":"x/y"})");
}

TEST(Layout, CompactIsTheDefault) {
  std::string out;
  // Leaving out the layout argument gives compact output.
  Writer w(out);
  write_sample(w);
  EXPECT_EQ(out.find_first_of(" \n"), std::string::npos);
}

TEST(Layout, Pretty) {
  std::string out;
  Writer w(out, Layout::pretty);
  write_sample(w);
  // Pretty output indents two spaces per level, puts ": " after each key and one item per line,
  // and keeps empty containers as {} and [] on one line.
  EXPECT_EQ(out,
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    true,\n"
            "    null,\n"
            "    {\n"
            "      \"c\\\"\": -5\n"
            "    }\n"
            "  ],\n"
            "  \"d\": {},\n"
            "  \"e\": [],\n"
            "  \"f\": 0.1,\n"
            "  \"g\": 2.0,\n"
            "  \"h\": \"x/y\"\n"
            "}");
}

TEST(Layout, PrettyTopLevelContainersAndScalars) {
  // Runs `fill` against a fresh pretty `Writer` and returns what it wrote.
  auto pretty = [](auto&& fill) {
    std::string out;
    Writer w(out, Layout::pretty);
    fill(w);
    return out;
  };
  // A top-level scalar or empty container gets no newline; only non-empty containers break lines.
  EXPECT_EQ(pretty([](Writer& w) { w.uint(7); }), "7");
  EXPECT_EQ(pretty([](Writer& w) { w.string("s"); }), "\"s\"");
  EXPECT_EQ(pretty([](Writer& w) {
              w.begin_object();
              w.end_object();
            }),
            "{}");
  EXPECT_EQ(pretty([](Writer& w) {
              w.begin_array();
              w.end_array();
            }),
            "[]");
  EXPECT_EQ(pretty([](Writer& w) {
              w.begin_array();
              w.begin_array();
              w.end_array();
              w.uint(1);
              w.end_array();
            }),
            "[\n  [],\n  1\n]");
}

TEST(Layout, Numbers) {
  std::string out;
  Writer w(out);
  w.begin_array();
  w.uint(0);
  // Integers print exactly across the full 64-bit range, including the most negative int64, and
  // non-finite floats become null here too.
  w.uint(std::numeric_limits<std::uint64_t>::max());
  w.integer(std::numeric_limits<std::int64_t>::min());
  w.f64(std::numeric_limits<double>::infinity());
  w.f32(std::numeric_limits<float>::quiet_NaN());
  w.end_array();
  EXPECT_EQ(out, "[0,18446744073709551615,-9223372036854775808,null,null]");
}

// ---- parsed trees written back ---------------------------------------------

std::string rewrite(std::string_view text, Layout layout) {
  // Parses `text` and writes the tree back with `Writer::value` in the given layout.
  std::string out;
  Writer w(out, layout);
  w.value(parse(text));
  return out;
}

TEST(WriteValue, CompactTreeRoundTripsByteForByte) {
  // Numbers come back in their original spelling (128.0, 1E+5, a 25-digit integer) because the
  // tree keeps literal text. The escapes in "x" are the forms the writer itself produces, and the
  // repeated "b" key shows duplicate members are written out too.
  const std::string text = R"({"b":[1,128.0,1e5,-12,1E+5,0.1,1234567890123456789012345],)"
                           R"("a":{"x":"é/\"\\\t\u001f\u0000","y":null,"z":true,"w":false},)"
                           R"("b":{},"c":[],"":"",)"
                           "\"\xF0\x9F\x8E\xB5\":[[[]]]}";
  EXPECT_EQ(rewrite(text, Layout::compact), text);
}

TEST(WriteValue, PrettyTreeRoundTripsByteForByte) {
  // The source is already in the writer's pretty form, so it comes back unchanged. "1.50" keeps
  // its trailing zero because numbers are written from their stored text.
  const std::string text =
      "{\n"
      "  \"k\": [\n"
      "    1.50,\n"
      "    {\n"
      "      \"n\": null,\n"
      "      \"k\": {}\n"
      "    },\n"
      "    []\n"
      "  ],\n"
      "  \"k\": \"\\b\"\n"
      "}";
  EXPECT_EQ(rewrite(text, Layout::pretty), text);
}

TEST(WriteValue, NormalisesWhitespaceAndEscapes) {
  EXPECT_EQ(rewrite(" { \"a\" : [ 1 , \"\\u00e9\\/\" ] } ", Layout::compact),
            "{\"a\":[1,\"\xC3\xA9/\"]}");
}

TEST(WriteValue, InsideAnOpenContainer) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("raw");
  // A parsed tree can serve as a member value inside an open object, and the comma before the next
  // key is still placed.
  w.value(parse(R"([1,{"x":2}])"));
  w.key("after");
  w.boolean(false);
  w.end_object();
  EXPECT_EQ(out, R"({"raw":[1,{"x":2}],"after":false})");
}

}  // namespace
}  // namespace vade::json

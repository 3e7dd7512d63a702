/*
 * Tests the JSON parser and UTF-8 check in json/value.h. `parse` turns a whole text into a `Value`
 * tree or throws `ParseError`. The tests pin down which texts are refused, which fault a refusal
 * reports first, how numbers and strings are stored, and the nesting limit `kMaxDepth`.
 * Parameterised cases use `TextCase`, whose label serves both as the generated test name and as
 * the printed form of a failing case. The `Value` fields read here (`members`, `items`, `text`,
 * `boolean`) show that objects keep every member in order and that numbers stay as their written
 * literal.
 */
#include "json/value.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "number_literals.h"

namespace vade::json {
namespace {

using namespace std::string_literals;

// One refused input for `RefusedText`. Labels must stay distinct after the name sanitising in the
// instantiation, because gtest refuses duplicate parameter names.
struct TextCase {
  const char* label;
  std::string text;
};

// Lets gtest print a `TextCase` by its label instead of its raw bytes, which may hold NULs or
// invalid UTF-8.
std::ostream& operator<<(std::ostream& os, const TextCase& c) { return os << c.label; }

// ---- whole-text rules ------------------------------------------------------

class RefusedText : public ::testing::TestWithParam<TextCase> {};

// The parse must fail with `ParseError` specifically; acceptance or any other exception type fails
// the case.
TEST_P(RefusedText, ThrowsParseError) {
  EXPECT_THROW(parse(GetParam().text), ParseError) << GetParam().label;
}

// The cases with the `s` suffix build a `std::string` that keeps its embedded NUL. A plain literal
// would end at the first NUL, so `"{}\0"` would shrink to `"{}"` and be accepted.
INSTANTIATE_TEST_SUITE_P(
    Parse, RefusedText,
    ::testing::Values(
        TextCase{"empty", ""}, TextCase{"only spaces", "  \t\r\n"},
        TextCase{"byte-order mark", "\xEF\xBB\xBF{}"},
        TextCase{"byte-order mark before spaces", "\xEF\xBB\xBF {}"},
        TextCase{"trailing word", "{} x"}, TextCase{"second value", "{}{}"},
        TextCase{"trailing NUL", "{}\0"s}, TextCase{"text after a NUL", "{}\0xyz"s},
        TextCase{"NUL before the value", "\0{}"s}, TextCase{"form feed before", "\f{}"},
        TextCase{"form feed after", "{}\f"}, TextCase{"vertical tab", "\v1"},
        TextCase{"no-break space", "\xC2\xA0{}"}, TextCase{"no-break space after", "[]\xC2\xA0"},
        TextCase{"trailing comma in array", "[1,]"},
        TextCase{"trailing comma in object", R"({"a":1,})"}, TextCase{"leading zero", "[01]"},
        TextCase{"single quotes", "'x'"}, TextCase{"comment", "/*x*/1"}, TextCase{"NaN", "NaN"},
        TextCase{"Infinity", "[Infinity]"}, TextCase{"unterminated string", "\"abc"},
        TextCase{"missing colon", R"({"a" 1})"}, TextCase{"raw control in string", "\"a\x01z\""},
        TextCase{"raw tab in string", "\"\t\""},
        TextCase{"invalid UTF-8 in string", "\"\xC3\x28\""},
        TextCase{"lone continuation byte", "\"\x80\""}, TextCase{"overlong slash", "\"\xC0\xAF\""},
        TextCase{"overlong three-byte", "\"\xE0\x80\xAF\""},
        TextCase{"overlong four-byte", "\"\xF0\x8F\xBF\xBF\""},
        TextCase{"encoded surrogate", "\"\xED\xA0\x80\""},
        TextCase{"beyond U+10FFFF", "\"\xF4\x90\x80\x80\""},
        TextCase{"truncated sequence", "\"\xE2\x82\""},
        TextCase{"invalid UTF-8 in key", "{\"\xFF\":1}"},
        TextCase{"escaped lone high surrogate", R"("\ud800")"},
        TextCase{"escaped lone low surrogate", R"("\udc00")"},
        TextCase{"escaped high surrogate then letter", R"("\ud83cx")"},
        TextCase{"unknown escape", R"("\x41")"}),
    [](const auto& info) {
      // Builds a gtest-legal name from the label by replacing every non-alphanumeric byte with
      // '_', so "only spaces" becomes only_spaces.
      std::string name;
      for (char c : std::string(info.param.label)) {
        // The cast to unsigned char keeps `std::isalnum` defined for bytes above 0x7F.
        name += (std::isalnum(static_cast<unsigned char>(c)) != 0) ? c : '_';
      }
      return name;
    });

// A refused text is named by its first fault in this order: byte-order
// mark, invalid UTF-8, NUL byte, then the syntax or nesting fault.
TEST(Parse, RefusalNamesTheFirstFault) {
  // `reason` is compared only against the start of `what()`, so a message may carry more detail
  // after it.
  struct Case {
    std::string text;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBF[\"\xFF\"]", "byte-order mark before the JSON text"},
      {"[01,\"\xFF\"]\0"s, "text is not valid UTF-8"},
      {"[\"a\xC3\"]", "text is not valid UTF-8"},
      {"[1e999-1]\0"s, "NUL byte in the JSON text"},
      {"[\"a\0\"]"s, "NUL byte in the JSON text"},
      {std::string(kMaxDepth + 1, '['), "recursion limit exceeded"},
      {"[1,\n 01]", "syntax error at line 2, column 3: invalid number"},
  };
  // An accepted text is recorded as a failure without stopping the loop, so every case is still
  // checked.
  for (const Case& c : cases) {
    try {
      parse(c.text);
      ADD_FAILURE() << "accepted " << ::testing::PrintToString(c.text);
    } catch (const ParseError& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.reason.size()), c.reason)
          << ::testing::PrintToString(c.text);
    }
  }
}

TEST(Parse, AcceptsJsonWhitespaceAroundTheValue) {
  // Space, tab, CR and LF are accepted around the value and between tokens. Form feed, vertical
  // tab and no-break space are refused in the cases above.
  Value v = parse(" \t\r\n{\"a\" : [ 1 ,\n2 ]}\n\r\t ");
  ASSERT_TRUE(v.is_object());
  ASSERT_EQ(v.members.size(), 1u);
  EXPECT_EQ(v.members[0].value.items.size(), 2u);
}

TEST(Parse, AcceptsAScalarAsTheWholeText) {
  // The top-level value need not be a container, and a number keeps its literal text.
  EXPECT_TRUE(parse("null").is_null());
  EXPECT_TRUE(parse("true").boolean);
  EXPECT_EQ(parse("\"x\"").text, "x");
  EXPECT_EQ(parse("7").text, "7");
}

// ---- tree shape ------------------------------------------------------------

TEST(Parse, KeepsKeyOrderAndRepeatedKeys) {
  // Objects are a sequence of members, not a map: duplicate keys stay, each with its own value, in
  // source order.
  Value v = parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v.is_object());
  ASSERT_EQ(v.members.size(), 3u);
  EXPECT_EQ(v.members[0].key, "b");
  EXPECT_EQ(v.members[1].key, "a");
  EXPECT_EQ(v.members[2].key, "b");
  EXPECT_EQ(v.members[0].value.text, "1");
  EXPECT_EQ(v.members[2].value.text, "3");
}

TEST(Parse, FindReturnsTheLastOfRepeatedKeys) {
  // `find` returns the member with the last matching key, so "b" yields 3. Keys compare
  // case-sensitively. On an array or a string `find` returns nullptr even when an element equals
  // the key.
  Value v = parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_NE(v.find("b"), nullptr);
  EXPECT_EQ(v.find("b")->text, "3");
  EXPECT_EQ(v.find("a")->text, "2");
  EXPECT_EQ(v.find("c"), nullptr);
  EXPECT_EQ(v.find("B"), nullptr);
  EXPECT_EQ(parse(R"(["b"])").find("b"), nullptr);
  EXPECT_EQ(parse(R"("b")").find("b"), nullptr);
}

TEST(Parse, ValueTypes) {
  Value v = parse(R"([null,true,false,1,"s",[],{}])");
  ASSERT_EQ(v.items.size(), 7u);
  EXPECT_TRUE(v.items[0].is_null());
  EXPECT_TRUE(v.items[1].is_bool());
  EXPECT_TRUE(v.items[1].boolean);
  EXPECT_TRUE(v.items[2].is_bool());
  EXPECT_FALSE(v.items[2].boolean);
  EXPECT_TRUE(v.items[3].is_number());
  EXPECT_TRUE(v.items[4].is_string());
  EXPECT_TRUE(v.items[5].is_array());
  EXPECT_TRUE(v.items[5].items.empty());
  EXPECT_TRUE(v.items[6].is_object());
  EXPECT_TRUE(v.items[6].members.empty());
}

// `integer` is the expected `is_integer_literal` result: true when the literal has no fraction and
// no exponent.
struct NumberCase {
  std::string literal;
  bool integer;
};

TEST(Parse, NumbersKeepTheirLiteralText) {
  // Integers far outside any 64-bit range still count as integer literals, while "128.0" and
  // "-0.0" do not. The flag therefore follows the spelling, not the value.
  const std::vector<NumberCase> cases = {
      {"0", true},
      {"-0", true},
      {"-12", true},
      {"255", true},
      {"18446744073709551615", true},
      {"18446744073709551616", true},
      {"-9223372036854775809", true},
      {"1234567890123456789012345", true},
      {"-1234567890123456789012345", true},
      {"128.0", false},
      {"-0.0", false},
      {"0.1", false},
      {"1e5", false},
      {"1E+5", false},
      {"3.0e-7", false},
      {"1e-400", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    Value v;
    // Brackets make each literal an array element, so only `items[0]` needs checking.
    ASSERT_NO_THROW(v = parse("[" + c.literal + "]"));
    ASSERT_EQ(v.items.size(), 1u);
    EXPECT_TRUE(v.items[0].is_number());
    EXPECT_EQ(v.items[0].text, c.literal);
    EXPECT_EQ(v.items[0].is_integer_literal(), c.integer);
  }
}

// Well-formed JSON even though no double holds it: a field decides whether
// it can take it, and an unknown key must still be skippable.
TEST(Parse, NumberBeyondDoubleRangeIsKeptAsWritten) {
  Value v;
  ASSERT_NO_THROW(v = parse("[1e400,-1e400]"));
  ASSERT_EQ(v.items.size(), 2u);
  EXPECT_EQ(v.items[0].text, "1e400");
  EXPECT_EQ(v.items[1].text, "-1e400");
}

// Number literals follow the JSON grammar exactly, alone, in an array and
// as a member value; what follows a literal must be structure or space, so
// junk after a number no double can hold is refused too.
TEST(Parse, NumberGrammar) {
  // Each literal from `kValidNumbers` is tried three ways: as the whole text, as an array element
  // and as a member value.
  for (const std::string& literal : testing::kValidNumbers) {
    for (const std::string& text : {literal, "[" + literal + "]", R"({"a":)" + literal + "}"}) {
      SCOPED_TRACE(text);
      Value v;
      ASSERT_NO_THROW(v = parse(text));
      // Picks the number out of whichever wrapper the current text uses; a bare literal is the
      // root itself.
      const Value& n = v.is_array() ? v.items.at(0) : v.is_object() ? v.members.at(0).value : v;
      EXPECT_TRUE(n.is_number());
      EXPECT_EQ(n.text, literal);
    }
  }
  for (const std::string& literal : testing::kInvalidNumbers) {
    for (const std::string& text :
         {literal, "[" + literal + "]", R"({"a":)" + literal + "}", "[" + literal + ",1]"}) {
      EXPECT_THROW(parse(text), ParseError) << text;
    }
  }
}

TEST(Parse, IntegerLiteralOnlyForNumbers) {
  // A string whose content looks like an integer is still not an integer literal.
  EXPECT_FALSE(parse(R"("5")").is_integer_literal());
  EXPECT_FALSE(parse("true").is_integer_literal());
  EXPECT_FALSE(parse("null").is_integer_literal());
}

TEST(Parse, DecodesEscapesInStringsAndKeys) {
  EXPECT_EQ(parse(R"("\u00e9")").text, "\xC3\xA9");
  EXPECT_EQ(parse(R"("\u00E9")").text, "\xC3\xA9");
  EXPECT_EQ(parse(R"("\u20ac")").text, "\xE2\x82\xAC");
  EXPECT_EQ(parse(R"("\ud83c\udfb5")").text, "\xF0\x9F\x8E\xB5");
  EXPECT_EQ(parse(R"("\"\\\/\b\f\n\r\t")").text, "\"\\/\b\f\n\r\t");
  EXPECT_EQ(parse(R"("a\u0000b")").text, "a\0b"s);
  Value v = parse(R"({"g\u0061in":1})");
  ASSERT_EQ(v.members.size(), 1u);
  EXPECT_EQ(v.members[0].key, "gain");
}

// Long plain runs are scanned a word at a time: a byte that ends the run
// must be found at any offset within a word.
TEST(Parse, StringScanStopsAtEveryStopByteWhereverItLies) {
  struct Case {
    std::string written;  // placed inside a plain run
    std::string decoded;  // empty: the text is refused
  };
  const std::vector<Case> cases = {
      {R"(\n)", "\n"},       {R"(\u00e9)", "\xC3\xA9"}, {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5"},     {"\x7F", "\x7F"},
      {"\x01", ""},          {"\x1F", ""},                {"\t", ""},
      {"\xC3(", ""},         {"\xFF", ""},                {"\xED\xA0\x80", ""},
      {"\"", ""},            {R"(\x)", ""},
  };
  // Offsets 0 to 19 slide the probe across every byte position within a word. The 20-byte tail
  // keeps a plain run after the probe as well.
  for (std::size_t offset = 0; offset < 20; ++offset) {
    const std::string head(offset, 'a');
    const std::string tail(20, 'b');
    for (const Case& c : cases) {
      const std::string text = "\"" + head + c.written + tail + "\"";
      SCOPED_TRACE(::testing::PrintToString(text));
      // An empty `decoded` marks a text that must be refused; no accepted case decodes to nothing.
      if (c.decoded.empty()) {
        EXPECT_THROW(parse(text), ParseError);
      } else {
        EXPECT_EQ(parse(text).text, head + c.decoded + tail);
      }
    }
  }
}

TEST(Parse, KeepsValidNonAsciiBytes) {
  // The expected text is the input without its two quotes, so valid multi-byte sequences and the
  // '/' pass through unchanged.
  const std::string text = "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF/\"";
  EXPECT_EQ(parse(text).text, text.substr(1, text.size() - 2));
}

// ---- nesting limit ---------------------------------------------------------

std::string nested_arrays(std::size_t depth) {
  // `depth` opening brackets followed by as many closing ones, so depth 2 gives "[[]]".
  return std::string(depth, '[') + std::string(depth, ']');
}

std::string nested_objects(std::size_t depth) {
  // Each level is an object whose key "a" holds the next level, and the innermost holds 1, so
  // depth 2 gives {"a":{"a":1}}.
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += R"({"a":)";
  s += "1";
  s += std::string(depth, '}');
  return s;
}

TEST(Parse, NestingUpToTheLimitIsAccepted) {
  Value v;
  ASSERT_NO_THROW(v = parse(nested_arrays(kMaxDepth)));
  // Walks down through first elements, counting array levels, to show that all `kMaxDepth` levels
  // were built.
  std::size_t depth = 0;
  for (const Value* p = &v; p != nullptr && p->is_array();
       p = p->items.empty() ? nullptr : &p->items[0]) {
    ++depth;
  }
  EXPECT_EQ(depth, kMaxDepth);
  EXPECT_NO_THROW(parse(nested_objects(kMaxDepth)));
}

TEST(Parse, NestingBeyondTheLimitIsRefused) {
  // One level past the limit is refused for either container kind.
  EXPECT_THROW(parse(nested_arrays(kMaxDepth + 1)), ParseError);
  EXPECT_THROW(parse(nested_objects(kMaxDepth + 1)), ParseError);
  // Mixed containers count alike.
  EXPECT_THROW(parse("[" + nested_objects(kMaxDepth) + "]"), ParseError);
}

TEST(Parse, HostileDepthIsRefusedWithoutExhaustingTheStack) {
  // With 100000 levels, `parse` must throw `ParseError` instead of crashing. This is checked for
  // unclosed brackets, closed brackets and unclosed objects.
  EXPECT_THROW(parse(std::string(100000, '[')), ParseError);
  EXPECT_THROW(parse(nested_arrays(100000)), ParseError);
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += R"({"a":)";
  EXPECT_THROW(parse(objects), ParseError);
}

// ---- UTF-8 check -----------------------------------------------------------

TEST(Utf8, ValidAndInvalidSequences) {
  // `valid` is the expected result of `is_valid_utf8` on `bytes`.
  struct Case {
    std::string bytes;
    bool valid;
  };
  // Empty input and a lone NUL count as valid here even though `parse` refuses raw NULs. The pairs
  // on either side of each range limit check that both edges are decided correctly.
  const std::vector<Case> cases = {
      {"", true},
      {"plain ascii\x7f", true},
      {"\0"s, true},
      {"\xC3\xA9", true},           // U+00E9
      {"\xDF\xBF", true},           // U+07FF
      {"\xE0\xA0\x80", true},       // U+0800
      {"\xED\x9F\xBF", true},       // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", true},       // U+E000, just above them
      {"\xEF\xBF\xBF", true},       // U+FFFF
      {"\xF0\x90\x80\x80", true},   // U+10000
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC0\x80", false},          // overlong NUL
      {"\xC1\xBF", false},          // overlong
      {"\xE0\x9F\xBF", false},      // overlong U+07FF
      {"\xF0\x8F\xBF\xBF", false},  // overlong U+FFFF
      {"\xED\xA0\x80", false},      // U+D800
      {"\xED\xBF\xBF", false},      // U+DFFF
      {"\xF4\x90\x80\x80", false},  // U+110000
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\x80", false},
      {"a\xC3", false},         // cut short at the end
      {"\xE2\x82z", false},     // continuation missing
      {"\xC3\xA9\xA9", false},  // stray continuation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
}

}  // namespace
}  // namespace vade::json

/*
 * Tests for reading named command arguments out of a parsed JSON body: one key with required_arg
 * or optional_arg, a whole record with read_args, a compact ArgSpec table with check_args, and a
 * bytes payload with raw_body. A refused argument throws ArgumentError, whose text the helpers
 * below return so each test can compare the exact sentence. The sentence is "invalid args `key`
 * for command `command`: reason". The reason repeats a long refused value only as a short excerpt.
 * Argument bodies let a later repeated key win. Records report their first bad field in declared
 * order, not body order.
 */
#include "json/args.h"
#include "json/writer.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vade::json {
namespace {

// A small record for the argument tests. Its members have defaults so a key missing from the body
// shows as the default ("n" for name, as the first test reads). json_name is the word the refusal
// uses in "expected struct Pair".
struct Pair {
  std::string name = "n";
  std::uint8_t level = 1;
  bool operator==(const Pair&) const = default;
  static constexpr std::string_view json_name = "Pair";
  // Self is the record, const or not. f is called once per member with its key and a reference to
  // it, in the order the reader follows.
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("name", self.name);
    f("level", self.level);
  }
};

// Returns the ArgumentError text, or "" when the read succeeds. Only ArgumentError is caught, so a
// ParseError from parse fails the test instead of passing as a reason.
template <class T>
std::string required_error(std::string_view args, std::string_view key, std::string_view command) {
  try {
    required_arg<T>(parse(args), key, command);
  } catch (const ArgumentError& e) {
    return e.what();
  }
  return "";
}

// Same as required_error, through optional_arg, where a missing or null key is no error and so
// yields "".
template <class T>
std::string optional_error(std::string_view args, std::string_view key, std::string_view command) {
  try {
    optional_arg<T>(parse(args), key, command);
  } catch (const ArgumentError& e) {
    return e.what();
  }
  return "";
}

TEST(RequiredArg, ReadsTheNamedArgument) {
  EXPECT_EQ(required_arg<float>(parse(R"({"db":-3.5})"), "db", "set_gain"), -3.5f);
  // The integer literal 2 is accepted for a float and read as 2.0f.
  EXPECT_EQ(required_arg<float>(parse(R"({"db":2})"), "db", "set_gain"), 2.0f);
  EXPECT_EQ(required_arg<std::string>(parse(R"({"key":"k","other":1})"), "key", "set_speakers"),
            "k");
  // The body gives only level, so name keeps its default "n": a missing key inside a record
  // argument is no error.
  EXPECT_EQ(required_arg<Pair>(parse(R"({"pair":{"level":3}})"), "pair", "cmd"), (Pair{"n", 3}));
  // 65535 is the top of the u16 range, so both elements are accepted.
  EXPECT_EQ(required_arg<std::vector<std::uint16_t>>(parse(R"({"v":[1,65535]})"), "v", "cmd"),
            (std::vector<std::uint16_t>{1, 65535}));
}

// In an argument body the last of repeated keys decides, at the top level and inside a nested
// record alike.
TEST(RequiredArg, LaterRepeatedKeyWins) {
  EXPECT_EQ(required_arg<float>(parse(R"({"db":1,"db":2})"), "db", "set_gain"), 2.0f);
  EXPECT_EQ(required_arg<Pair>(parse(R"({"p":{"level":1,"level":2}})"), "p", "cmd").level, 2);
}

// A missing key names the command and then the key in its reason. A value of the wrong kind says
// "invalid type", and one of the right kind out of range says "invalid value".
TEST(RequiredArg, RefusalTexts) {
  EXPECT_EQ(required_error<float>("{}", "db", "set_gain"),
            "invalid args `db` for command `set_gain`: command set_gain missing required key db");
  // The key is matched exactly.
  EXPECT_EQ(required_error<float>(R"({"DB":1})", "db", "set_gain"),
            "invalid args `db` for command `set_gain`: command set_gain missing required key db");
  // null in place of a record is refused, and the reason names the record by its json_name.
  EXPECT_EQ(required_error<Pair>(R"({"settings":null})", "settings", "save_settings"),
            "invalid args `settings` for command `save_settings`: invalid type: null, expected "
            "struct Pair");
  // -1 and 256 lie just outside u8's 0..255, so both are "invalid value" with the literal
  // repeated.
  EXPECT_EQ(required_error<std::uint8_t>(R"({"channels":-1})", "channels", "set_input_channels"),
            "invalid args `channels` for command `set_input_channels`: invalid value: integer "
            "`-1`, expected u8");
  EXPECT_EQ(required_error<std::uint8_t>(R"({"channels":256})", "channels", "set_input_channels"),
            "invalid args `channels` for command `set_input_channels`: invalid value: integer "
            "`256`, expected u8");
  // A fraction makes the literal a floating point, which an unsigned field refuses by kind, not by
  // range.
  EXPECT_EQ(required_error<std::uint8_t>(R"({"channels":1.5})", "channels", "set_input_channels"),
            "invalid args `channels` for command `set_input_channels`: invalid type: floating "
            "point `1.5`, expected u8");
  // A bad field inside a record gives the field's own reason with no path to it. 2.0 is refused
  // for u8 although its value is whole, because it is written with a fraction.
  EXPECT_EQ(required_error<Pair>(R"({"p":{"level":2.0}})", "p", "cmd"),
            "invalid args `p` for command `cmd`: invalid type: floating point `2.0`, expected u8");
  // Only the start is pinned here; the wording after "expected " for a float is left open.
  EXPECT_TRUE(
      required_error<float>(R"({"db":"x"})", "db", "set_gain")
          .starts_with(
              R"(invalid args `db` for command `set_gain`: invalid type: string "x", expected )"));
  EXPECT_TRUE(required_error<std::string>(R"({"key":null})", "key", "set_speakers")
                  .starts_with("invalid args `key` for command `set_speakers`: invalid type: null, "
                               "expected "));
  // 0 is not taken as false: a boolean needs a JSON boolean.
  EXPECT_TRUE(required_error<bool>(R"({"on":0})", "on", "cmd")
                  .starts_with("invalid args `on` for command `cmd`: invalid type: integer `0`"));
}

// A refused value is repeated as a short excerpt: at most kExcerptBytes
// bytes, cut before a character the cut would split, marked with "…".
TEST(RequiredArg, LongRefusedValuesAreCutToAnExcerpt) {
  // 80 bytes is where these cases show the excerpt being cut.
  const std::string a80(80, 'a');
  const std::string prefix = "invalid args `db` for command `set_gain`: invalid type: string ";
  struct Case {
    std::string value;    // the string sent
    std::string quoted;   // how the sentence repeats it
  };
  // Traced: 80 a's plus a 2-byte character is cut at 80, and the character is dropped. With 79
  // a's, that character would straddle byte 80, so the cut falls at 79. A 3-byte character after
  // 78 a's and a 4-byte one after 77 are dropped the same way. After 76 a's a 4-byte character
  // ends exactly at byte 80 and is kept. Exactly 80 bytes gets no mark.
  const std::vector<Case> cases = {
      {std::string(10000, 'a'), "\"" + a80 + "…\""},
      {a80, "\"" + a80 + "\""},
      {a80 + "b", "\"" + a80 + "…\""},
      {a80 + "\xC3\xA9", "\"" + a80 + "…\""},
      {std::string(79, 'a') + "\xC3\xA9" + std::string(9000, 'b'),
       "\"" + std::string(79, 'a') + "…\""},
      {std::string(78, 'a') + "\xE2\x82\xAC" + std::string(9000, 'b'),
       "\"" + std::string(78, 'a') + "…\""},
      {std::string(77, 'a') + "\xF0\x9F\x8E\xB5" + std::string(9000, 'b'),
       "\"" + std::string(77, 'a') + "…\""},
      {std::string(76, 'a') + "\xF0\x9F\x8E\xB5" + std::string(9000, 'b'),
       "\"" + std::string(76, 'a') + "\xF0\x9F\x8E\xB5…\""},
      // Cut first, escaped after.
      {std::string(5000, '"'), "\"" + [] {
         // 80 escaped quotes: the cut counts the 80 bytes of the value, so the escaping after it
         // doubles them to 160 characters.
         std::string e;
         for (int i = 0; i < 80; ++i) e += "\\\"";
         return e;
       }() + "…\""},
  };
  for (const Case& c : cases) {
    std::string body = R"({"db":)";
    // Escaping the value keeps the body valid JSON whatever bytes it holds, so every case reaches
    // the argument reader instead of the parser.
    append_escaped(body, c.value);
    body += "}";
    // The streamed size tells which case failed.
    EXPECT_EQ(required_error<float>(body, "db", "set_gain"),
              prefix + c.quoted + ", expected f32")
        << c.value.size() << " bytes";
  }
  // Number literals are cut the same way.
  EXPECT_EQ(required_error<std::uint8_t>(R"({"n":)" + std::string(10000, '7') + "}", "n", "cmd"),
            "invalid args `n` for command `cmd`: invalid value: integer `" + std::string(80, '7') +
                "…`, expected u8");
  // "1." counts against the 80 bytes, leaving room for 78 fives.
  EXPECT_EQ(required_error<bool>(R"({"n":1.)" + std::string(10000, '5') + "}", "n", "cmd"),
            "invalid args `n` for command `cmd`: invalid type: floating point `1." +
                std::string(78, '5') + "…`, expected a boolean");
}

TEST(RequiredArg, TextHelpers) {
  // The two pieces the refusal sentence is built from, checked apart from any read.
  EXPECT_EQ(missing_key_reason("set_gain", "db"), "command set_gain missing required key db");
  EXPECT_EQ(argument_error_text("a", "b", "c"), "invalid args `a` for command `b`: c");
}

// A missing key and an explicit null both give nullopt, for a scalar, a string and a record alike.
TEST(OptionalArg, MissingOrNullIsNone) {
  EXPECT_EQ(optional_arg<std::uint32_t>(parse("{}"), "n", "cmd"), std::nullopt);
  EXPECT_EQ(optional_arg<std::uint32_t>(parse(R"({"n":null})"), "n", "cmd"), std::nullopt);
  EXPECT_EQ(optional_arg<std::string>(parse(R"({"s":null})"), "s", "cmd"), std::nullopt);
  EXPECT_EQ(optional_arg<Pair>(parse(R"({"p":null})"), "p", "cmd"), std::nullopt);
  // The later of repeated keys decides, null included.
  EXPECT_EQ(optional_arg<std::uint32_t>(parse(R"({"n":5,"n":null})"), "n", "cmd"), std::nullopt);
}

TEST(OptionalArg, PresentValueIsReadWithTheSameRules) {
  EXPECT_EQ(optional_arg<std::uint32_t>(parse(R"({"n":5})"), "n", "cmd"), 5u);
  // null followed by 6: the later key decides, so the value is 6.
  EXPECT_EQ(optional_arg<std::uint32_t>(parse(R"({"n":null,"n":6})"), "n", "cmd"), 6u);
  // An empty string is a present value, not none.
  EXPECT_EQ(optional_arg<std::string>(parse(R"({"s":""})"), "s", "cmd"), "");
  // A present value goes through the same range and kind checks as required_arg and throws the
  // same sentences.
  EXPECT_EQ(optional_error<std::uint32_t>(R"({"n":-1})", "n", "cmd"),
            "invalid args `n` for command `cmd`: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(optional_error<std::uint32_t>(R"({"n":0.5})", "n", "cmd"),
            "invalid args `n` for command `cmd`: invalid type: floating point `0.5`, expected u32");
  EXPECT_EQ(
      optional_error<Pair>(R"({"p":"x"})", "p", "cmd"),
      R"(invalid args `p` for command `cmd`: invalid type: string "x", expected struct Pair)");
}

// ---- whole argument records -------------------------------------------------

struct Move {
  // Move has no json_name. Its declared order deck, cmd, value decides which bad argument is
  // reported first. value being optional lets it be missing or null.
  std::uint64_t deck = 0;
  std::string cmd;
  std::optional<double> value;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("deck", self.deck);
    f("cmd", self.cmd);
    f("value", self.value);
  }
};

// Builds a JSON request: name plus the parsed body, which may be any JSON value, not just an
// object.
Request request(std::string name, std::string_view body) {
  Request r;
  r.name = std::move(name);
  r.args = parse(body);
  return r;
}

// Builds a request that carries the bytes "abc" as a payload instead of JSON arguments.
Request raw(std::string name) {
  Request r;
  r.name = std::move(name);
  r.raw = true;
  r.bytes = "abc";
  return r;
}

// Returns the ArgumentError text from reading the whole record, or "" when every field reads.
template <class T>
std::string args_error(const Request& r) {
  try {
    read_args<T>(r);
  } catch (const ArgumentError& e) {
    return e.what();
  }
  return "";
}

TEST(ReadArgs, ReadsEveryFieldInDeclaredOrder) {
  // Keys arrive in another order than declared; each field is found by name.
  const Move m = read_args<Move>(request("deck_cmd", R"({"value":2.5,"cmd":"seek","deck":1})"));
  EXPECT_EQ(m.deck, 1u);
  EXPECT_EQ(m.cmd, "seek");
  EXPECT_EQ(m.value, 2.5);
  EXPECT_EQ(read_args<Move>(request("deck_cmd", R"({"deck":0,"cmd":"play"})")).value, std::nullopt);
  EXPECT_EQ(read_args<Move>(request("deck_cmd", R"({"deck":0,"cmd":"x","value":null})")).value,
            std::nullopt);
  // "a" for deck is overridden by the later 0 and never read, so no error arises.
  EXPECT_EQ(read_args<Move>(request("deck_cmd", R"({"deck":"a","deck":0,"cmd":"x"})")).deck, 0u);
}

TEST(ReadArgs, FirstBadArgumentInDeclaredOrderWins) {
  struct Case {
    const char* body;  // nullptr: a raw body
    const char* error;
  };
  // The first case has all three fields bad, and deck, first in declared order, is reported. With
  // deck missing the missing key wins over the bad cmd and value. A bytes payload fails at the
  // first field, deck.
  const Case cases[] = {
      {R"({"value":"v","cmd":5,"deck":"a"})",
       R"(invalid args `deck` for command `deck_cmd`: invalid type: string "a", expected u64)"},
      {R"({"value":"v","cmd":5})",
       "invalid args `deck` for command `deck_cmd`: command deck_cmd missing required key deck"},
      {R"({"deck":0,"value":"v"})",
       "invalid args `cmd` for command `deck_cmd`: command deck_cmd missing required key cmd"},
      {R"({"deck":0,"cmd":"seek","value":"v"})",
       R"(invalid args `value` for command `deck_cmd`: invalid type: string "v", expected f64)"},
      {nullptr,
       "invalid args `deck` for command `deck_cmd`: command deck_cmd expected a value for key deck "
       "but the IPC call used a bytes payload"},
  };
  for (const Case& c : cases) {
    const Request r = c.body ? request("deck_cmd", c.body) : raw("deck_cmd");
    EXPECT_EQ(args_error<Move>(r), c.error) << (c.body ? c.body : "raw");
  }
  // Without arguments any body will do.
  EXPECT_EQ(args_error<NoArgs>(raw("mixer_status")), "");
  EXPECT_EQ(args_error<NoArgs>(request("mixer_status", "[1]")), "");
}

TEST(ReadArgs, FixedLengthArrays) {
  using Three = std::array<float, 3>;
  // Integer literals are accepted as elements of a float array.
  EXPECT_EQ(required_arg<Three>(parse(R"({"g":[1,2.5,-3]})"), "g", "cmd"), (Three{1, 2.5f, -3}));
  struct Case {
    const char* body;
    const char* reason;
  };
  // The length must be exactly 3, shorter or longer. A bad element reports the element's own
  // expected type (f32), not the array's.
  const Case cases[] = {
      {R"({"g":[1,2]})", "invalid length 2, expected an array of length 3"},
      {R"({"g":[1,2,3,4]})", "invalid length 4, expected an array of length 3"},
      {R"({"g":{}})", "invalid type: map, expected an array of length 3"},
      {R"({"g":null})", "invalid type: null, expected an array of length 3"},
      {R"({"g":[1,2,"3"]})", R"(invalid type: string "3", expected f32)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(required_error<Three>(c.body, "g", "cmd"),
              std::string("invalid args `g` for command `cmd`: ") + c.reason)
        << c.body;
  }
}

// ---- compact descriptions ---------------------------------------------------

TEST(CheckArgs, SameRulesAsRecords) {
  // Each entry pairs a key with a checker for that key's type, mirroring Move's fields and order.
  const ArgSpec specs[] = {{"deck", check_arg<std::uint64_t>},
                           {"cmd", check_arg<std::string>},
                           {"value", check_arg<std::optional<double>>},
                           {}};
  // The same catch-and-return pattern as args_error, applied to check_args.
  auto error = [&](const Request& r) -> std::string {
    try {
      check_args(r, specs);
    } catch (const ArgumentError& e) {
      return e.what();
    }
    return "";
  };
  // One valid body and three bodies with different first faults. Each must give check_args the
  // same text as read_args<Move>, "" included.
  for (const char* body : {R"({"deck":0,"cmd":"play"})", R"({"value":"v","cmd":5,"deck":"a"})",
                           R"({"deck":0,"value":"v"})", R"({"deck":0,"cmd":"x","value":"v"})"}) {
    const Request r = request("deck_cmd", body);
    EXPECT_EQ(error(r), args_error<Move>(r)) << body;
  }
  EXPECT_EQ(error(raw("deck_cmd")), args_error<Move>(raw("deck_cmd")));
}

TEST(CheckArgs, RawBodies) {
  // The "" key goes with checkers that look at the payload kind instead of a named argument.
  const ArgSpec audio[] = {{"", check_raw_audio}};
  const ArgSpec data[] = {{"", check_raw_data}};
  EXPECT_NO_THROW(check_args(raw("call_audio_in"), audio));
  EXPECT_NO_THROW(check_args(raw("video_packet"), data));
  try {
    // A JSON body where raw audio is wanted is refused with the checker's text alone, without the
    // "invalid args" sentence.
    check_args(request("call_audio_in", R"({"samples":[]})"), audio);
    ADD_FAILURE() << "accepted a JSON body";
  } catch (const ArgumentError& e) {
    EXPECT_STREQ(e.what(), "expected raw audio");
  }
  Request r = request("video_packet", "{}");
  // The inner catch checks the text and rethrows, so EXPECT_THROW also confirms that the exception
  // type is ArgumentError.
  EXPECT_THROW(
      {
        try {
          raw_body(r, "expected raw data");
        } catch (const ArgumentError& e) {
          EXPECT_STREQ(e.what(), "expected raw data");
          throw;
        }
      },
      ArgumentError);
  Request bytes = raw("video_packet");
  // On a bytes request raw_body returns the payload itself.
  EXPECT_EQ(raw_body(bytes, "expected raw data"), "abc");
}

}  // namespace
}  // namespace vade::json

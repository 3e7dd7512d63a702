#include "json/args.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vade::json {
namespace {

struct Pair {
  std::string name = "n";
  std::uint8_t level = 1;
  bool operator==(const Pair&) const = default;
  static constexpr std::string_view json_name = "Pair";
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("name", self.name);
    f("level", self.level);
  }
};

template <class T>
std::string required_error(std::string_view args, std::string_view key, std::string_view command) {
  try {
    required_arg<T>(parse(args), key, command);
  } catch (const ArgumentError& e) {
    return e.what();
  }
  return "";
}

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
  EXPECT_EQ(required_arg<float>(parse(R"({"db":2})"), "db", "set_gain"), 2.0f);
  EXPECT_EQ(required_arg<std::string>(parse(R"({"key":"k","other":1})"), "key", "set_speakers"),
            "k");
  EXPECT_EQ(required_arg<Pair>(parse(R"({"pair":{"level":3}})"), "pair", "cmd"), (Pair{"n", 3}));
  EXPECT_EQ(required_arg<std::vector<std::uint16_t>>(parse(R"({"v":[1,65535]})"), "v", "cmd"),
            (std::vector<std::uint16_t>{1, 65535}));
}

TEST(RequiredArg, LaterRepeatedKeyWins) {
  EXPECT_EQ(required_arg<float>(parse(R"({"db":1,"db":2})"), "db", "set_gain"), 2.0f);
  EXPECT_EQ(required_arg<Pair>(parse(R"({"p":{"level":1,"level":2}})"), "p", "cmd").level, 2);
}

TEST(RequiredArg, RefusalTexts) {
  EXPECT_EQ(required_error<float>("{}", "db", "set_gain"),
            "invalid args `db` for command `set_gain`: command set_gain missing required key db");
  // The key is matched exactly.
  EXPECT_EQ(required_error<float>(R"({"DB":1})", "db", "set_gain"),
            "invalid args `db` for command `set_gain`: command set_gain missing required key db");
  EXPECT_EQ(required_error<Pair>(R"({"settings":null})", "settings", "save_settings"),
            "invalid args `settings` for command `save_settings`: invalid type: null, expected "
            "struct Pair");
  EXPECT_EQ(required_error<std::uint8_t>(R"({"channels":-1})", "channels", "set_input_channels"),
            "invalid args `channels` for command `set_input_channels`: invalid value: integer "
            "`-1`, expected u8");
  EXPECT_EQ(required_error<std::uint8_t>(R"({"channels":256})", "channels", "set_input_channels"),
            "invalid args `channels` for command `set_input_channels`: invalid value: integer "
            "`256`, expected u8");
  EXPECT_EQ(required_error<std::uint8_t>(R"({"channels":1.5})", "channels", "set_input_channels"),
            "invalid args `channels` for command `set_input_channels`: invalid type: floating "
            "point `1.5`, expected u8");
  EXPECT_EQ(required_error<Pair>(R"({"p":{"level":2.0}})", "p", "cmd"),
            "invalid args `p` for command `cmd`: invalid type: floating point `2.0`, expected u8");
  EXPECT_TRUE(
      required_error<float>(R"({"db":"x"})", "db", "set_gain")
          .starts_with(
              R"(invalid args `db` for command `set_gain`: invalid type: string "x", expected )"));
  EXPECT_TRUE(required_error<std::string>(R"({"key":null})", "key", "set_speakers")
                  .starts_with("invalid args `key` for command `set_speakers`: invalid type: null, "
                               "expected "));
  EXPECT_TRUE(required_error<bool>(R"({"on":0})", "on", "cmd")
                  .starts_with("invalid args `on` for command `cmd`: invalid type: integer `0`"));
}

TEST(RequiredArg, TextHelpers) {
  EXPECT_EQ(missing_key_reason("set_gain", "db"), "command set_gain missing required key db");
  EXPECT_EQ(argument_error_text("a", "b", "c"), "invalid args `a` for command `b`: c");
}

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
  EXPECT_EQ(optional_arg<std::uint32_t>(parse(R"({"n":null,"n":6})"), "n", "cmd"), 6u);
  EXPECT_EQ(optional_arg<std::string>(parse(R"({"s":""})"), "s", "cmd"), "");
  EXPECT_EQ(optional_error<std::uint32_t>(R"({"n":-1})", "n", "cmd"),
            "invalid args `n` for command `cmd`: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(optional_error<std::uint32_t>(R"({"n":0.5})", "n", "cmd"),
            "invalid args `n` for command `cmd`: invalid type: floating point `0.5`, expected u32");
  EXPECT_EQ(
      optional_error<Pair>(R"({"p":"x"})", "p", "cmd"),
      R"(invalid args `p` for command `cmd`: invalid type: string "x", expected struct Pair)");
}

}  // namespace
}  // namespace vade::json

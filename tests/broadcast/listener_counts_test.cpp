// Reading listener counts from the three kinds of statistics page.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "broadcast/stream/listener_stats.h"
#include "json/value.h"

namespace vade::broadcast {
namespace {

using Counts = std::optional<ListenerCounts>;
// Stands both for a single missing count and for a page with no usable counts at all.
constexpr auto none = std::nullopt;

// The body is split at commas: field 1 is current, field 3 peak, field 4 maximum; field 2 is never
// read. Tags match in any case, fields are trimmed and may start with "+", and a bad later field
// clears only that count, while an unreadable first field gives no result. Counts are 32-bit
// unsigned: 4294967295 passes, 4294967296 fails.
TEST(ListenerCounts, SevenHtml) {
  const struct {
    std::string_view page;
    Counts counts;
  } cases[] = {
      {"<html><body>12,1,40,100,9,128,Some Song</body></html>", ListenerCounts{12, 40, 100}},
      {"<HTML><BODY>12,1,40,100,9,128,Some Song</BODY></HTML>", ListenerCounts{12, 40, 100}},
      {"12", ListenerCounts{12, none, none}},
      {"  +7 , 1, x ,\t5 ", ListenerCounts{7, none, 5}},
      {"<body>3,1</body>", ListenerCounts{3, none, none}},
      {"<body>Listeners: 3</body>", none},
      {"<body></body>", none},
      {"<body>-1,1,2,3</body>", none},
      {"<body>4294967296,1,2,3</body>", none},  // beyond 32 bits
      {"<body>4294967295,1,2,3</body>", ListenerCounts{4294967295u, 2, 3}},
      // The body ends at the first closing tag after it begins.
      {"<body>5,1,6,7</body>8,8,8,8</body>", ListenerCounts{5, 6, 7}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_7html(c.page), c.counts) << c.page;
}

// Accepts a non-negative integer either as a JSON number or as a string of digits with an optional
// "+"; rejects signs alone, inner spaces, fractions and exponents even when whole, values beyond
// 32 bits, null and booleans.
TEST(ListenerCounts, ShoutcastTwoCountValues) {
  const struct {
    std::string_view json;
    std::optional<std::uint32_t> count;
  } cases[] = {
      {"7", 7u},
      {"0", 0u},
      {R"("7")", 7u},
      {R"("+5")", 5u},
      {R"("+")", none},
      {R"("-")", none},
      {R"("-3")", none},
      {R"("")", none},
      {R"(" 7")", none},
      {"-1", none},
      {"7.0", none},
      {"7e0", none},
      {"4294967296", none},
      {"null", none},
      {"true", none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_shoutcast2_count(json::parse(c.json)), c.count) << c.json;
  }
}

// The current count is required; peak and maximum are read field by field, so a bad peak leaves
// just that count empty. Anything other than a JSON object gives no result.
TEST(ListenerCounts, ShoutcastTwoPage) {
  const struct {
    std::string_view body;
    Counts counts;
  } cases[] = {
      {R"({"currentlisteners": "7", "peaklisteners": 9})", ListenerCounts{7, 9, none}},
      {R"({"currentlisteners":3,"peaklisteners":"x","maxlisteners":50})",
       ListenerCounts{3, none, 50}},
      {R"({"currentlisteners": -1})", none},
      {R"({"peaklisteners": 1})", none},
      {R"([7])", none},
      {"<html>not json</html>", none},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_shoutcast2_stats(c.body), c.counts) << c.body;
}

// "source" may be an array or a single object. The mount matches the end of listenurl with or
// without a leading slash; several sources with no match give nothing, while a lone source is used
// whatever its mount. Listeners must be a non-negative integer number, not a string; a bad peak
// clears only the peak, and the maximum is never filled.
TEST(ListenerCounts, IcecastSourceMatching) {
  const std::string two = R"({"icestats":{"source":[
      {"listenurl":"http://h:8000/vade","listeners":1,"listener_peak":2},
      {"listenurl":"http://h:8000/stream","listeners":5,"listener_peak":8}]}})";
  const std::string one_other = R"({"icestats":{"source":
      {"listenurl":"http://h:8000/other","listeners":4}}})";
  const struct {
    std::string body;
    std::string_view mount;
    Counts counts;
  } cases[] = {
      {two, "stream", ListenerCounts{5, 8, none}},
      {two, "/vade", ListenerCounts{1, 2, none}},
      {two, "elsewhere", none},  // two sources, neither matching
      {one_other, "stream", ListenerCounts{4, none, none}},  // the only one is used
      {R"({"icestats":{"source":[{"listenurl":"x/stream","listeners":-2}]}})", "stream", none},
      {R"({"icestats":{"source":[{"listenurl":"x/stream","listeners":2.5}]}})", "stream", none},
      {R"({"icestats":{"source":[{"listenurl":"x/stream","listeners":"2"}]}})", "stream", none},
      {R"({"icestats":{"source":[{"listenurl":"x/s","listeners":2,"listener_peak":-1}]}})",
       "s", ListenerCounts{2, none, none}},
      {R"({"icestats":{}})", "stream", none},
      {R"({"icestats":{"source":[]}})", "stream", none},
      {"not json", "stream", none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_icecast_stats(c.body, c.mount), c.counts) << c.mount << " " << c.body;
  }
}

}  // namespace
}  // namespace vade::broadcast

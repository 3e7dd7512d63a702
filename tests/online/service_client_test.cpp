/*
 * Tests post_json and the call, remote and weather exchanges against a local HTTPS fake service.
 * PostJson points CURL_CA_BUNDLE at the fake's certificate authority before each test and removes
 * it afterwards. ServiceFamily also sets the service address variable so each exchange's built-in
 * path lands on the fake. The outcome helper reduces every result to one string: either the
 * reply's JSON written back compactly, or "error: " followed by the failure sentence. The checks
 * cover the sent body's form, which replies count as answers, size limits, time-outs, unreachable
 * hosts, redirects, and how the service address and its host are formed.
 */
#include "online/service_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <variant>

#include "common/service_fake.h"
#include "json/value.h"
#include "json/writer.h"

namespace vade::online {
namespace {

using testing::FakeReply;
using testing::FakeRequest;
using testing::ServiceFake;

// post_json's text when no connection can be made, the time-out passes, the certificate is not
// trusted, or the address is plain http. The host is named in it.
constexpr const char* kUnreachable = "Can't reach 127.0.0.1 — check the internet and try again.";
// post_json's text for a reply that is not one complete JSON value, that is too long, or that
// holds invalid UTF-8.
constexpr const char* kBadReply = "127.0.0.1 sent something unexpected. Try again in a minute.";

// Writes the parsed value back as compact JSON, so a reply can be compared as text.
std::string text_of(const json::Value& v) {
  std::string out;
  json::Writer w(out);
  w.value(v);
  return out;
}

// The reply as the JSON text it parsed to, or "error: " and the sentence.
std::string outcome(const ServiceReply& reply) {
  if (const auto* failure = std::get_if<std::string>(&reply)) return "error: " + *failure;
  return text_of(std::get<json::Value>(reply));
}

class PostJson : public ::testing::Test {
 protected:
  // The variable is process-wide; the third argument replaces any value already set, and TearDown
  // removes it so later tests do not inherit it.
  void SetUp() override { ::setenv("CURL_CA_BUNDLE", fake_.ca_file().c_str(), 1); }
  void TearDown() override { ::unsetenv("CURL_CA_BUNDLE"); }

  std::string url() const { return fake_.base_url() + "/lic/weather.php"; }
  void reply(FakeReply r) {
    fake_.answer([r](const FakeRequest&) { return r; });
  }

  ServiceFake fake_;
};

// The fake answers once; the check is on what it received.
TEST_F(PostJson, SendsOneCompactBodyWithKeysInByteOrder) {
  reply({200, R"({"ok":true})"});
  // Nested objects are sorted too, arrays keep their order, a repeated key
  // keeps its later value, and upper case and non-ASCII sort by their bytes.
  const json::Value body = json::parse(
      R"({ "z": 1, "a": {"y": [3, {"b": 2, "a": 1}], "x": null}, "é": "ü", "B": true, "a2": 1.50, "z": 2 })");
  // The reply is only a sanity check; the assertions that follow are about the request.
  EXPECT_EQ(outcome(post_json(url(), body)), R"({"ok":true})");

  const auto seen = fake_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/lic/weather.php");
  // Keys follow byte order: "B" (0x42) before "a" (0x61), "a" before "a2" before "z", and "é",
  // whose UTF-8 lead byte is above ASCII, last. "z" keeps its later value 2, and 1.50 keeps its
  // written form.
  EXPECT_EQ(seen[0].body,
            R"({"B":true,"a":{"x":null,"y":[3,{"a":1,"b":2}]},"a2":1.50,"z":2,"é":"ü"})");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].user_agent, "VORELL-Vade");
}

// Any reply that parses as one JSON value is the result, whatever the status.
TEST_F(PostJson, AnyJsonReplyIsTheResultWhateverItsStatus) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {200, R"({"ok":false,"error":"Nope"})", R"({"ok":false,"error":"Nope"})"},
      {500, R"({"ok":false,"error":"Broken"})", R"({"ok":false,"error":"Broken"})"},
      {404, "[1,2]", "[1,2]"},
      {200, " \"just a text\"\n", R"("just a text")"},
      {200, "null", "null"},
      {200, "12.50", "12.50"},
      {200, "<html>Bad gateway</html>", std::string("error: ") + kBadReply},
      {502, "", std::string("error: ") + kBadReply},
      {200, R"({"ok":true} trailing)", std::string("error: ") + kBadReply},
      {200, "\"\xff\"", std::string("error: ") + kBadReply},
  };
  // Whitespace around the value is allowed, and numbers keep their written form ("12.50"). HTML,
  // an empty body, text after the value, and an invalid byte inside a string all give kBadReply.
  for (const Case& c : cases) {
    reply({c.status, c.body});
    EXPECT_EQ(outcome(post_json(url(), json::parse("{}"))), c.want) << c.status << " " << c.body;
  }
}

// Replies of up to 100000 bytes are read.
TEST_F(PostJson, ReadsAtMostOneHundredThousandBytes) {
  // A text of n bytes in all: the quotes and n - 2 letters.
  const auto json_of_size = [](std::size_t n) { return "\"" + std::string(n - 2, 'a') + "\""; };
  reply({200, json_of_size(100000)});
  // A plain string is written back unchanged, so the outcome has the reply's exact length.
  EXPECT_EQ(outcome(post_json(url(), json::parse("{}"))).size(), 100000u);
  reply({200, json_of_size(100001)});
  // One byte over the limit gives the bad-reply text, not a cut-off value.
  EXPECT_EQ(outcome(post_json(url(), json::parse("{}"))), std::string("error: ") + kBadReply);
  reply({200, json_of_size(150000)});
  EXPECT_EQ(outcome(post_json(url(), json::parse("{}"))), std::string("error: ") + kBadReply);
}

// First, a reply held back 3000 ms against a 1000 ms limit counts as unreachable.
TEST_F(PostJson, TheTimeOutCoversTheWholeExchange) {
  const PostLimits one_second{std::chrono::milliseconds(1000)};
  reply({200, "{}", "application/json", std::chrono::milliseconds(3000)});
  EXPECT_EQ(outcome(post_json(url(), json::parse("{}"), one_second)),
            std::string("error: ") + kUnreachable);

  // Every byte comes well within the time-out, the whole reply does not:
  // the read error's own text.
  FakeReply slow{200, R"({"ok":true,"pad":"xxxxxxxxxxxxxxxxxxxxxxxx"})"};
  // Each pause of 150 ms is under the limit, yet the whole exchange runs past it.
  slow.trickle = std::chrono::milliseconds(150);
  reply(slow);
  const auto start = std::chrono::steady_clock::now();
  const std::string got = outcome(post_json(url(), json::parse("{}"), one_second));
  // Finishing in under 3000 ms shows the time-out ends the exchange early rather than waiting for
  // the last byte.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
  EXPECT_TRUE(got.starts_with("error: ")) << got;
  // The failure is neither fixed text, so it is the read error's own message.
  EXPECT_NE(got, std::string("error: ") + kUnreachable);
  EXPECT_NE(got, std::string("error: ") + kBadReply);
}

TEST_F(PostJson, AReplyThatBreaksOffGivesTheReadErrorsOwnText) {
  // A body of 18 + 5000 + 2 = 5020 bytes; the fake breaks off after 100 of them.
  FakeReply r{200, R"({"ok":true,"pad":")" + std::string(5000, 'x') + "\"}"};
  r.break_after = 100;
  reply(r);
  const std::string got = outcome(post_json(url(), json::parse("{}")));
  ASSERT_TRUE(got.starts_with("error: ")) << got;
  EXPECT_NE(got, std::string("error: ") + kUnreachable);
  EXPECT_NE(got, std::string("error: ") + kBadReply);
  // Longer than the 7 characters of "error: ", so the read error's text is not empty.
  EXPECT_GT(got.size(), 7u);
}

TEST_F(PostJson, NoConnectionUntrustedCertificateOrPlainHttpIsUnreachable) {
  reply({200, "{}"});
  // Nothing listens on the fake's port once it is gone.
  std::string closed;
  {
    // When this block ends, the fake shuts down and its port no longer listens; only its URL is
    // kept.
    ServiceFake gone;
    closed = gone.base_url() + "/lic/stream.php";
  }
  EXPECT_EQ(outcome(post_json(closed, json::parse("{}"))), std::string("error: ") + kUnreachable);

  // Without the test authority the certificate is not trusted.
  ::setenv("CURL_CA_BUNDLE", "/nonexistent/ca.pem", 1);
  // With a bundle path where the test expects no file, the fake's certificate cannot be verified.
  EXPECT_EQ(outcome(post_json(url(), json::parse("{}"))), std::string("error: ") + kUnreachable);
  ::setenv("CURL_CA_BUNDLE", fake_.ca_file().c_str(), 1);

  // The service is reached over https only.
  const std::string plain = "http://127.0.0.1:" + url().substr(url().rfind(':') + 1);
  EXPECT_EQ(outcome(post_json(plain, json::parse("{}"))), std::string("error: ") + kUnreachable);
  // None of the three attempts reached the fake as a request, including the HTTPS one with the
  // untrusted certificate.
  EXPECT_TRUE(fake_.requests().empty());
}

// The dedicated exchanges and weather, with the service's base address on
// the fake.
class ServiceFamily : public PostJson {
 protected:
  // The base class sets the CA bundle first. The address is then set so each exchange's built-in
  // path goes to the fake.
  void SetUp() override {
    PostJson::SetUp();
    ::setenv("VORELL_SERVICE_URL", fake_.base_url().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VORELL_SERVICE_URL");
    // The address is removed before the base class clears the bundle, in reverse order of SetUp.
    PostJson::TearDown();
  }
};

// Call and remote failures to connect use this shorter text, distinct from kUnreachable.
constexpr const char* kCallUnreachable = "Can't reach 127.0.0.1 (check the internet)";
constexpr const char* kCallBadReply = "The call service sent something unexpected";
constexpr const char* kRemoteBadReply = "The remote service sent something unexpected";
// Weather's refusal for a reply whose "ok" is not true, unless it carries a string error.
constexpr const char* kNoWeather = "Weather isn't available right now.";

// call, remote and weather outcomes for one request.
struct Outcomes {
  std::string call, remote, weather;
  bool operator==(const Outcomes&) const = default;
};

// Lets GoogleTest print both Outcomes when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Outcomes& o) {
  return os << "{call: " << o.call << " | remote: " << o.remote << " | weather: " << o.weather
            << "}";
}

// Runs each exchange once on the same request. When no time-out other than the default is given,
// call and remote use their own kCallLimits and kRemoteLimits, and weather gets the default
// PostLimits. A custom time-out applies to all three.
Outcomes all_three(const json::Value& request, const PostLimits& short_limits = {}) {
  const bool custom = short_limits.timeout != PostLimits{}.timeout;
  return {outcome(call_service_task(request, custom ? short_limits : kCallLimits)),
          outcome(remote_service_task(request, custom ? short_limits : kRemoteLimits)),
          outcome(weather_task(request, short_limits))};
}

TEST_F(ServiceFamily, EachExchangePostsToItsOwnPathWithTheRequestCompactAndSorted) {
  reply({200, R"({"ok":true})"});
  const json::Value request =
      json::parse(R"({"unit": "c", "a": "get", "places": [{"lon": 4.35, "lat": 50.85}]})");
  EXPECT_EQ(all_three(request), (Outcomes{R"({"ok":true})", R"({"ok":true})", R"({"ok":true})"}));
  const auto seen = fake_.requests();
  ASSERT_EQ(seen.size(), 3u);
  const char* paths[] = {"/call/api.php", "/lic/remote_api.php", "/lic/weather.php"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].path, paths[i]);
    // Each path receives the same compact body, with "a" < "places" < "unit" and "lat" before
    // "lon" inside the array's object.
    EXPECT_EQ(seen[i].body, R"({"a":"get","places":[{"lat":50.85,"lon":4.35}],"unit":"c"})");
    EXPECT_EQ(seen[i].content_type, "application/json");
    EXPECT_EQ(seen[i].user_agent, "VORELL-Vade");
  }
}

TEST_F(ServiceFamily, ReplyRules) {
  const std::string bad_weather = std::string("error: ") + kBadReply;
  const std::string bad_call = std::string("error: ") + kCallBadReply;
  const std::string bad_remote = std::string("error: ") + kRemoteBadReply;
  const std::string no_weather = std::string("error: ") + kNoWeather;
  struct Case {
    int status;
    std::string body;
    Outcomes want;
  };
  const Case cases[] = {
      {200,
       R"({"ok":true,"callers":[1]})",
       {R"({"ok":true,"callers":[1]})", R"({"ok":true,"callers":[1]})",
        R"({"ok":true,"callers":[1]})"}},
      // An error status with JSON is judged like a 200.
      {500,
       R"({"ok":false,"error":"Line busy"})",
       {"error: Line busy", "error: Line busy", "error: Line busy"}},
      // No "ok": an answer for the call and the remote, a refusal for weather.
      {200, R"({"callers":[]})", {R"({"callers":[]})", R"({"callers":[]})", no_weather}},
      {200,
       R"({"ok":"yes","n":1})",
       {R"({"ok":"yes","n":1})", R"({"ok":"yes","n":1})", no_weather}},
      {200, R"({"ok":1})", {R"({"ok":1})", R"({"ok":1})", no_weather}},
      {200,
       R"({"ok":false,"error":7})",
       {"error: Call service error", "error: Remote service error", no_weather}},
      {200,
       R"({"ok":false})",
       {"error: Call service error", "error: Remote service error", no_weather}},
      {200, R"({"ok":false,"error":""})", {"error: ", "error: ", "error: "}},
      {404,
       R"({"ok":true,"error":"ignored"})",
       {R"({"ok":true,"error":"ignored"})", R"({"ok":true,"error":"ignored"})",
        R"({"ok":true,"error":"ignored"})"}},
      // The later of two repeated keys counts.
      {200,
       R"({"ok":false,"ok":true})",
       {R"({"ok":false,"ok":true})", R"({"ok":false,"ok":true})", R"({"ok":false,"ok":true})"}},
      {200,
       R"({"ok":true,"ok":false,"error":"Nope"})",
       {"error: Nope", "error: Nope", "error: Nope"}},
      // Replies that are no object.
      {200, "[1,2]", {"[1,2]", "[1,2]", no_weather}},
      {200, R"("fine")", {R"("fine")", R"("fine")", no_weather}},
      {200, "null", {"null", "null", no_weather}},
      {200, "false", {"false", "false", no_weather}},
      // Not JSON: each member's own text; weather's is post_json's.
      {200, "<html>Bad gateway</html>", {bad_call, bad_remote, bad_weather}},
      {502, "", {bad_call, bad_remote, bad_weather}},
      {200, R"({"ok":true} {})", {bad_call, bad_remote, bad_weather}},
  };
  // From the cases: call and remote pass through any JSON unless "ok" is false. Weather accepts
  // only an object with "ok" true. An "ok":false reply with a string error gives that text from
  // all three; otherwise each gives its own generic text. A repeated key counts by its later
  // value, and the status never matters.
  for (const Case& c : cases) {
    reply({c.status, c.body});
    EXPECT_EQ(all_three(json::parse("{}")), c.want) << c.status << " " << c.body;
  }
}

// The read limits are 100000 bytes for weather (post_json's), 200000 for remote and 1000000 for
// call.
TEST_F(ServiceFamily, EachExchangeReadsUpToItsOwnLimit) {
  // {"ok":true,"pad":"…"} of exactly n bytes.
  const auto reply_of_size = [](std::size_t n) {
    const std::string head = R"({"ok":true,"pad":")";
    // For n = 150000: an 18-byte head, 149980 letters, and 2 closing characters.
    return head + std::string(n - head.size() - 2, 'a') + "\"}";
  };
  const auto sizes = [](const Outcomes& o) {
    const auto size = [](const std::string& s) {
      // A successful outcome becomes its length in characters; an error stays as its text.
      return s.starts_with("error: ") ? s : std::to_string(s.size());
    };
    return Outcomes{size(o.call), size(o.remote), size(o.weather)};
  };
  const std::string bad_weather = std::string("error: ") + kBadReply;
  reply({200, reply_of_size(150000)});
  // Weather already fails at 150000, over its 100000-byte limit.
  EXPECT_EQ(sizes(all_three(json::parse("{}"))), (Outcomes{"150000", "150000", bad_weather}));
  reply({200, reply_of_size(200000)});
  EXPECT_EQ(sizes(all_three(json::parse("{}"))), (Outcomes{"200000", "200000", bad_weather}));
  reply({200, reply_of_size(200001)});
  EXPECT_EQ(sizes(all_three(json::parse("{}"))),
            (Outcomes{"200001", std::string("error: ") + kRemoteBadReply, bad_weather}));
  reply({200, reply_of_size(1000000)});
  // Only the call exchange is run, since the others already fail at these sizes.
  EXPECT_EQ(outcome(call_service_task(json::parse("{}"))).size(), 1000000u);
  reply({200, reply_of_size(1000001)});
  EXPECT_EQ(outcome(call_service_task(json::parse("{}"))), std::string("error: ") + kCallBadReply);
}

TEST_F(ServiceFamily, NoReplyInTimeOrNoServiceIsUnreachable) {
  const std::string call_unreachable = std::string("error: ") + kCallUnreachable;
  const std::string unreachable = std::string("error: ") + kUnreachable;
  // Call and remote share one unreachable text; weather uses post_json's.
  const Outcomes none{call_unreachable, call_unreachable, unreachable};

  // A service that answers after the time-out; short limits stand in for
  // the real 10, 8 and 15 seconds.
  reply({200, R"({"ok":true})", "application/json", std::chrono::milliseconds(3000)});
  // The 3000 ms delay is well past the 500 ms limit, which all_three applies to all three
  // exchanges.
  EXPECT_EQ(all_three(json::parse("{}"), PostLimits{std::chrono::milliseconds(500)}), none);

  // Nothing listens on the port.
  std::string closed;
  {
    ServiceFake gone;
    closed = gone.base_url();
  }
  ::setenv("VORELL_SERVICE_URL", closed.c_str(), 1);
  // The address now points at the closed port, and the CA bundle is still the fake's.
  EXPECT_EQ(all_three(json::parse("{}")), none);

  // A certificate no trusted authority signed.
  ::setenv("VORELL_SERVICE_URL", fake_.base_url().c_str(), 1);
  ::setenv("CURL_CA_BUNDLE", "/nonexistent/ca.pem", 1);
  // The address is the live fake again, but its certificate cannot be verified.
  EXPECT_EQ(all_three(json::parse("{}")), none);
}

TEST_F(ServiceFamily, ARedirectIsNotFollowedButJudgedAsTheReply) {
  FakeReply moved{302, "", "text/plain"};
  moved.location = fake_.base_url() + "/elsewhere";
  reply(moved);
  // A 302 with an empty text/plain body is a reply that is not JSON, so each exchange gives its
  // own bad-reply text.
  EXPECT_EQ(all_three(json::parse("{}")), (Outcomes{std::string("error: ") + kCallBadReply,
                                                    std::string("error: ") + kRemoteBadReply,
                                                    std::string("error: ") + kBadReply}));
  // A redirect that carries JSON is an answer like any other status.
  moved.body = R"({"ok":true})";
  moved.content_type = "application/json";
  reply(moved);
  EXPECT_EQ(all_three(json::parse("{}")),
            (Outcomes{R"({"ok":true})", R"({"ok":true})", R"({"ok":true})"}));
  for (const FakeRequest& seen : fake_.requests()) EXPECT_NE(seen.path, "/elsewhere");
  // Six requests reached the fake, three for each all_three, none of them at the Location target.
  EXPECT_EQ(fake_.requests().size(), 6u);
}

TEST(ServiceAddress, TheBuiltInBaseGivesWayToTheEnvironment) {
  ::unsetenv("VORELL_SERVICE_URL");
  // With the variable unset, the built-in base is used.
  EXPECT_EQ(service_base_url(), kServiceBaseUrl);
  EXPECT_EQ(service_url("/lic/tv.php"), std::string(kServiceBaseUrl) + "/lic/tv.php");
  ::setenv("VORELL_SERVICE_URL", "https://127.0.0.1:8443/", 1);
  // The base's trailing slash and the path's leading slash give a single slash.
  EXPECT_EQ(service_url("/lic/tv.php"), "https://127.0.0.1:8443/lic/tv.php");
  ::setenv("VORELL_SERVICE_URL", "", 1);
  // An empty value counts as unset.
  EXPECT_EQ(service_base_url(), kServiceBaseUrl);
  ::unsetenv("VORELL_SERVICE_URL");
}

TEST(ServiceAddress, HostIsTheAddressWithoutSchemeUserPortOrPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://service.vorell.example", "service.vorell.example"},
      {"https://service.vorell.example/lic/stream.php", "service.vorell.example"},
      {"https://127.0.0.1:8443/lic/tv.php", "127.0.0.1"},
      {"https://user:pw@host.example:1/x?y#z", "host.example"},
      {"https://[::1]:8443/x", "[::1]"},
      {"https://host.example?q=1", "host.example"},
  };
  // Scheme, user info, port, path, query and fragment are dropped; an IPv6 literal keeps its
  // brackets.
  for (const auto& [url, host] : cases) EXPECT_EQ(url_host(url), host) << url;
}

}  // namespace
}  // namespace vade::online

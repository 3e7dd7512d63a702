#include "online/service_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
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

constexpr const char* kUnreachable = "Can't reach 127.0.0.1 — check the internet and try again.";
constexpr const char* kBadReply = "127.0.0.1 sent something unexpected. Try again in a minute.";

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
  void SetUp() override { ::setenv("CURL_CA_BUNDLE", fake_.ca_file().c_str(), 1); }
  void TearDown() override { ::unsetenv("CURL_CA_BUNDLE"); }

  std::string url() const { return fake_.base_url() + "/lic/weather.php"; }
  void reply(FakeReply r) {
    fake_.answer([r](const FakeRequest&) { return r; });
  }

  ServiceFake fake_;
};

TEST_F(PostJson, SendsOneCompactBodyWithKeysInByteOrder) {
  reply({200, R"({"ok":true})"});
  // Nested objects are sorted too, arrays keep their order, a repeated key
  // keeps its later value, and upper case and non-ASCII sort by their bytes.
  const json::Value body = json::parse(
      R"({ "z": 1, "a": {"y": [3, {"b": 2, "a": 1}], "x": null}, "é": "ü", "B": true, "a2": 1.50, "z": 2 })");
  EXPECT_EQ(outcome(post_json(url(), body)), R"({"ok":true})");

  const auto seen = fake_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/lic/weather.php");
  EXPECT_EQ(seen[0].body, R"({"B":true,"a":{"x":null,"y":[3,{"a":1,"b":2}]},"a2":1.50,"z":2,"é":"ü"})");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].user_agent, "VORELL-Vade");
}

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
  for (const Case& c : cases) {
    reply({c.status, c.body});
    EXPECT_EQ(outcome(post_json(url(), json::parse("{}"))), c.want) << c.status << " " << c.body;
  }
}

TEST_F(PostJson, ReadsAtMostOneHundredThousandBytes) {
  // A text of n bytes in all: the quotes and n - 2 letters.
  const auto json_of_size = [](std::size_t n) { return "\"" + std::string(n - 2, 'a') + "\""; };
  reply({200, json_of_size(100000)});
  EXPECT_EQ(outcome(post_json(url(), json::parse("{}"))).size(), 100000u);
  reply({200, json_of_size(100001)});
  EXPECT_EQ(outcome(post_json(url(), json::parse("{}"))), std::string("error: ") + kBadReply);
  reply({200, json_of_size(150000)});
  EXPECT_EQ(outcome(post_json(url(), json::parse("{}"))), std::string("error: ") + kBadReply);
}

TEST_F(PostJson, TheTimeOutCoversTheWholeExchange) {
  const PostLimits one_second{std::chrono::milliseconds(1000)};
  reply({200, "{}", "application/json", std::chrono::milliseconds(3000)});
  EXPECT_EQ(outcome(post_json(url(), json::parse("{}"), one_second)), std::string("error: ") + kUnreachable);

  // Every byte comes well within the time-out, the whole reply does not:
  // the read error's own text.
  FakeReply slow{200, R"({"ok":true,"pad":"xxxxxxxxxxxxxxxxxxxxxxxx"})"};
  slow.trickle = std::chrono::milliseconds(150);
  reply(slow);
  const auto start = std::chrono::steady_clock::now();
  const std::string got = outcome(post_json(url(), json::parse("{}"), one_second));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
  EXPECT_TRUE(got.starts_with("error: ")) << got;
  EXPECT_NE(got, std::string("error: ") + kUnreachable);
  EXPECT_NE(got, std::string("error: ") + kBadReply);
}

TEST_F(PostJson, AReplyThatBreaksOffGivesTheReadErrorsOwnText) {
  FakeReply r{200, R"({"ok":true,"pad":")" + std::string(5000, 'x') + "\"}"};
  r.break_after = 100;
  reply(r);
  const std::string got = outcome(post_json(url(), json::parse("{}")));
  ASSERT_TRUE(got.starts_with("error: ")) << got;
  EXPECT_NE(got, std::string("error: ") + kUnreachable);
  EXPECT_NE(got, std::string("error: ") + kBadReply);
  EXPECT_GT(got.size(), 7u);
}

TEST_F(PostJson, NoConnectionUntrustedCertificateOrPlainHttpIsUnreachable) {
  reply({200, "{}"});
  // Nothing listens on the fake's port once it is gone.
  std::string closed;
  {
    ServiceFake gone;
    closed = gone.base_url() + "/lic/stream.php";
  }
  EXPECT_EQ(outcome(post_json(closed, json::parse("{}"))), std::string("error: ") + kUnreachable);

  // Without the test authority the certificate is not trusted.
  ::setenv("CURL_CA_BUNDLE", "/nonexistent/ca.pem", 1);
  EXPECT_EQ(outcome(post_json(url(), json::parse("{}"))), std::string("error: ") + kUnreachable);
  ::setenv("CURL_CA_BUNDLE", fake_.ca_file().c_str(), 1);

  // The service is reached over https only.
  const std::string plain = "http://127.0.0.1:" + url().substr(url().rfind(':') + 1);
  EXPECT_EQ(outcome(post_json(plain, json::parse("{}"))), std::string("error: ") + kUnreachable);
  EXPECT_TRUE(fake_.requests().empty());
}

TEST(ServiceAddress, TheBuiltInBaseGivesWayToTheEnvironment) {
  ::unsetenv("VORELL_SERVICE_URL");
  EXPECT_EQ(service_base_url(), kServiceBaseUrl);
  EXPECT_EQ(service_url("/lic/tv.php"), std::string(kServiceBaseUrl) + "/lic/tv.php");
  ::setenv("VORELL_SERVICE_URL", "https://127.0.0.1:8443/", 1);
  EXPECT_EQ(service_url("/lic/tv.php"), "https://127.0.0.1:8443/lic/tv.php");
  ::setenv("VORELL_SERVICE_URL", "", 1);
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
  for (const auto& [url, host] : cases) EXPECT_EQ(url_host(url), host) << url;
}

}  // namespace
}  // namespace vade::online

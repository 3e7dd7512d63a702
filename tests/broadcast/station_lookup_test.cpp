/*
 * Tests lookup_code against a local fake HTTPS service. SetUp points the CA bundle and the service
 * URL at this fixture's fake, and each test sets the reply the fake gives. Each test then calls
 * lookup_code and checks either the requests the fake recorded or the answer as the page would see
 * it. The cases cover the path chosen for each kind, how the code is trimmed, each shape of reply
 * and a service too slow to answer.
 */
#include "broadcast/stream/station_lookup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "common/service_fake.h"

namespace vade::broadcast {
namespace {

using testing::FakeReply;
using testing::FakeRequest;
using testing::ServiceFake;

// The answer as the page receives it: the JSON text, or "error: " and the
// sentence.
std::string seen_by_page(const json::Answer& a) {
  // Error answers get an "error: " prefix so both kinds compare as one string: an error answer
  // with body "That code expired." becomes "error: That code expired.", while a found answer is
  // its JSON text unchanged.
  return a.kind == json::Answer::Kind::error ? "error: " + a.body : a.body;
}

class CodeLookup : public ::testing::Test {
 protected:
  // Set before every test so lookup_code's requests go to this fixture's fake, with the fake's
  // certificate file as the CA bundle.
  void SetUp() override {
    ::setenv("CURL_CA_BUNDLE", fake_.ca_file().c_str(), 1);
    ::setenv("VORELL_SERVICE_URL", fake_.base_url().c_str(), 1);
  }
  // Removed so a later test cannot pick up the URL of a fake that no longer runs.
  void TearDown() override {
    ::unsetenv("CURL_CA_BUNDLE");
    ::unsetenv("VORELL_SERVICE_URL");
  }
  // The handler ignores the request and returns a copy of `r`; the loop in
  // RepliesBecomeTheseAnswers calls this once per case to set that case's reply.
  void reply(FakeReply r) {
    fake_.answer([r](const FakeRequest&) { return r; });
  }

  ServiceFake fake_;
};

// Leading and trailing whitespace is trimmed, both ASCII and Unicode (U+00A0 no-break space,
// U+3000 ideographic space), and the lookup kind alone decides the path.
TEST_F(CodeLookup, SendsTheTrimmedCodeToEachKindsPath) {
  reply({200, R"({"ok":true,"station":{"code":"ST-1"}})"});
  lookup_code(kStationLookup, " \t ST-1234 \n");
  lookup_code(kChannelLookup, "\u00a0TV-9\u3000");
  lookup_code(kStationLookup, "");
  // The recorded requests, in the order they arrived, so index 0 is the first lookup above.
  const auto seen = fake_.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/lic/stream.php");
  EXPECT_EQ(seen[0].body, R"({"code":"ST-1234"})");
  EXPECT_EQ(seen[1].path, "/lic/tv.php");
  EXPECT_EQ(seen[1].body, R"({"code":"TV-9"})");
  // An empty code is sent too: the service decides.
  EXPECT_EQ(seen[2].body, R"({"code":""})");
}

TEST_F(CodeLookup, RepliesBecomeTheseAnswers) {
  // The answer expected whenever the reply is not JSON that can be read; it names the host of the
  // service URL.
  const std::string bad = "error: 127.0.0.1 sent something unexpected. Try again in a minute.";
  struct Case {
    const LookupKind* kind;
    int status;
    std::string body;
    std::string want;
  };
  // Rules shown by the cases: a found member comes back verbatim (markup and "8000.0" untouched,
  // even a bare string); a missing member, or the other kind's member, becomes null; "ok" must be
  // the boolean true; a string "error" is used with its control characters removed; any other
  // reply gets the kind's own not-found sentence; the status code does not matter.
  const Case cases[] = {
      // Found: the object exactly as the service wrote it.
      {&kStationLookup, 200,
       R"({"ok":true,"station":{"name":"Kiss <b>FM</b>","port":8000.0,"listen":"https://x/y"}})",
       R"({"name":"Kiss <b>FM</b>","port":8000.0,"listen":"https://x/y"})"},
      {&kChannelLookup, 200, R"({"channel":{"rtmp":"rtmps://a/b"},"ok":true})", R"({"rtmp":"rtmps://a/b"})"},
      {&kStationLookup, 200, R"({"ok":true,"station":"odd"})", R"("odd")"},
      {&kStationLookup, 200, R"({"ok":true})", "null"},
      {&kChannelLookup, 200, R"({"ok":true,"station":{"name":"x"}})", "null"},
      // Not found, with and without the service's own sentence.
      {&kStationLookup, 200, R"({"ok":false,"error":"That code expired."})", "error: That code expired."},
      {&kStationLookup, 500, R"({"error":"Service down for maintenance."})", "error: Service down for maintenance."},
      {&kStationLookup, 200, R"({"ok":false,"error":""})", "error: "},
      // Its control characters never reach the sentence.
      {&kStationLookup, 200, R"({"ok":false,"error":"\u0007Code\u001b[31m \u0000gone\r\n\u009b"})",
       "error: Code[31m gone"},
      {&kStationLookup, 200, R"({"ok":"true","station":{"name":"x"}})", "error: That station code was not found."},
      {&kStationLookup, 200, R"({"ok":false,"error":5})", "error: That station code was not found."},
      {&kChannelLookup, 200, R"({"ok":1,"channel":{}})", "error: That channel code was not found."},
      {&kChannelLookup, 200, R"([{"ok":true}])", "error: That channel code was not found."},
      // No JSON, or more of it than is read.
      {&kStationLookup, 200, "<html>502 Bad Gateway</html>", bad},
      {&kStationLookup, 200, R"({"ok":true,"station":{"pad":")" + std::string(120000, 'x') + "\"}}", bad},
  };
  // Each case replaces the fake's reply and then looks up the same code.
  for (const Case& c : cases) {
    reply({c.status, c.body});
    // The first 80 characters of the body are printed on failure, which is enough to tell the
    // cases apart.
    EXPECT_EQ(seen_by_page(lookup_code(*c.kind, "ST-1")), c.want) << c.body.substr(0, 80);
  }
}

TEST_F(CodeLookup, AServiceThatDoesNotAnswerInTimeCannotBeReached) {
  // The fake waits 3000 ms before it replies, three times the 1000 ms limit given below, so the
  // limit is the first thing that ends the wait.
  reply({200, R"({"ok":true})", "application/json", std::chrono::milliseconds(3000)});
  EXPECT_EQ(seen_by_page(lookup_code(kStationLookup, "ST-1", online::PostLimits{std::chrono::milliseconds(1000)})),
            "error: Can't reach 127.0.0.1 — check the internet and try again.");
}

}  // namespace
}  // namespace vade::broadcast

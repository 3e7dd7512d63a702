// call_api in the running program, over its bridge, against a fake of the
// maker's service: the line's name and secret come from settings.json on
// every call and replace the page's keys; refusals keep their texts. Also
// the ICE servers a test hands the page through the bridge script.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/program.h"
#include "common/service_fake.h"
#include "json/value.h"

namespace vade::online {
namespace {

namespace fs = std::filesystem;

using testing::FakeReply;
using testing::FakeRequest;
using testing::Program;
using testing::Reply;
using testing::ServiceFake;
using testing::TempDir;

class CallApiProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    reply({200, R"({"ok":true})"});
    program_ = std::make_unique<Program>(
        root_, std::vector<std::string>{"VORELL_SERVICE_URL=" + fake_.base_url(),
                                        "CURL_CA_BUNDLE=" + fake_.ca_file().string(),
                                        "VORELL_TEST_ICE_SERVERS=[]"});
    ASSERT_NO_FATAL_FAILURE(program_->start());
  }

  void reply(FakeReply r) {
    fake_.answer([r](const FakeRequest&) { return r; });
  }
  void write_calls(const std::string& slug, const std::string& key) {
    fs::create_directories(program_->data_dir());
    testing::write_bytes(program_->data_dir() / "settings.json",
                         R"({"calls":{"slug":")" + slug + R"(","key":")" + key +
                             R"(","dj_name":"Ana","max":5,"dip":true,"ring":true}})");
  }

  ServiceFake fake_;
  TempDir root_;
  std::unique_ptr<Program> program_;
};

TEST_F(CallApiProgram, RequestsCarryTheActionAndTheLineFromTheSettingsOfTheMoment) {
  const std::string key(48, 'c');
  const struct {
    bool settings;  // settings.json written before the call
    const char* call;
    const char* sent;  // what reaches the service, after "a" and the line
  } cases[] = {
      // No settings file: the line's name and secret go as empty texts.
      {false, R"({"action":"list","body":{"open":true}})",
       R"({"a":"list","key":"","open":true,"s":""})"},
      {true, R"({"action":"open","body":{"name":"Radio <b>","dj":"","max":5}})",
       R"({"a":"open","dj":"","key":"KEY","max":5,"name":"Radio <b>","s":"morning-show"})"},
      // The page's own "a", "s" and "key" are replaced.
      {true, R"({"action":"state","body":{"id":"7","to":"hold","s":"other","key":"guess","a":"x"}})",
       R"({"a":"state","id":"7","key":"KEY","s":"morning-show","to":"hold"})"},
      // A body that is no object adds nothing; an action the program does
      // not know still goes out.
      {true, R"({"action":"close","body":null})", R"({"a":"close","key":"KEY","s":"morning-show"})"},
      {true, R"({"action":"whatever","body":[1,2]})",
       R"({"a":"whatever","key":"KEY","s":"morning-show"})"},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    if (c.settings) write_calls("morning-show", key);
    const Reply r = program_->call("call_api", c.call);
    EXPECT_EQ(r.status, 200) << c.call << ": " << r.body;
    EXPECT_EQ(r.body, R"({"ok":true})");
    const auto seen = fake_.requests();
    ASSERT_EQ(seen.size(), ++sent);
    std::string want = c.sent;
    if (auto at = want.find("KEY"); at != std::string::npos) want.replace(at, 3, key);
    EXPECT_EQ(seen.back().path, "/call/api.php");
    EXPECT_EQ(seen.back().body, want) << c.call;
  }

  // The name changed in the file reaches the very next call.
  write_calls("evening", key);
  program_->call("call_api", R"({"action":"list","body":{"open":true}})");
  EXPECT_EQ(json::parse(fake_.requests().back().body).find("s")->text, "evening");
}

TEST_F(CallApiProgram, RefusalsAndUnexpectedRepliesAnswerTheirTexts) {
  const struct {
    FakeReply reply;
    const char* want;  // the answer, or the failure text after "error: "
  } cases[] = {
      {{500, R"({"ok":false,"error":"Lines are full"})"}, "error: Lines are full"},
      {{200, R"({"ok":false})"}, "error: Call service error"},
      {{200, R"({"callers":[{"id":"1","name":"<i>Mo</i>","state":"waiting"}]})"},
       R"({"callers":[{"id":"1","name":"<i>Mo</i>","state":"waiting"}]})"},
      {{502, "<html>bad gateway</html>"}, "error: The call service sent something unexpected"},
  };
  for (const auto& c : cases) {
    reply(c.reply);
    const Reply r = program_->call("call_api", R"({"action":"list","body":{"open":true}})");
    EXPECT_EQ(r.status == 200 ? r.body : "error: " + r.body, c.want) << c.reply.body;
  }
}

TEST_F(CallApiProgram, TheBridgeHandsTheTestsIceServersToThePage) {
  const json::Value prefixes = program_->bridge_prefixes();
  const json::Value* ice = prefixes.find("ice");
  ASSERT_NE(ice, nullptr);
  EXPECT_TRUE(ice->is_array());
  EXPECT_TRUE(ice->items.empty());
}

TEST(CallApiProgramPlain, WithoutTheSeamThePageKeepsItsOwnIceServers) {
  TempDir root;
  Program program(root, {"VORELL_TEST_ICE_SERVERS=stun:nowhere"});
  ASSERT_NO_FATAL_FAILURE(program.start());
  const json::Value prefixes = program.bridge_prefixes();
  EXPECT_NE(prefixes.find("asset"), nullptr);
  EXPECT_EQ(prefixes.find("ice"), nullptr);
}

}  // namespace
}  // namespace vade::online

// remote_api in the running program, over its bridge, against a fake of the
// maker's service: what goes on the wire, the pairing ids made once for
// first calls at once, and the texts of refusals and failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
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

// Starts the program with the service address pointed at the fake and the CA bundle set to the
// fake's authority, so the program's HTTPS calls reach the fake and are trusted.
class RemoteProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // Gives a default answer before the program starts; tests replace it through reply().
    fake_.answer([](const FakeRequest&) { return FakeReply{200, R"({"ok":true})"}; });
    program_ = std::make_unique<Program>(
        root_, std::vector<std::string>{"VORELL_SERVICE_URL=" + fake_.base_url(),
                                        "CURL_CA_BUNDLE=" + fake_.ca_file().string()});
    // If start() fails, SetUp stops here and the test body does not run against a program that is
    // not there.
    ASSERT_NO_FATAL_FAILURE(program_->start());
  }

  fs::path remote_file() const { return program_->data_dir() / "remote.json"; }
  void reply(FakeReply r) {
    // r is captured by value, so the answer stays valid after reply() returns.
    fake_.answer([r](const FakeRequest&) { return r; });
  }

  // Members are destroyed in reverse order, so program_ stops before root_ and fake_ go away.
  ServiceFake fake_;
  TempDir root_;
  std::unique_ptr<Program> program_;
};

TEST_F(RemoteProgram, RequestsCarryTheActionAndThePairingIdsSortedAndCompact) {
  reply({200, R"({"ok":true,"code":"482913","exp":1900000000})"});
  Reply r = program_->call("remote_api", R"({"action":"pc_open","body":{}})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true,"code":"482913","exp":1900000000})");

  const json::Value ids = json::parse(testing::read_bytes(remote_file()));
  const std::string pc = ids.find("pc")->text;
  const std::string room = ids.find("room")->text;
  // 48 and 24 characters are the lengths remote_test.cpp gives as 24 and 12 random bytes in hex.
  ASSERT_EQ(pc.size(), 48u);
  ASSERT_EQ(room.size(), 24u);
  // The file holds exactly the two keys, pc before room, with no spaces.
  EXPECT_EQ(testing::read_bytes(remote_file()), R"({"pc":")" + pc + R"(","room":")" + room + "\"}");
  struct stat st {};
  ASSERT_EQ(::stat(remote_file().c_str(), &st), 0);
  // Only the owner may read or write the pairing ids.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The page's body keeps its keys (sorted at every depth); the program's
  // keys replace any of the same name; a body that is no object adds none.
  reply({200, R"({"phones":1,"phone_ago":3,"cmds":[{"cmd":"talk","arg":true}]})"});
  r = program_->call("remote_api",
                     R"({"action":"pc_sync","body":{"state":{"v":1,"air":{"text":"OFF AIR",)"
                     R"("live":false}},"room":"elsewhere","a":"pc_open"}})");
  // The service's reply reaches the page unchanged.
  EXPECT_EQ(r.body, R"({"phones":1,"phone_ago":3,"cmds":[{"cmd":"talk","arg":true}]})");
  reply({200, "{}"});
  EXPECT_EQ(program_->call("remote_api", R"({"action":"pc_unpair","body":[1]})").body, "{}");

  const auto seen = fake_.requests();
  ASSERT_EQ(seen.size(), 3u);
  const std::string keys = R"("pc":")" + pc + R"(","room":")" + room + "\"";
  EXPECT_EQ(seen[0].path, "/lic/remote_api.php");
  // The program's keys come first in byte order ("a" before "pc" before "room"), ahead of any keys
  // the page sent.
  EXPECT_EQ(seen[0].body, R"({"a":"pc_open",)" + keys + "}");
  // The page's "room" and "a" were overwritten by the program's values. The nested state was
  // re-sorted: "air" before "v", and "live" before "text".
  EXPECT_EQ(seen[1].body, R"({"a":"pc_sync",)" + keys +
                              R"(,"state":{"air":{"live":false,"text":"OFF AIR"},"v":1}})");
  // An array body adds no keys, leaving just the program's three.
  EXPECT_EQ(seen[2].body, R"({"a":"pc_unpair",)" + keys + "}");
  for (const auto& s : seen) EXPECT_EQ(s.content_type, "application/json");
}

// Eight threads make the first call at the same moment, before any ids file exists. Every request
// must carry the same room, and that room must be the one saved.
TEST_F(RemoteProgram, FirstCallsAtOnceAllUseOneRoom) {
  constexpr int kCalls = 8;
  std::vector<Reply> replies(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      replies[i] = program_->call("remote_api", R"({"action":"pc_sync","body":{}})");
    });
  }
  for (auto& t : threads) t.join();
  for (const Reply& r : replies) EXPECT_EQ(r.status, 200) << r.body;

  std::set<std::string> rooms;
  // Collects the room from each request the fake received; a set keeps one entry per distinct
  // room.
  for (const auto& s : fake_.requests()) rooms.insert(json::parse(s.body).find("room")->text);
  ASSERT_EQ(rooms.size(), 1u);
  EXPECT_EQ(json::parse(testing::read_bytes(remote_file())).find("room")->text, *rooms.begin());
}

TEST_F(RemoteProgram, RefusalsAndFailuresAnswerTheirTexts) {
  // An unknown action is refused before anything is read, made or sent.
  Reply r = program_->call("remote_api", R"({"action":"pc_close","body":{}})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Unknown remote action");
  // Neither the ids file nor a request may exist after a refused action.
  EXPECT_FALSE(fs::exists(remote_file()));
  EXPECT_TRUE(fake_.requests().empty());

  const struct {
    FakeReply reply;
    const char* want;  // the answer, or the failure text after "error: "
  } cases[] = {
      {{500, R"({"ok":false,"error":"Code expired"})"}, "error: Code expired"},
      {{200, R"({"ok":false,"error":7})"}, "error: Remote service error"},
      {{200, R"({"ok":false})"}, "error: Remote service error"},
      {{200, R"({"ok":false,"error":""})"}, "error: "},
      {{200, R"({"ok":"no","cmds":[]})"}, R"({"ok":"no","cmds":[]})"},
      {{503, R"([1])"}, "[1]"},
      {{200, "<html>busy</html>"}, "error: The remote service sent something unexpected"},
  };
  // From the cases: an "ok":false reply yields its error text when that is a string, even an empty
  // one, and the generic remote text otherwise. An "ok" that is not literally false passes
  // through. Non-object JSON passes at any status. A reply that is not JSON gives the fixed
  // unexpected-reply text.
  for (const auto& c : cases) {
    reply(c.reply);
    r = program_->call("remote_api", R"({"action":"pc_sync","body":{}})");
    // A 200 reply is compared as the body; any other status is compared as "error: " plus the
    // body, which is then the failure text.
    EXPECT_EQ(r.status == 200 ? r.body : "error: " + r.body, c.want) << c.reply.body;
  }
}

TEST(RemoteProgramUnreachable, AServiceThatIsNotThereIsNamed) {
  TempDir root;
  // No certificate bundle is set, and the address is one where the test expects no service to
  // answer.
  Program program(root, {"VORELL_SERVICE_URL=https://127.0.0.1:9"});
  ASSERT_NO_FATAL_FAILURE(program.start());
  const Reply r = program.call("remote_api", R"({"action":"pc_open","body":{}})");
  EXPECT_EQ(r.status, 400);
  // The host is taken from the address and named in the text.
  EXPECT_EQ(r.body, "Can't reach 127.0.0.1 (check the internet)");
  // The ids are made all the same, for the next try.
  EXPECT_TRUE(fs::exists(program.data_dir() / "remote.json"));
}

}  // namespace
}  // namespace vade::online

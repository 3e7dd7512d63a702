// The phone remote's pairing ids in remote.json and the request they go
// into.
#include "online/remote.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/files.h"
#include "json/value.h"
#include "online/service_client.h"

namespace vade::online {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

// These have the valid lengths but are not hex. The first case shows a file holding them is still
// kept.
const std::string kPc48(48, 'P');
const std::string kRoom24(24, 'r');

// Returns the ids remote_ids gave. A failure text is recorded as a test failure and an empty
// RemoteIds is returned instead, so the test can go on.
RemoteIds ids_in(const fs::path& data_dir) {
  auto ids = remote_ids(data_dir);
  if (auto* failure = std::get_if<std::string>(&ids)) ADD_FAILURE() << *failure;
  return std::get_if<RemoteIds>(&ids) != nullptr ? std::get<RemoteIds>(ids) : RemoteIds{};
}

// An empty string also counts as lower hex, so the length checks beside it matter.
bool is_lower_hex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}


// A file is kept only when it is a JSON object whose pc and room are strings of exactly 48 and 24
// characters. Key order and extra keys do not matter. Anything else, including no file, is
// overwritten with new ids.
TEST(RemoteIds, AValidFileIsKeptAndAnyOtherIsReplacedByFreshIds) {
  const struct {
    const char* name;
    std::string file;  // "" for no file
    bool kept;
  } cases[] = {
      {"not hex but the right lengths", R"({"room":")" + kRoom24 + R"(","pc":")" + kPc48 + "\"}",
       true},
      {"extra keys", R"({"pc":")" + kPc48 + R"(","room":")" + kRoom24 + R"(","x":1})", true},
      {"no file", "", false},
      {"47-character pc", R"({"pc":")" + kPc48.substr(1) + R"(","room":")" + kRoom24 + "\"}",
       false},
      {"25-character room", R"({"pc":")" + kPc48 + R"(","room":")" + kRoom24 + "x\"}", false},
      {"room missing", R"({"pc":")" + kPc48 + "\"}", false},
      {"pc a number", R"({"pc":1,"room":")" + kRoom24 + "\"}", false},
      {"not JSON", "{pc", false},
      {"blank", "  \n", false},
      {"an array", "[]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir / kRemoteFileName;
    // An empty file text means no file is written at all, so remote_ids finds none.
    if (!c.file.empty()) testing::write_bytes(file, c.file);

    const RemoteIds ids = ids_in(dir.path());
    if (c.kept) {
      EXPECT_EQ(ids.pc, kPc48);
      EXPECT_EQ(ids.room, kRoom24);
      // A kept file is not rewritten, so its order and its extra keys stay byte for byte.
      EXPECT_EQ(testing::read_bytes(file), c.file);
      continue;
    }
    // Both keys are new: 24 and 12 random bytes as lower-case hex.
    EXPECT_EQ(ids.pc.size(), 48u);
    EXPECT_EQ(ids.room.size(), 24u);
    EXPECT_TRUE(is_lower_hex(ids.pc) && is_lower_hex(ids.room)) << ids.pc << " " << ids.room;
    // New ids are made afresh rather than taken from the rejected file.
    EXPECT_NE(ids.pc, kPc48);
    EXPECT_NE(ids.room, kRoom24);
    // A rewritten file holds only pc and room, in that order; extra keys are dropped.
    EXPECT_EQ(testing::read_bytes(file),
              R"({"pc":")" + ids.pc + R"(","room":")" + ids.room + "\"}");
    // The next call reads the same ids back.
    const RemoteIds again = ids_in(dir.path());
    EXPECT_EQ(again.pc, ids.pc);
    EXPECT_EQ(again.room, ids.room);
  }
}

// The data folder is two levels below a fresh temporary root, so saving the file requires creating
// the missing folders.
TEST(RemoteIds, TheFileIsPrivateAndItsFolderIsMadeWhenMissing) {
  TempDir root;
  const fs::path data_dir = root / "data" / "vade";
  const RemoteIds ids = ids_in(data_dir);
  struct stat st {};
  ASSERT_EQ(::stat((data_dir / kRemoteFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Reading again gives the same room, so the file that was written is the one that is read.
  EXPECT_EQ(ids_in(data_dir).room, ids.room);
}

// The data path is an ordinary file, so no folder or ids file can be made. remote_ids still
// returns ids, with no failure text, since ids_in would otherwise report it. Nothing was saved, so
// the second call makes a different room.
TEST(RemoteIds, AFailedWriteStillAnswersAndTheNextCallMakesOthers) {
  TempDir root;
  // A file where the data folder should be: nothing can be written.
  testing::write_bytes(root / "data", "x");
  const RemoteIds first = ids_in(root / "data");
  const RemoteIds second = ids_in(root / "data");
  EXPECT_EQ(first.room.size(), 24u);
  EXPECT_NE(first.room, second.room);
}

// Sixteen threads race on an empty folder, five times, each in its own folder. All must return the
// same pc and room, and a later call must read that room back from the file.
TEST(RemoteIds, FirstCallsAtOnceShareOneRoom) {
  constexpr int kCalls = 16;
  for (int round = 0; round < 5; ++round) {
    TempDir dir;
    std::vector<RemoteIds> seen(kCalls);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCalls; ++i) {
      threads.emplace_back([&, i] { seen[i] = ids_in(dir.path()); });
    }
    for (auto& t : threads) t.join();
    for (const RemoteIds& ids : seen) {
      EXPECT_EQ(ids.room, seen[0].room);
      EXPECT_EQ(ids.pc, seen[0].pc);
    }
    EXPECT_EQ(ids_in(dir.path()).room, seen[0].room);
  }
}

TEST(RemoteRequest, TheProgramsKeysGoOverTheBodyAndAreSentInByteOrder) {
  const RemoteIds ids{kPc48, kRoom24};
  const std::string keys = R"("pc":")" + kPc48 + R"(","room":")" + kRoom24 + "\"";
  const struct {
    const char* body;
    std::string want;
  } cases[] = {
      {"{}", R"({"a":"pc_open",)" + keys + "}"},
      {"[1,2]", R"({"a":"pc_open",)" + keys + "}"},
      {"\"text\"", R"({"a":"pc_open",)" + keys + "}"},
      {"null", R"({"a":"pc_open",)" + keys + "}"},
      {R"({"room":"mine","a":"x","pc":"p","pc":"q","state":{"v":1}})",
       R"({"a":"pc_open",)" + keys + R"(,"state":{"v":1}})"},
  };
  for (const auto& c : cases) {
    // A body that is not an object adds nothing. An object keeps its own keys, such as "state",
    // but "a", "pc" and "room" (including a repeated "pc") are replaced by the program's values.
    // service_request_text gives the exact text that would be sent.
    EXPECT_EQ(service_request_text(remote_request("pc_open", json::parse(c.body), ids)), c.want) << c.body;
  }
}

}  // namespace
}  // namespace vade::online

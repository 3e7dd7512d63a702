// Going live with video in the real program, over its bridge: the saved
// destinations become sender threads of the program, the status lists
// them, and stop ends them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "common/files.h"
#include "common/program.h"
#include "json/value.h"

namespace {

using namespace std::chrono_literals;
using vade::testing::Program;
using vade::testing::TempDir;

// Lists the program's threads whose name starts with "rtmp-", read from each task's comm file; a
// multiset, so two senders with the same name count twice.
std::multiset<std::string> sender_threads(pid_t pid) {
  std::multiset<std::string> names;
  std::error_code ec;
  // With the error-code overload, a task folder that cannot be opened gives an empty set instead
  // of throwing, and a thread that ends mid-listing fails getline and is skipped.
  for (const auto& task : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.starts_with("rtmp-")) names.insert(name);
  }
  return names;
}

TEST(VideoProgram, OnlyTheEnabledDestinationGoesLiveUntilStop) {
  TempDir root;
  Program program(root);
  ASSERT_NO_FATAL_FAILURE(program.start());

  // Only the second destination is enabled, and its name is empty, so the thread and status row
  // expected below carry its kind, "youtube".
  const auto saved = program.call("save_settings", R"({"settings":{"video":{"destinations":[
      {"enabled":false,"name":"Backup","kind":"custom","url":"rtmp://127.0.0.1:9/live","key":"one"},
      {"enabled":true,"name":"","kind":"youtube","url":"rtmp://127.0.0.1:9/live2","key":"two"}]}}})");
  ASSERT_EQ(saved.status, 200) << saved.body;

  const auto started = program.call(
      "video_start", R"({"meta":{"width":1280,"height":720,"fps":30,"video_kbps":2500,"audio_kbps":128}})");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.body, "48000");

  // Sender threads start after video_start answers, so this polls every 20 ms for up to 30 s and
  // stops at the first non-empty listing.
  auto names = sender_threads(program.pid());
  for (auto until = std::chrono::steady_clock::now() + 30s;
       names.empty() && std::chrono::steady_clock::now() < until; names = sender_threads(program.pid())) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(names, (std::multiset<std::string>{"rtmp-youtube"}));

  const auto status = program.call("video_status");
  ASSERT_EQ(status.status, 200) << status.body;
  const vade::json::Value v = vade::json::parse(status.body);
  EXPECT_TRUE(v.find("live")->boolean);
  ASSERT_EQ(v.find("outputs")->items.size(), 1u);
  EXPECT_EQ(v.find("outputs")->items[0].find("name")->text, "youtube");
  // The stream key "two" must not appear anywhere in the status body.
  EXPECT_EQ(status.body.find("two"), std::string::npos) << "no stream key in the status";

  const auto stopped = program.call("video_stop");
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body, "null");
  // Checked right after video_stop answers, with no wait, so stop must end every sender thread
  // before it replies.
  EXPECT_TRUE(sender_threads(program.pid()).empty());
  EXPECT_EQ(program.call("video_status").body, R"({"live":false,"seconds":0,"outputs":[]})");
}

}  // namespace

// Starting other programs from argument lists and waiting for processes:
// exit codes, descriptors that stay behind, and waits that end on a
// process's end (zombies included) or at their limit.
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace vade::platform {
namespace {

using namespace std::chrono_literals;

pid_t start(const std::vector<std::string>& argv, bool own_session = false) {
  auto started = start_program(argv, own_session);
  if (auto* error = std::get_if<std::string>(&started)) {
    ADD_FAILURE() << *error;
    return -1;
  }
  return std::get<pid_t>(started);
}

TEST(Process, ExitCodesComeBackAndSignalsCountAbove128) {
  struct Case {
    std::vector<std::string> argv;
    int code;
  } cases[] = {
      {{"true"}, 0},
      {{"sh", "-c", "exit 3"}, 3},
      {{"sh", "-c", "kill -9 $$"}, 128 + 9},
      // Arguments go through as they are, with no shell in between.
      {{"sh", "-c", "test \"$1\" = 'a b;$(c)'", "sh", "a b;$(c)"}, 0},
  };
  for (const auto& c : cases) {
    const pid_t pid = start(c.argv);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_child(pid), c.code) << c.argv.back();
  }
}

TEST(Process, AMissingProgramIsACauseAndNoChild) {
  auto started = start_program({"/nonexistent/program"}, false);
  ASSERT_TRUE(std::holds_alternative<std::string>(started));
  EXPECT_NE(std::get<std::string>(started).find("/nonexistent/program"), std::string::npos);
}

TEST(Process, OnlyTheStandardDescriptorsReachTheChild) {
  const int fd = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(fd, 3);
  const pid_t pid = start({"sh", "-c", "test ! -e /proc/self/fd/" + std::to_string(fd)});
  EXPECT_EQ(wait_child(pid), 0);
  ::close(fd);
}

TEST(Process, AnOwnSessionDetachesTheChild) {
  const pid_t pid = start({"sleep", "600"}, true);
  ASSERT_GT(pid, 0);
  // Its own session leader, whatever happens to this process's group.
  for (int i = 0; i < 6000 && ::getsid(pid) != pid; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(::getsid(pid), pid);
  ::kill(pid, SIGKILL);
  wait_child(pid);
}

TEST(Process, WaitsEndWithTheProcessOrAtTheLimit) {
  const pid_t pid = start({"sleep", "600"});
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(process_gone(pid));
  EXPECT_FALSE(wait_process_gone(pid, 200ms));

  // Ended while the wait runs: the wait ends with it, long before its limit.
  std::thread killer([pid] {
    std::this_thread::sleep_for(300ms);
    ::kill(pid, SIGKILL);
  });
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_process_gone(pid, 600s));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 300s);
  killer.join();

  // Not reaped yet: a zombie holds nothing.
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(wait_process_gone(pid, 0ms));
  wait_child(pid);
  // Gone altogether.
  EXPECT_TRUE(wait_process_gone(pid, 0ms));
  EXPECT_EQ(wait_child(pid), -1);
}

}  // namespace
}  // namespace vade::platform

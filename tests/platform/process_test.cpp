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

pid_t start(const std::vector<std::string>& argv, bool own_session = false, int handed = -1) {
  auto started = start_program(argv, own_session, handed);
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

// The child writes to descriptor 3 and checks that `other` did not reach
// it; what it wrote.
std::string written_through(int handed, int read_end, int other) {
  const pid_t pid = start({"sh", "-c", "printf hi >&3 && test ! -e /proc/self/fd/" + std::to_string(other)}, false,
                          handed);
  EXPECT_EQ(wait_child(pid), 0);
  char buf[8] = {};
  const ssize_t n = ::read(read_end, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

TEST(Process, AHandedDescriptorReachesTheChildAsDescriptor3) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const int other = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(other, 3);
  EXPECT_EQ(written_through(ends[1], ends[0], other), "hi");
  // Already descriptor 3 and close-on-exec: handed over all the same.
  if (::fcntl(3, F_GETFD) < 0) {
    ASSERT_EQ(::dup3(ends[1], 3, O_CLOEXEC), 3);
    EXPECT_EQ(written_through(3, ends[0], other), "hi");
    ::close(3);
  }
  ::close(other);
  ::close(ends[0]);
  ::close(ends[1]);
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

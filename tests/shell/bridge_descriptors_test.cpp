// The program's descriptors, end to end: the soft limit it starts with is
// raised to the hard one, idle connections then leave the descriptors
// below 1,024 to the rest of the program, and with no room to raise it
// (1,024 both) they cannot keep the page's own call waiting.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/files.h"
#include "common/program.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vade::testing::Program;
using vade::testing::read_lines;
using vade::testing::Reply;
using vade::testing::TempDir;

// The soft and hard "Max open files" of a process.
std::pair<std::string, std::string> open_files_limit(pid_t pid) {
  for (const std::string& line : read_lines("/proc/" + std::to_string(pid) + "/limits")) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream in(line.substr(14));
    std::string soft, hard;
    in >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the server has closed its end (nothing to read but the end).
bool closed_by_bridge(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// The test holds one end of each connection too: its soft limit goes up to
// its hard one. False when that leaves no room for `count` connections.
bool room_for(int count) {
  rlimit own{};
  if (::getrlimit(RLIMIT_NOFILE, &own) != 0) return false;
  if (own.rlim_cur < own.rlim_max) {
    own.rlim_cur = own.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &own) != 0) return false;
  }
  return own.rlim_cur >= static_cast<rlim_t>(count) + 200;
}

// `count` connections that have sent no whole request: every other one
// part of a head, the rest nothing.
std::vector<int> open_idle(int port, int count) {
  const std::string half_head =
      "POST /ipc/get_status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = connect_to(port);
    EXPECT_GE(fd, 0) << "connection " << i;
    if (fd < 0) break;
    fds.push_back(fd);
    if (i % 2 == 1) {
      EXPECT_EQ(::send(fd, half_head.data(), half_head.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(half_head.size()));
    }
  }
  return fds;
}

std::chrono::milliseconds timed_status_call(Program& program, Reply& reply) {
  const auto start = Clock::now();
  reply = program.call("get_status");
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

TEST(BridgeDescriptors, SoftLimitIsRaisedToTheHardOne) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  const rlim_t hard = std::min<rlim_t>(own.rlim_max, 4096);
  if (hard <= 512) GTEST_SKIP() << "the test's own hard limit is " << own.rlim_max;
  TempDir root;
  Program program(root);
  program.set_launcher({"prlimit", "--nofile=512:" + std::to_string(hard), "--"});
  ASSERT_NO_FATAL_FAILURE(program.start());
  const auto [soft_seen, hard_seen] = open_files_limit(program.pid());
  EXPECT_EQ(hard_seen, std::to_string(hard));
  EXPECT_EQ(soft_seen, std::to_string(hard));
}

// With the limit raised to 4,096, 1,100 idle connections sit above the
// descriptors a library waiting with select() could use; the program's own
// files and pipes keep the low ones.
TEST(BridgeDescriptors, ConnectionsLeaveTheLowDescriptorsToTheProgram) {
  constexpr int kIdle = 1100;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 4096 || !room_for(kIdle)) GTEST_SKIP() << "the test's own hard limit is " << own.rlim_max;
  TempDir root;
  Program program(root);
  program.set_launcher({"prlimit", "--nofile=512:4096", "--"});
  ASSERT_NO_FATAL_FAILURE(program.start());
  std::vector<int> idle = open_idle(program.port(), kIdle);
  Reply reply;
  const auto took = timed_status_call(program, reply);
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_LT(took, 3s) << took.count() << " ms";
  int low = 0, all = 0;
  for (const auto& entry : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(program.pid()) + "/fd")) {
    ++all;
    low += std::stoi(entry.path().filename().string()) < 1024 ? 1 : 0;
  }
  EXPECT_GE(all, kIdle);
  EXPECT_LT(low, 200) << "descriptors below 1,024 in use";
  for (int fd : idle) ::close(fd);
}

// More idle connections than the program has descriptors, none with a
// whole request: half have sent part of a head, half nothing. The keyed
// call is answered at once rather than after the head and idle limits
// (ten and fifteen seconds) free a descriptor; the 3 s bound only tells
// those apart on a busy machine (bench/bridge_load.sh measures it).
TEST(BridgeDescriptors, KeyedCallIsAnsweredWhenIdleConnectionsTakeEveryDescriptor) {
  constexpr int kIdle = 1100;
  if (!room_for(kIdle)) GTEST_SKIP() << "the test's own limit is too low";

  TempDir root;
  Program program(root);
  program.set_launcher({"prlimit", "--nofile=1024:1024", "--"});
  ASSERT_NO_FATAL_FAILURE(program.start());
  ASSERT_EQ(open_files_limit(program.pid()), std::make_pair(std::string("1024"), std::string("1024")));

  std::vector<int> idle = open_idle(program.port(), kIdle);
  ASSERT_EQ(idle.size(), static_cast<std::size_t>(kIdle));
  Reply reply;
  const auto took = timed_status_call(program, reply);
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_LT(took, 3s) << took.count() << " ms";
  // Room was made from the oldest.
  EXPECT_TRUE(closed_by_bridge(idle.front()));
  EXPECT_FALSE(closed_by_bridge(idle.back()));

  for (int fd : idle) ::close(fd);
  // With them gone the page loads as before.
  httplib::Client client("127.0.0.1", program.port());
  client.set_read_timeout(10, 0);
  const auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<title>VORELL Vade</title>"), std::string::npos);
  EXPECT_EQ(program.call("get_status").status, 200);
}

}  // namespace

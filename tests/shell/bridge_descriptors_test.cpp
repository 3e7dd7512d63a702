// The program's descriptors, end to end: the soft limit it starts with is
// raised to the hard one, and with no room to raise it (1,024 both), idle
// keyless connections cannot keep the page's own call waiting.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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
bool closed_by_server(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno == ECONNRESET);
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

// More idle connections than the program has descriptors, none with a
// whole request: half have sent part of a head, half nothing. The keyed
// call is answered at once rather than after the head and idle limits
// (ten and fifteen seconds) free a descriptor; the 3 s bound only tells
// those apart on a busy machine (bench/bridge_load.sh measures it).
TEST(BridgeDescriptors, KeyedCallIsAnsweredWhenIdleConnectionsTakeEveryDescriptor) {
  constexpr int kIdle = 1100;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_cur < own.rlim_max) {
    own.rlim_cur = own.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  }
  if (own.rlim_cur < kIdle + 200) GTEST_SKIP() << "the test's own limit is " << own.rlim_cur;

  TempDir root;
  Program program(root);
  program.set_launcher({"prlimit", "--nofile=1024:1024", "--"});
  ASSERT_NO_FATAL_FAILURE(program.start());
  ASSERT_EQ(open_files_limit(program.pid()), std::make_pair(std::string("1024"), std::string("1024")));

  const std::string half_head =
      "POST /ipc/get_status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(program.port()) + "\r\n";
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    const int fd = connect_to(program.port());
    ASSERT_GE(fd, 0) << "connection " << i;
    if (i % 2 == 1) {
      ASSERT_EQ(::send(fd, half_head.data(), half_head.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(half_head.size()));
    }
    idle.push_back(fd);
  }

  const auto start = Clock::now();
  const Reply reply = program.call("get_status");
  const auto took = Clock::now() - start;
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_LT(took, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  // Room was made from the oldest.
  EXPECT_TRUE(closed_by_server(idle.front()));
  EXPECT_FALSE(closed_by_server(idle.back()));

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

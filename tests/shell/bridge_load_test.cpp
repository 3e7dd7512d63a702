// The page bridge under hostile and careless clients: slow heads, idle
// connections, bodies it refuses, requests without a length, and page
// files sent compressed. Raw sockets, so each byte on the wire is ours.
#include <arpa/inet.h>
#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/byte_source.h"
#include "shell/bridge.h"
#include "shell/bridge_net.h"
#include "shell/page_files.h"

using namespace vade::shell;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes or `limit` passes. True when it closed.
bool read_until_closed(int fd, std::string& out, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// True when the server has closed its end and nothing is left to read.
bool closed_by_server(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// The status of the first response in `raw`, or 0.
int status_of(const std::string& raw) {
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || raw.size() < 12) return 0;
  return std::stoi(raw.substr(9, 3));
}

class CountingDispatch {
 public:
  DispatchFn fn() {
    return [this](Request request, Reply reply) {
      {
        std::lock_guard lock(mutex_);
        names_.push_back(request.name);
      }
      // Answered from another thread, as the event loop would.
      std::thread([reply] { reply(Answer::json_text("{\"ok\":true}")); }).detach();
      return true;
    };
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> names_;
};

class BridgeLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = draw_key();
    token_ = draw_media_token();
    bridge_ = std::make_unique<Bridge>(BridgeSecrets{key_, token_}, fake_.fn());
    auto error = bridge_->start(0);
    ASSERT_FALSE(error) << *error;
    port_ = bridge_->port();
    host_ = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10);
    return c;
  }

  // A keyed call's wall time, or a failure.
  Clock::duration keyed_call(httplib::Client& c) {
    const auto start = Clock::now();
    auto res = c.Post("/ipc/get_status", {{"X-Vade-Key", percent_encode(key_)}}, "{}", "application/json");
    const auto took = Clock::now() - start;
    EXPECT_TRUE(res);
    if (res) {
      EXPECT_EQ(res->status, 200);
    }
    return took;
  }

  CountingDispatch fake_;
  std::string key_, token_, host_;
  std::unique_ptr<Bridge> bridge_;
  std::uint16_t port_ = 0;
};

// Two hundred connections dripping their head a byte a second and two
// hundred idle ones after a request: a keyed call still answers at once,
// and the server closes both kinds within its limits.
TEST_F(BridgeLoadTest, SlowAndIdleConnectionsHoldNoCallBack) {
  constexpr int kEach = 200;
  std::vector<int> idle, drip;
  const std::string page_request = "GET /vade-bridge.js HTTP/1.1\r\n" + host_ + "\r\n";
  for (int i = 0; i < kEach; ++i) {
    int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, page_request));
    idle.push_back(fd);
  }
  // Each idle connection has had its answer before it goes quiet.
  for (int fd : idle) {
    char buf[4096];
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  }
  const auto idle_since = Clock::now();
  const std::string head = "POST /ipc/get_status HTTP/1.1\r\n" + host_ + "X-Vade-Key: " +
                           percent_encode(key_) + "\r\nContent-Length: 2\r\n\r\n{}";
  for (int i = 0; i < kEach; ++i) {
    int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    drip.push_back(fd);
  }
  const auto drip_since = Clock::now();
  std::atomic<bool> stop{false};
  std::thread dripper([&] {
    for (std::size_t at = 0; !stop && at < head.size(); ++at) {
      for (int fd : drip) ::send(fd, &head[at], 1, MSG_NOSIGNAL);
      for (int t = 0; t < 10 && !stop; ++t) std::this_thread::sleep_for(100ms);
    }
  });

  // A server that lets these connections hold it back answers in seconds
  // or never; the median keeps a busy machine's single slow call from
  // counting as that fault.
  auto c = client();
  c.set_keep_alive(true);
  std::vector<Clock::duration> took;
  for (int i = 0; i < 7; ++i) {
    std::this_thread::sleep_for(200ms);
    took.push_back(keyed_call(c));
    EXPECT_LT(took.back(), 2s) << "call " << i;
  }
  std::sort(took.begin(), took.end());
  EXPECT_LT(took[took.size() / 2], 100ms);
  httplib::Client fresh = client();
  EXPECT_LT(keyed_call(fresh), 2s) << "on a new connection";

  // Closed by the server: drip heads within the head limit, idle ones
  // within the idle limit (plus room for a loaded machine).
  auto all_closed = [](const std::vector<int>& fds, Clock::time_point by) {
    int open = 0;
    for (int fd : fds) {
      std::string ignored;
      auto left = by - Clock::now();
      if (!read_until_closed(fd, ignored, left > 0s ? left : Clock::duration(1ms))) ++open;
    }
    return open;
  };
  EXPECT_EQ(all_closed(drip, drip_since + kHeadTimeout + 3s), 0) << "drip connections left open";
  EXPECT_EQ(all_closed(idle, idle_since + kIdleTimeout + 3s), 0) << "idle connections left open";
  stop = true;
  dripper.join();
  for (int fd : idle) ::close(fd);
  for (int fd : drip) ::close(fd);
  // No drip connection got its command through.
  EXPECT_EQ(fake_.names().size(), 8u);
}

// Short of descriptors, the server makes room by closing keyless
// connections that have sent no whole request, oldest first. One part-way
// through a keyed request and one that had a page file stay open, and a
// keyed call is answered at once instead of waiting in the listen queue.
TEST_F(BridgeLoadTest, ShortOfDescriptorsTheOldestKeylessConnectionsMakeRoom) {
  // The server takes its share of the limit as it stands at its start.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_cur < 1000) GTEST_SKIP() << "the test's own limit is " << own.rlim_cur;
  constexpr rlim_t kLimit = 600;
  constexpr std::size_t kRoom = kLimit - kFdReserve;
  bridge_.reset();
  rlimit low = own;
  low.rlim_cur = kLimit;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  bridge_ = std::make_unique<Bridge>(BridgeSecrets{key_, draw_media_token()}, fake_.fn());
  auto error = bridge_->start(0);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_FALSE(error) << *error;
  port_ = bridge_->port();
  host_ = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";

  // Part-way through a keyed body; the 100 Continue shows its head was read.
  const int keyed = connect_to(port_);
  ASSERT_GE(keyed, 0);
  ASSERT_TRUE(send_all(keyed, "POST /ipc/get_status HTTP/1.1\r\n" + host_ + "X-Vade-Key: " +
                                  percent_encode(key_) +
                                  "\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n{"));
  char buf[4096];
  ASSERT_GT(::recv(keyed, buf, sizeof buf, 0), 0);
  // HEAD, so each answer is one short read.
  const std::string page_request = "HEAD /vade-bridge.js HTTP/1.1\r\n" + host_ + "\r\n";
  const int page = connect_to(port_);
  ASSERT_GE(page, 0);
  ASSERT_TRUE(send_all(page, page_request));
  ASSERT_GT(::recv(page, buf, sizeof buf, 0), 0);

  constexpr int kIdle = 400;
  const std::string half_head = "POST /ipc/get_status HTTP/1.1\r\n" + host_;
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    const int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
    if (i % 2 == 1) {
      ASSERT_TRUE(send_all(fd, half_head));
    }
  }
  auto c = client();
  EXPECT_LT(keyed_call(c), 2s);

  // Every connection so far was accepted, the call's last: the oldest idle
  // ones made room for those past the server's share, and no others.
  const std::size_t accepted = 2 + kIdle + 1;
  std::size_t first_open = 0;
  while (first_open < idle.size() && closed_by_server(idle[first_open])) ++first_open;
  EXPECT_EQ(first_open, accepted - kRoom);
  for (std::size_t i = first_open; i < idle.size(); ++i) {
    EXPECT_FALSE(closed_by_server(idle[i])) << "idle connection " << i;
  }
  EXPECT_FALSE(closed_by_server(keyed));
  EXPECT_FALSE(closed_by_server(page));

  // Both kept connections still work.
  ASSERT_TRUE(send_all(keyed, "}"));
  ssize_t n = ::recv(keyed, buf, sizeof buf, 0);
  EXPECT_EQ(status_of(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0)))), 200);
  ASSERT_TRUE(send_all(page, page_request));
  n = ::recv(page, buf, sizeof buf, 0);
  EXPECT_EQ(status_of(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0)))), 200);
  for (int fd : idle) ::close(fd);
  ::close(keyed);
  ::close(page);
}

// A refused body is never read: its connection closes after the answer,
// so a request hidden in the body can never run.
TEST_F(BridgeLoadTest, RefusedChunkedBodyClosesTheConnection) {
  int fd = connect_to(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "POST /ipc/get_status HTTP/1.1\r\n" + host_ +
                               "X-Vade-Key: wrong\r\nContent-Type: application/json\r\n"
                               "Transfer-Encoding: chunked\r\n\r\n"));
  const std::string smuggled = "POST /ipc/smuggled HTTP/1.1\r\n" + host_ + "X-Vade-Key: " +
                               percent_encode(key_) + "\r\nContent-Length: 2\r\n\r\n{}";
  std::string chunk;
  while (chunk.size() < (1u << 20)) chunk += smuggled;
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  const std::string framed = size_line + chunk + "\r\n";

  std::atomic<std::size_t> sent{0};
  std::thread sender([&] {
    while (sent < (100u << 20)) {
      if (!send_all(fd, framed)) return;
      sent += framed.size();
    }
    send_all(fd, "0\r\n\r\n");
  });
  std::string answer;
  EXPECT_TRUE(read_until_closed(fd, answer, 10s));
  sender.join();
  EXPECT_EQ(status_of(answer), 403) << answer.substr(0, 200);
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "a second answer";
  EXPECT_LT(sent.load(), 100u << 20);
  ::close(fd);
  EXPECT_TRUE(fake_.names().empty());

  // A keyed request that names too large a body is refused the same way.
  fd = connect_to(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "POST /ipc/get_status HTTP/1.1\r\n" + host_ + "X-Vade-Key: " +
                               percent_encode(key_) + "\r\nContent-Length: 104857600\r\n\r\n" + smuggled));
  answer.clear();
  EXPECT_TRUE(read_until_closed(fd, answer, 10s));
  EXPECT_EQ(status_of(answer), 413);
  EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "a second answer";
  ::close(fd);
  EXPECT_TRUE(fake_.names().empty());
}

// Framing the server cannot trust is answered at once and closed.
TEST_F(BridgeLoadTest, RequestsWithoutUsableFramingAreAnsweredAtOnce) {
  const std::string keyed = "X-Vade-Key: " + percent_encode(key_) + "\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"POST without a length", "POST /ipc/get_status HTTP/1.1\r\n" + host_ + keyed + "\r\n", 411},
      {"length and chunked",
       "POST /ipc/get_status HTTP/1.1\r\n" + host_ + keyed +
           "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"two different lengths",
       "POST /ipc/get_status HTTP/1.1\r\n" + host_ + keyed + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n",
       400},
      {"not HTTP", "HELLO\r\n\r\n", 400},
      {"head too large", "GET / HTTP/1.1\r\n" + host_ + "X: " + std::string(70000, 'a') + "\r\n\r\n", 431},
  };
  for (const Case& c : cases) {
    int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    const auto start = Clock::now();
    send_all(fd, c.request);
    std::string answer;
    EXPECT_TRUE(read_until_closed(fd, answer, 5s)) << c.what;
    EXPECT_LT(Clock::now() - start, 1s) << c.what;
    EXPECT_EQ(status_of(answer), c.status) << c.what;
    ::close(fd);
  }
  EXPECT_TRUE(fake_.names().empty());
}

// Requests sent back to back on one connection are each answered, in order.
TEST_F(BridgeLoadTest, PipelinedRequestsAreAnsweredInOrder) {
  int fd = connect_to(port_);
  ASSERT_GE(fd, 0);
  const std::string call = "POST /ipc/get_status HTTP/1.1\r\n" + host_ + "X-Vade-Key: " +
                           percent_encode(key_) + "\r\nContent-Length: 2\r\n\r\n{}";
  const std::string chunked = "POST /ipc/chunked HTTP/1.1\r\n" + host_ + "X-Vade-Key: " +
                              percent_encode(key_) + "\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "1\r\n{\r\n1;x=1\r\n}\r\n0\r\nTrailer: 1\r\n\r\n";
  const std::string last = "GET /nope HTTP/1.1\r\n" + host_ + "Connection: close\r\n\r\n";
  ASSERT_TRUE(send_all(fd, call + chunked + call + last));
  std::string answer;
  EXPECT_TRUE(read_until_closed(fd, answer, 5s));
  ::close(fd);
  std::vector<int> statuses;
  for (std::size_t at = answer.find("HTTP/1.1 "); at != std::string::npos;
       at = answer.find("HTTP/1.1 ", at + 1)) {
    statuses.push_back(std::stoi(answer.substr(at + 9, 3)));
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 404}));
  EXPECT_EQ(fake_.names(), (std::vector<std::string>{"get_status", "chunked", "get_status"}));
}

std::string brotli_inflate(const std::string& data, std::size_t size) {
  std::string out(size, '\0');
  std::size_t out_size = size;
  if (BrotliDecoderDecompress(data.size(), reinterpret_cast<const std::uint8_t*>(data.data()), &out_size,
                              reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS) {
    return "(not brotli)";
  }
  out.resize(out_size);
  return out;
}

TEST_F(BridgeLoadTest, PageFilesGoOutAsStoredToBrowsersThatTakeBrotli) {
  struct Case {
    const char* accept;
    bool brotli;
  };
  const std::vector<Case> cases = {
      {"gzip, deflate, br", true}, {"br", true},     {"BR;q=0.5", true}, {"gzip", false},
      {"br;q=0", false},           {"brotli", false}, {"", false},
  };
  auto c = client();
  c.set_keep_alive(true);
  c.set_decompress(false);  // the bytes as sent
  for (const PageFile& f : page_files()) {
    const std::string path(f.path);
    const std::string stored(reinterpret_cast<const char*>(f.data), f.size);
    auto plain = c.Get(path);
    ASSERT_TRUE(plain) << path;
    EXPECT_EQ(plain->get_header_value("Vary"), "Accept-Encoding") << path;
    EXPECT_FALSE(plain->has_header("Content-Encoding")) << path;
    auto packed = c.Get(path + "?v=4", {{"Accept-Encoding", "gzip, deflate, br"}});
    ASSERT_TRUE(packed) << path;
    EXPECT_EQ(packed->status, 200);
    EXPECT_EQ(packed->get_header_value("Content-Encoding"), "br") << path;
    EXPECT_EQ(packed->get_header_value("Vary"), "Accept-Encoding") << path;
    EXPECT_EQ(packed->get_header_value("Content-Type"), f.mime) << path;
    EXPECT_TRUE(packed->body == stored) << path;
    EXPECT_TRUE(brotli_inflate(packed->body, f.inflated_size) == plain->body) << path;
  }
  const std::string path(page_files().front().path);
  for (const Case& k : cases) {
    auto res = c.Get(path, {{"Accept-Encoding", k.accept}});
    ASSERT_TRUE(res) << k.accept;
    EXPECT_EQ(res->has_header("Content-Encoding"), k.brotli) << k.accept;
  }
}

// --- streamed media answers ----------------------------------------------------

// What a streamed body's source went through, shared with the test.
struct SourceLog {
  std::atomic<std::uint64_t> read{0};
  std::atomic<bool> stopped{false};  // read the stop flag set
  std::atomic<bool> gone{false};     // destroyed
};

// A proxied body that makes its bytes (i % 251) as fast as it is read:
// `total` of them (none: without end), breaking off after `fail_after`.
// Like the real one, it ends with -ECANCELED once the stop flag is set.
class MadeBody final : public vade::platform::ByteSource {
 public:
  MadeBody(const std::atomic<bool>& stop, std::shared_ptr<SourceLog> log,
           std::optional<std::uint64_t> total, std::optional<std::uint64_t> fail_after, bool announce)
      : stop_(stop), log_(std::move(log)), total_(total), fail_after_(fail_after), announce_(announce) {}
  ~MadeBody() override { log_->gone = true; }

  long read(std::uint8_t* buf, std::size_t n) override {
    if (stop_.load()) {
      log_->stopped = true;
      return -ECANCELED;
    }
    if (fail_after_ && at_ >= *fail_after_) return -EIO;
    std::uint64_t left = total_ ? *total_ - at_ : n;
    if (fail_after_) left = std::min(left, *fail_after_ - at_);
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(n, left));
    for (std::size_t i = 0; i < count; ++i) buf[i] = static_cast<std::uint8_t>((at_ + i) % 251);
    at_ += count;
    log_->read += count;
    return static_cast<long>(count);
  }
  std::optional<std::uint64_t> size() const override {
    return announce_ ? total_ : std::nullopt;
  }

 private:
  const std::atomic<bool>& stop_;
  std::shared_ptr<SourceLog> log_;
  std::optional<std::uint64_t> total_, fail_after_;
  bool announce_;
  std::uint64_t at_ = 0;
};

// Reads one answer: until its announced length has come, or else until the
// server closes (true then, with errno telling a reset from an end).
bool read_answer(int fd, std::string& out, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  char buf[65536];
  while (Clock::now() < end) {
    const std::size_t head_end = out.find("\r\n\r\n");
    const std::size_t at = out.find("Content-Length: ");
    if (head_end != std::string::npos && at != std::string::npos && at < head_end &&
        out.size() - head_end - 4 >= std::stoull(out.substr(at + 16))) {
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return false;
}

std::string made_bytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

class StreamedMediaTest : public BridgeLoadTest {
 protected:
  // Every vrelay request answers 200 with "head:" and then a MadeBody.
  void serve(std::optional<std::uint64_t> total, std::optional<std::uint64_t> fail_after, bool announce) {
    log_ = std::make_shared<SourceLog>();
    bridge_->set_media_handler([=, log = log_](const MediaRequest&, const std::atomic<bool>& stop) {
      MediaResponse r{200, "video/mp4", "head:", {}, nullptr};
      r.rest = std::make_unique<MadeBody>(stop, log, total, fail_after, announce);
      return r;
    });
  }
  std::string request() const {
    return "GET /m/" + token_ + "/vrelay/http/example.com/v.mp4 HTTP/1.1\r\n" + host_ + "\r\n";
  }
  // Waits up to `limit` for `what` to hold.
  static bool within(Clock::duration limit, const std::function<bool()>& what) {
    for (const auto end = Clock::now() + limit; Clock::now() < end;) {
      if (what()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return what();
  }

  std::shared_ptr<SourceLog> log_;
};

// The body after the handler's first bytes comes as it is read: with its
// length when the source knows it (and the connection kept), else until
// the connection closes; a source that breaks off cuts the connection, so
// the client never takes a short body for a whole one.
TEST_F(StreamedMediaTest, BodiesComeWholeOrVisiblyBroken) {
  constexpr std::uint64_t kBody = 3u << 20;
  struct Case {
    const char* what;
    std::optional<std::uint64_t> fail_after;
    bool announce;
    bool whole;
  };
  const Case cases[] = {
      {"length known", std::nullopt, true, true},
      {"length unknown", std::nullopt, false, true},
      {"breaks, length known", 1u << 20, true, false},
      {"breaks, length unknown", 1u << 20, false, false},
  };
  for (const Case& k : cases) {
    serve(kBody, k.fail_after, k.announce);
    const int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, request()));
    std::string raw;
    errno = 0;
    const bool closed = read_answer(fd, raw, 10s);
    const int why = errno;
    ::close(fd);
    const std::size_t end = raw.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << k.what;
    const std::string head = raw.substr(0, end);
    const std::string body = raw.substr(end + 4);
    EXPECT_EQ(status_of(raw), 200) << k.what;
    EXPECT_EQ(head.find("Content-Length: " + std::to_string(5 + kBody)) != std::string::npos, k.announce)
        << k.what << "\n" << head;
    if (k.whole) {
      EXPECT_TRUE(body == "head:" + made_bytes(kBody)) << k.what << ": " << body.size() << " bytes";
      // Kept open after a known length; closed by the server without one.
      EXPECT_EQ(closed, !k.announce) << k.what;
      EXPECT_EQ(head.find("Connection: close") != std::string::npos, !k.announce) << k.what;
    } else {
      EXPECT_TRUE(closed) << k.what;
      EXPECT_EQ(why, ECONNRESET) << k.what << ": a reset, not an ordinary end";
      EXPECT_LE(body.size(), 5 + *k.fail_after) << k.what;
    }
    EXPECT_TRUE(within(2s, [&] { return log_->gone.load(); })) << k.what;
  }
}

// A client that stops reading holds back its source, not the program's
// memory: what was read from the source stays within the pipe and the
// sockets' own buffers. Once the client closes, the source sees the stop
// flag and is let go within a second, also while the handler is still
// waiting to answer.
TEST_F(StreamedMediaTest, TheSourceFollowsItsReaderAndStopsWhenItGoes) {
  serve(std::nullopt, std::nullopt, false);
  int fd = connect_to(port_);
  ASSERT_GE(fd, 0);
  const int small = 64 << 10;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(send_all(fd, request()));
  char first[4096];
  ASSERT_GT(::recv(fd, first, sizeof first, 0), 0);
  // The source runs ahead until its pipe and the sockets are full.
  std::uint64_t seen = 0;
  for (int i = 0; i < 50 && seen != log_->read.load(); ++i) {
    seen = log_->read.load();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(log_->read.load(), seen) << "the source kept being read with nobody reading";
  EXPECT_LT(seen, 16u << 20);
  EXPECT_FALSE(log_->gone.load());
  const auto closed_at = Clock::now();
  ::close(fd);
  EXPECT_TRUE(within(2s, [&] { return log_->gone.load(); }));
  EXPECT_LT(Clock::now() - closed_at, 1500ms);

  // A handler still waiting (for a slot, or an upstream's head) sees the
  // flag too once its client has gone.
  std::atomic<bool> saw_stop{false};
  bridge_->set_media_handler([&](const MediaRequest&, const std::atomic<bool>& stop) {
    while (!stop.load()) std::this_thread::sleep_for(10ms);
    saw_stop = true;
    return MediaResponse{502, "text/plain", "gone", {}, nullptr};
  });
  fd = connect_to(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, request()));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(saw_stop.load());
  ::close(fd);
  EXPECT_TRUE(within(1500ms, [&] { return saw_stop.load(); }));
}

}  // namespace

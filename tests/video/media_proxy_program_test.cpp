// The media proxy through the real program's bridge, as the page's media
// elements use it: an MP4 and an HLS stream made by ffmpeg and served by a
// real nginx, addresses the proxy must not reach, an upstream fake that
// ignores ranges or holds its answers, and fakes that dribble.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/icecast_peer.h"
#include "common/nginx_static_peer.h"
#include "common/program.h"

namespace vade::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kPiece = 4u << 20;
using Clock = std::chrono::steady_clock;

// A socket listening on a free loopback port.
int listen_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  for (int tries = 0; tries < 20; ++tries) {
    port = free_fixed_port();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
  }
  ::listen(fd, 64);
  return fd;
}

// Reads a request's head from a connection.
void read_head(int c) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
}

// A fake upstream (nginx always honours a Range): it answers every GET
// with 200 and the whole body, ignoring any Range, and holds each answer
// until the test lets it go.
class IgnoresRangeFake {
 public:
  explicit IgnoresRangeFake(std::string body) : body_(std::move(body)) {
    fd_ = listen_loopback(port_);
    accept_ = std::thread([this] { serve(); });
  }
  ~IgnoresRangeFake() {
    release_all();
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }

  std::uint16_t port() const { return port_; }
  void hold() {
    std::lock_guard lock(m_);
    held_ = true;
    held_from_ = requests_;
    released_ = 0;
  }
  void release_one() {
    std::lock_guard lock(m_);
    ++released_;
    cv_.notify_all();
  }
  void release_all() {
    std::lock_guard lock(m_);
    held_ = false;
    cv_.notify_all();
  }
  int requests() {
    std::lock_guard lock(m_);
    return requests_;
  }
  bool wait_requests(int n, std::chrono::seconds limit) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return requests_ >= n; });
  }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      conns_.emplace_back([this, c] { answer(c); });
    }
  }
  void answer(int c) {
    read_head(c);
    {
      std::unique_lock lock(m_);
      const int mine = requests_++;
      cv_.notify_all();
      // Held answers are let go in the order their requests came.
      cv_.wait(lock, [&] { return !held_ || released_ > mine - held_from_; });
    }
    const std::string out = "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: " +
                            std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
    for (std::size_t at = 0; at < out.size();) {
      const ssize_t n = ::send(c, out.data() + at, out.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(c);
  }
  std::string body_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread accept_;
  std::vector<std::thread> conns_;
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
  int held_from_ = 0;
  int released_ = 0;
  int requests_ = 0;
};

// A hostile upstream that keeps a transfer alive on almost nothing: one
// byte every 2 s, of its head (so the head never completes) or of its
// body after a whole head. It notes when the proxy closes its connection.
class DribblingFake {
 public:
  explicit DribblingFake(bool whole_head) : whole_head_(whole_head) {
    fd_ = listen_loopback(port_);
    accept_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(m_);
        ++connections_;
        conns_.emplace_back([this, c] { dribble(c); });
      }
    });
  }
  ~DribblingFake() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/slow.mp4"; }
  int connections() {
    std::lock_guard lock(m_);
    return connections_;
  }
  // When the last connection was closed by the proxy, if it was.
  std::optional<Clock::time_point> closed_at() {
    std::lock_guard lock(m_);
    return closed_at_;
  }

 private:
  void dribble(int c) {
    read_head(c);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: 1000000\r\n\r\n";
    std::size_t at = 0;
    if (whole_head_) {
      ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
      at = head.size();
    }
    auto next = Clock::now();
    while (!stop_) {
      pollfd p{c, POLLIN | POLLRDHUP, 0};
      if (::poll(&p, 1, 100) > 0) {
        char byte;
        if (::recv(c, &byte, 1, 0) <= 0) {
          std::lock_guard lock(m_);
          closed_at_ = Clock::now();
          break;
        }
      }
      if (Clock::now() < next) continue;
      next += std::chrono::seconds(2);
      const char out = at < head.size() ? head[at] : 'd';
      ++at;
      ::send(c, &out, 1, MSG_NOSIGNAL);
    }
    ::close(c);
  }
  const bool whole_head_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::vector<std::thread> conns_;
  std::mutex m_;
  int connections_ = 0;
  std::optional<Clock::time_point> closed_at_;
};

std::string ffmpeg_status(const std::string& args, int* status) {
  return command_output("ffmpeg -nostdin -hide_banner -v error " + args + " 2>&1", status);
}

class MediaProxyProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new TempDir;
    // The unlisted server: reachable, but not for the proxy.
    other_ = new NginxStaticPeer();
    ASSERT_NO_FATAL_FAILURE(other_->start());
    media_ = new NginxStaticPeer("location = /to-loopback { return 302 " +
                                 other_->url("/clip.mp4") + "; }");
    ASSERT_NO_FATAL_FAILURE(media_->start());
    fake_ = new IgnoresRangeFake(std::string(kPiece + 1000, 'v'));
    for (int i = 0; i < 8; ++i) dribblers_.push_back(new DribblingFake(i % 2 == 0));

    const fs::path www = media_->www();
    int status = -1;
    // About 9 MiB of noisy picture, so one file spans two range pieces.
    const std::string said = ffmpeg_status(
        "-f lavfi -i testsrc=size=320x240:rate=25 -vf noise=alls=60:allf=t+u -t 8 -c:v libx264 -preset ultrafast "
        "-b:v 10M -maxrate 10M -bufsize 1M -pix_fmt yuv420p -movflags +faststart " +
            (www / "clip.mp4").string(),
        &status);
    ASSERT_EQ(status, 0) << said;
    fs::copy_file(www / "clip.mp4", other_->www() / "clip.mp4");
    fs::create_directory(www / "hls");
    const std::string hls = ffmpeg_status(
        "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
        "-t 6 -c:v libx264 -preset ultrafast -g 25 -c:a aac -shortest -f hls -hls_time 2 "
        "-hls_list_size 0 -hls_segment_filename " + (www / "hls" / "seg%d.ts").string() + " " +
            (www / "hls" / "live.m3u8").string(),
        &status);
    ASSERT_EQ(status, 0) << hls;
    // A playlist whose segments sit on a loopback server nobody listed.
    write_bytes(www / "hls" / "elsewhere.m3u8",
                "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n" +
                    other_->url("/hls/seg0.ts") + "\n#EXT-X-ENDLIST\n");
    fs::create_directory(other_->www() / "hls");
    fs::copy_file(www / "hls" / "seg0.ts", other_->www() / "hls" / "seg0.ts");
    ::system(("chmod -R a+rX " + www.string() + " " + other_->www().string()).c_str());

    std::string listed = "VORELL_TEST_MEDIA_HOSTS=127.0.0.1:" + std::to_string(media_->port()) +
                               ",[::1]:" + std::to_string(media_->port()) +
                               ",127.0.0.1:" + std::to_string(fake_->port());
    for (DribblingFake* d : dribblers_) listed += ",127.0.0.1:" + std::to_string(d->port());
    program_ = new Program(*root_, {listed});
    ASSERT_NO_FATAL_FAILURE(program_->start());
    prefix_ = program_->media_prefix("vrelay");
    ASSERT_FALSE(prefix_.empty());
  }
  static void TearDownTestSuite() {
    delete program_;
    for (DribblingFake* d : dribblers_) delete d;
    dribblers_.clear();
    delete fake_;
    delete media_;
    delete other_;
    delete root_;
  }

  // The proxied address of an outside link ("http://host/path").
  static std::string proxied(const std::string& link) {
    const std::size_t sep = link.find("://");
    return prefix_ + link.substr(0, sep) + "/" + link.substr(sep + 3);
  }
  static std::string full_url(const std::string& link) {
    return "http://127.0.0.1:" + std::to_string(program_->port()) + proxied(link);
  }
  static httplib::Result get(const std::string& link, const std::string& range = {}) {
    httplib::Client c("127.0.0.1", program_->port());
    c.set_read_timeout(90, 0);
    httplib::Headers h;
    if (!range.empty()) h.emplace("Range", range);
    return c.Get(proxied(link), h);
  }

  static TempDir* root_;
  static NginxStaticPeer* media_;
  static NginxStaticPeer* other_;
  static IgnoresRangeFake* fake_;
  static std::vector<DribblingFake*> dribblers_;
  static Program* program_;
  static std::string prefix_;
};

TempDir* MediaProxyProgram::root_ = nullptr;
NginxStaticPeer* MediaProxyProgram::media_ = nullptr;
NginxStaticPeer* MediaProxyProgram::other_ = nullptr;
IgnoresRangeFake* MediaProxyProgram::fake_ = nullptr;
std::vector<DribblingFake*> MediaProxyProgram::dribblers_;
Program* MediaProxyProgram::program_ = nullptr;
std::string MediaProxyProgram::prefix_;

TEST_F(MediaProxyProgram, AnMp4ComesInRangePiecesAndSeeksInTheMiddle) {
  const std::string file = read_bytes(media_->www() / "clip.mp4");
  ASSERT_GT(file.size(), kPiece + kPiece / 4);
  const std::string size = std::to_string(file.size());
  const std::string link = media_->url("/clip.mp4");

  auto res = get(link, "bytes=0-");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 206) << res->body.substr(0, 100);
  EXPECT_EQ(res->body, file.substr(0, kPiece));
  EXPECT_EQ(res->get_header_value("Content-Range"), "bytes 0-4194303/" + size);
  EXPECT_EQ(res->get_header_value("Content-Type"), "video/mp4");
  EXPECT_EQ(res->get_header_value("Accept-Ranges"), "bytes");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res->get_header_value("Content-Security-Policy"), "sandbox");
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));

  // A seek to the middle, open-ended: the rest of the file, at most a piece.
  const std::size_t middle = file.size() / 2;
  res = get(link, "bytes=" + std::to_string(middle) + "-");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 206);
  const std::size_t n = std::min(kPiece, file.size() - middle);
  EXPECT_EQ(res->body, file.substr(middle, n));
  EXPECT_EQ(res->get_header_value("Content-Range"),
            "bytes " + std::to_string(middle) + "-" + std::to_string(middle + n - 1) + "/" + size);

  res = get(link, "bytes=100-200");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 206);
  EXPECT_EQ(res->body, file.substr(100, 101));

  res = get(link);  // no Range: the whole file, below 64 MiB
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, file);
  EXPECT_FALSE(res->has_header("Content-Range"));

  // A start at 2^64 - 2 does not wrap round to the file's start.
  res = get(link, "bytes=18446744073709551614-");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 416);
  EXPECT_EQ(res->body, "the other site said no");

  res = get(media_->url("/missing.mp4"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "the other site said no");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain");

  // ffmpeg reads the whole file through the proxy piece by piece, and from
  // a seek into its middle.
  int status = -1;
  std::string said = ffmpeg_status("-reconnect 1 -i '" + full_url(link) + "' -f null -", &status);
  EXPECT_EQ(status, 0) << said;
  said = ffmpeg_status("-reconnect 1 -ss 3 -i '" + full_url(link) + "' -f null -", &status);
  EXPECT_EQ(status, 0) << said;
}

TEST_F(MediaProxyProgram, AnHlsStreamPlaysThroughTheProxy) {
  const std::string playlist = read_bytes(media_->www() / "hls" / "live.m3u8");
  auto res = get(media_->url("/hls/live.m3u8"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, playlist);  // passed as bytes
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/vnd.apple.mpegurl");

  // The playlist's relative segment links resolve under the proxy, so every
  // segment comes through it too.
  int status = -1;
  const std::string out = command_output(
      "ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames "
      "-of csv=p=0 '" + full_url(media_->url("/hls/live.m3u8")) + "' 2>&1",
      &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(std::stoi(out), 150) << out;
}

TEST_F(MediaProxyProgram, LoopbackAndLinkLocalAddressesAreRefused) {
  // The unlisted server does serve the file: only the proxy refuses it.
  {
    httplib::Client direct("127.0.0.1", other_->port());
    auto res = direct.Get("/clip.mp4");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  const std::string p = std::to_string(media_->port());
  const std::string links[] = {
      other_->url("/clip.mp4"),                    // loopback, unlisted port
      "http://0.0.0.0:" + p + "/clip.mp4",          // unspecified, listed port
      "http://[::1]:" + std::to_string(other_->port()) + "/clip.mp4",
      "http://169.254.169.254/latest/meta-data/",  // link-local
      "http://localhost:" + std::to_string(other_->port()) + "/clip.mp4",
      media_->url("/to-loopback"),                 // a redirect to loopback
      other_->url("/hls/seg0.ts"),                 // a playlist's loopback segment
  };
  for (const std::string& link : links) {
    auto res = get(link);
    ASSERT_TRUE(res) << link;
    EXPECT_EQ(res->status, 502) << link;
    EXPECT_EQ(res->body, "can't reach that link") << link;
  }
  // Listed, the same kinds pass: the list is the only way through.
  auto res = get("http://[::1]:" + p + "/clip.mp4", "bytes=0-9");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 206);
  // The playlist pointing at loopback passes as it is; its segment did not.
  res = get(media_->url("/hls/elsewhere.m3u8"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, read_bytes(media_->www() / "hls" / "elsewhere.m3u8"));
}

TEST_F(MediaProxyProgram, AnIgnoredRangeNeverAnswersFromTheStart) {
  const std::string link = "http://127.0.0.1:" + std::to_string(fake_->port()) + "/v.mp4";
  auto res = get(link, "bytes=1000-");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 502);
  EXPECT_EQ(res->body, "can't reach that link");
  // From byte 0 the whole answer is the right bytes, cut at one piece.
  res = get(link, "bytes=0-");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body.size(), kPiece);
  EXPECT_FALSE(res->has_header("Content-Range"));
}

TEST_F(MediaProxyProgram, ANinthRequestWaitsForAFreeSlot) {
  const std::string link = "http://127.0.0.1:" + std::to_string(fake_->port()) + "/held.mp4";
  const int before = fake_->requests();
  fake_->hold();
  std::vector<std::future<int>> answers;
  for (int i = 0; i < 9; ++i) {
    answers.push_back(std::async(std::launch::async, [&] {
      auto res = get(link, "bytes=0-99");
      return res ? res->status : 0;
    }));
  }
  ASSERT_TRUE(fake_->wait_requests(before + 8, 60s));
  // Eight are upstream; the ninth stays in the program while they hold.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(fake_->requests(), before + 8);
  fake_->release_one();
  EXPECT_TRUE(fake_->wait_requests(before + 9, 60s));
  fake_->release_all();
  for (auto& a : answers) EXPECT_EQ(a.get(), 200);
}

// The page gives up on eight transfers from origins that dribble a byte
// every 2 s: their upstream transfers end within a second (a busy
// machine's margin on top) and their slots are free, so a ninth request to
// a good origin is answered at once instead of waiting behind them.
TEST_F(MediaProxyProgram, ClosedPageRequestsGiveBackTheirSlots) {
  std::vector<int> pages;
  const auto opened = Clock::now();
  for (DribblingFake* d : dribblers_) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(program_->port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string request = "GET " + proxied(d->url()) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(program_->port()) + "\r\nRange: bytes=0-\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    pages.push_back(fd);
  }
  for (DribblingFake* d : dribblers_) {
    for (const auto until = Clock::now() + 20s; d->connections() == 0 && Clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(d->connections(), 1) << "every slot is taken by a dribbling origin";
  }
  std::this_thread::sleep_until(opened + 3s);
  for (int fd : pages) ::close(fd);
  const auto closed = Clock::now();

  httplib::Client c("127.0.0.1", program_->port());
  c.set_read_timeout(10, 0);
  auto res = c.Get(proxied(media_->url("/clip.mp4")), {{"Range", "bytes=0-99"}});
  const auto answered = Clock::now() - closed;
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 206);
  EXPECT_EQ(res->body, read_bytes(media_->www() / "clip.mp4").substr(0, 100));
  EXPECT_LT(answered, 2s);
  for (DribblingFake* d : dribblers_) {
    for (const auto until = closed + 3s; !d->closed_at() && Clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(d->closed_at()) << "the upstream transfer outlived its page request";
    EXPECT_LT(*d->closed_at() - closed, 1500ms);
  }
}

}  // namespace
}  // namespace vade::testing

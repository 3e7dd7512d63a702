// The HTTP client against real loopback servers: whole answers and their
// limits, streamed bodies, redirects and their count, time-outs, TLS with a
// test authority, and what the environment must not change.
#include "platform/http_client.h"

#include <netinet/in.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/http_peer.h"

namespace vade::platform {
namespace {

using namespace std::chrono_literals;
using testing::HttpPeer;
using testing::TestAuthority;

// Builds a GET request with 3-second connect and read time-outs, so a server that never answers
// ends the call within seconds instead of stalling the test.
HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  r.connect_timeout = 3000ms;
  r.read_timeout = 3000ms;
  return r;
}

// Returns the response of a fetch expected to succeed, with a default limit of 1 << 20, or 1 MiB.
// On failure it records the detail and returns an empty response, so later checks fail without
// crashing.
HttpResponse fetched(const HttpRequest& r, std::size_t limit = 1 << 20) {
  auto result = http_fetch(r, limit);
  if (auto* f = std::get_if<HttpFailure>(&result)) {
    ADD_FAILURE() << "fetch failed: " << f->detail;
    return {};
  }
  return std::get<HttpResponse>(std::move(result));
}

// The reverse of fetched: it records a failure when the fetch answered, and returns an empty
// HttpFailure so the caller's checks still run.
HttpFailure failed(const std::variant<HttpResponse, HttpFailure>& result) {
  if (!std::holds_alternative<HttpFailure>(result)) {
    ADD_FAILURE() << "expected a failure, got status " << std::get<HttpResponse>(result).head.status;
    return {};
  }
  return std::get<HttpFailure>(result);
}

// Byte i is (7i + i/251) & 0xFF, so the data does not simply repeat. For example, byte 251 is
// (1757 + 1) & 0xFF = 222. A shifted or duplicated piece therefore shows up as a mismatch.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

// Reads a stream to its end in pieces of `chunk`; the last read's answer
// goes to `last`.
std::string drain(HttpStream& s, std::size_t chunk, long* last = nullptr) {
  std::string out;
  std::string buf(chunk, '\0');
  for (;;) {
    const long n = s.read(reinterpret_cast<std::uint8_t*>(buf.data()), chunk);
    // read returns a byte count, 0 at the end of the body, or a negative errno value on failure.
    // Both of the latter end the loop, and only that final value is reported.
    if (n <= 0) {
      if (last) *last = n;
      return out;
    }
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
}

// Each test gets its own loopback server with the routes below. Several handlers block until
// ending_ is set, which TearDown does.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = peer_.server();
    s.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Echo-Agent", req.get_header_value("User-Agent"));
      res.set_header("X-Echo-Extra", req.get_header_value("Icy-MetaData"));
      res.set_header("X-Trimmed", "  spaced value  ");
      res.set_content("hello there", "text/plain");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("not here", "text/plain");
    });
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("got:" + req.body, "text/plain");
    });
    s.Get("/big", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(big_, "application/octet-stream");
    });
    // /hop/<n> redirects n more times, then answers.
    s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      // For /hop/3 the chain is "2" (odd n, relative), then "/hop/1" (even, absolute path), then
      // "0", and /hop/0 answers "arrived" after three redirects.
      const int n = std::stoi(req.matches[1]);
      if (n == 0) {
        res.set_content("arrived", "text/plain");
        return;
      }
      res.status = 302;
      // Relative and absolute-path locations both count.
      res.set_header("Location", n % 2 ? std::to_string(n - 1) : "/hop/" + std::to_string(n - 1));
    });
    s.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
      res.status = 301;
      res.set_header("Location", "ftp://127.0.0.1/x");
    });
    // The head, then nothing until the test ends.
    s.Get("/stall-body", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("audio/mpeg", [this](std::size_t, httplib::DataSink& sink) {
        // The exchange lets only the first call of the provider send "abc"; every later call waits
        // for ending_. A test reusing the route resets sent_first_ first.
        if (!sent_first_.exchange(true)) {
          sink.write("abc", 3);
          return true;
        }
        while (!ending_) std::this_thread::sleep_for(10ms);
        return false;
      });
    });
    // No head at all until the test ends.
    s.Get("/stall-head", [this](const httplib::Request&, httplib::Response& res) {
      while (!ending_) std::this_thread::sleep_for(10ms);
      res.set_content("late", "text/plain");
    });
    // The head, then a byte every 100 ms until the test ends: the read
    // time-out never fires.
    s.Get("/drip", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("audio/mpeg", [this](std::size_t, httplib::DataSink& sink) {
        if (ending_) return false;
        // One byte every 100 ms keeps the connection busy, so a read time-out longer than that
        // never fires between bytes.
        std::this_thread::sleep_for(100ms);
        return sink.write("x", 1);
      });
    });
    // An error status whose body never comes.
    s.Get("/stall-error", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      res.set_chunked_content_provider("text/html", [this](std::size_t, httplib::DataSink&) {
        while (!ending_) std::this_thread::sleep_for(10ms);
        return false;
      });
    });
    // Promises 1000 bytes, sends 10 and hangs up.
    s.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
      // The provider announces 1000 bytes but returns false after 10, so the connection ends with
      // 990 bytes missing.
      res.set_content_provider(1000, "audio/mpeg", [](std::size_t, std::size_t, httplib::DataSink& sink) {
        sink.write("0123456789", 10);
        return false;
      });
    });
    peer_.start();
  }
  // Setting ending_ lets every handler that is waiting on it return.
  void TearDown() override { ending_ = true; }

  HttpPeer peer_;
  // 3 MiB plus 17 bytes: larger than fetched's default limit, and not a round size.
  const std::string big_ = pattern(3 * 1024 * 1024 + 17);
  // Atomic because the handlers read and write these on the server's threads while the test thread
  // sets them.
  std::atomic<bool> sent_first_{false};
  std::atomic<bool> ending_{false};
};

// Checks that the client sends its own User-Agent plus any extra request headers. Response header
// names are looked up in lower case only, and values are trimmed of surrounding spaces.
TEST_F(HttpClientTest, FetchGivesStatusHeadersAndBody) {
  auto r = get(peer_.url("/hello"));
  r.headers.emplace_back("Icy-MetaData", "1");
  const HttpResponse res = fetched(r);
  EXPECT_EQ(res.head.status, 200);
  EXPECT_EQ(res.body, "hello there");
  EXPECT_FALSE(res.cut);
  EXPECT_EQ(res.head.redirects, 0);
  EXPECT_EQ(res.head.final_url, peer_.url("/hello"));
  EXPECT_EQ(res.head.header("content-type"), "text/plain");
  EXPECT_EQ(res.head.header("x-echo-agent"), "VORELL-Vade");
  EXPECT_EQ(res.head.header("x-echo-extra"), "1");
  EXPECT_EQ(res.head.header("x-trimmed"), "spaced value");
  EXPECT_EQ(res.head.header("X-Trimmed"), std::nullopt) << "names are kept in lower case";
}

// A 404 comes back as a response carrying its body, not as a failure. Setting post_body turns the
// request into a POST that sends it.
TEST_F(HttpClientTest, ErrorStatusIsAnAnswerAndPostSendsItsBody) {
  const HttpResponse missing = fetched(get(peer_.url("/missing")));
  EXPECT_EQ(missing.head.status, 404);
  EXPECT_EQ(missing.body, "not here");

  auto post = get(peer_.url("/echo"));
  post.post_body = "a=1&b=2";
  const HttpResponse echoed = fetched(post);
  EXPECT_EQ(echoed.head.status, 200);
  EXPECT_EQ(echoed.body, "got:a=1&b=2");
}

// Limits of size + 1 and size keep the body whole. Limits of size − 1, 1000 and 0 set cut and keep
// exactly the first limit bytes, so a limit of 0 yields an empty body.
TEST_F(HttpClientTest, FetchKeepsAtMostItsLimit) {
  struct Case {
    std::size_t limit;
    bool cut;
  } cases[] = {{big_.size() + 1, false}, {big_.size(), false}, {big_.size() - 1, true}, {1000, true}, {0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    const HttpResponse res = fetched(get(peer_.url("/big")), c.limit);
    EXPECT_EQ(res.head.status, 200);
    EXPECT_EQ(res.cut, c.cut);
    EXPECT_EQ(res.body, big_.substr(0, c.limit));
  }
}

// /hop/n takes n redirects, and the fetch succeeds only when n ≤ max_redirects. For example, 5
// hops with at most 5 pass. 5 hops with at most 4 fail as a connect failure marked
// too_many_redirects.
TEST_F(HttpClientTest, RedirectsAreFollowedAndCountedUpToTheMaximum) {
  struct Case {
    int hops;
    long max;
    bool ok;
  } cases[] = {{0, 5, true}, {1, 5, true}, {4, 4, true}, {5, 5, true}, {5, 4, false}, {6, 5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.hops << " hops, at most " << c.max);
    auto r = get(peer_.url("/hop/" + std::to_string(c.hops)));
    r.max_redirects = c.max;
    const auto result = http_fetch(r, 1000);
    if (c.ok) {
      ASSERT_TRUE(std::holds_alternative<HttpResponse>(result)) << std::get<HttpFailure>(result).detail;
      const auto& res = std::get<HttpResponse>(result);
      EXPECT_EQ(res.body, "arrived");
      EXPECT_EQ(res.head.redirects, c.hops);
      EXPECT_EQ(res.head.final_url, peer_.url("/hop/0"));
    } else {
      const HttpFailure f = failed(result);
      EXPECT_EQ(f.kind, HttpFailure::Kind::connect);
      EXPECT_TRUE(f.too_many_redirects) << f.detail;
    }
  }
}

// A redirect to ftp is a connect failure that is not counted as too many redirects. With
// max_redirects 0, the 302 itself is the answer, with its Location header intact, for both fetch
// and stream.
TEST_F(HttpClientTest, RedirectsGoOnlyToHttpAndAreAnsweredAsTheyComeWithoutFollowing) {
  const HttpFailure f = failed(http_fetch(get(peer_.url("/to-ftp")), 1000));
  EXPECT_EQ(f.kind, HttpFailure::Kind::connect);
  EXPECT_FALSE(f.too_many_redirects);

  auto r = get(peer_.url("/hop/2"));
  r.max_redirects = 0;
  const HttpResponse res = fetched(r);
  EXPECT_EQ(res.head.status, 302);
  EXPECT_EQ(res.head.header("location"), "/hop/1");
  EXPECT_EQ(res.head.redirects, 0);

  auto stream = http_open_stream(r);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<HttpStream>>(stream));
  EXPECT_EQ(std::get<0>(stream)->head().status, 302);
}

TEST_F(HttpClientTest, StreamGivesTheHeadFirstAndTheWholeBodyInSmallReads) {
  // r is used only for the second half; the first stream reads /big.
  auto r = get(peer_.url("/hop/3"));
  auto result = http_open_stream(get(peer_.url("/big")));
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<HttpStream>>(result)) << std::get<HttpFailure>(result).detail;
  auto& s = *std::get<0>(result);
  EXPECT_EQ(s.head().status, 200);
  EXPECT_EQ(s.head().header("content-length"), std::to_string(big_.size()));
  // Left alone for a while, the stream must not lose or time out anything.
  std::this_thread::sleep_for(200ms);
  long last = 1;
  EXPECT_EQ(drain(s, 1000, &last), big_);
  EXPECT_EQ(last, 0);
  // Once the end has been reached, further reads keep returning 0.
  EXPECT_EQ(s.read(nullptr, 0), 0);

  auto hops = http_open_stream(r);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<HttpStream>>(hops));
  EXPECT_EQ(std::get<0>(hops)->head().redirects, 3);
  EXPECT_EQ(drain(*std::get<0>(hops), 4096), "arrived");
}

TEST_F(HttpClientTest, BrokenAndStalledBodiesFail) {
  auto broken = http_open_stream(get(peer_.url("/broken")));
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<HttpStream>>(broken));
  long last = 0;
  EXPECT_EQ(drain(*std::get<0>(broken), 4096, &last), "0123456789");
  // The stream hands over the 10 bytes that came, then reports -EIO for the rest.
  EXPECT_EQ(last, -EIO);

  const HttpFailure f = failed(http_fetch(get(peer_.url("/broken")), 1000));
  EXPECT_EQ(f.kind, HttpFailure::Kind::body);

  auto r = get(peer_.url("/stall-body"));
  r.read_timeout = 300ms;
  auto stalled = http_open_stream(r);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<HttpStream>>(stalled));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(drain(*std::get<0>(stalled), 4096, &last), "abc");
  EXPECT_EQ(last, -ETIMEDOUT);
  // The server stalls forever after "abc", so only the 300 ms read time-out can end the read this
  // early.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms) << "the read time-out, not the server, ended it";
  // Resetting the flag lets the second request get "abc" again and then stall the same way.
  sent_first_ = false;
  EXPECT_EQ(failed(http_fetch(r, 1000)).kind, HttpFailure::Kind::body);
}

TEST_F(HttpClientTest, AnErrorHeadCanEndAFetchAndBodyFailuresReadAsSentences) {
  auto r = get(peer_.url("/stall-error"));
  // error_head_only ends a fetch at an error status's head, so the 503 whose body never comes
  // returns with an empty body.
  r.error_head_only = true;
  const HttpResponse refused = fetched(r);
  EXPECT_EQ(refused.head.status, 503);
  EXPECT_EQ(refused.body, "");
  // Asked for nothing else, a fetch reads the error's body too.
  r.error_head_only = false;
  r.read_timeout = 300ms;
  const HttpFailure stalled = failed(http_fetch(r, 1000));
  EXPECT_EQ(stalled.kind, HttpFailure::Kind::body);
  EXPECT_TRUE(stalled.timed_out);
  // read_failure_text turns a body failure into a sentence. A time-out has its own wording, while
  // other failures quote a detail in brackets, as checked below.
  EXPECT_EQ(read_failure_text(stalled), "The reply took too long and broke off while it was read.");

  // A successful answer is read whole whatever the switch says.
  auto hello = get(peer_.url("/hello"));
  hello.error_head_only = true;
  EXPECT_EQ(fetched(hello).body, "hello there");

  const HttpFailure broken = failed(http_fetch(get(peer_.url("/broken")), 1000));
  EXPECT_FALSE(broken.timed_out);
  const std::string text = read_failure_text(broken);
  EXPECT_TRUE(text.starts_with("The reply broke off while it was read (")) << text;
  EXPECT_TRUE(text.ends_with(").")) << text;
}

// The stop flag is set after 500 ms while the read time-out is 60 s. Only the flag can therefore
// end each transfer within the second checked. A missing head counts as a connect failure, a
// stalled body as a body failure.
TEST_F(HttpClientTest, AStopFlagEndsATransferWithinASecondWhateverTheServerSends) {
  enum class Way { fetch, open, read };
  const struct {
    const char* name;
    const char* path;
    Way way;
    HttpFailure::Kind kind;
  } cases[] = {
      {"fetch of a dripping body", "/drip", Way::fetch, HttpFailure::Kind::body},
      {"fetch without a head", "/stall-head", Way::fetch, HttpFailure::Kind::connect},
      {"stream without a head", "/stall-head", Way::open, HttpFailure::Kind::connect},
      {"read of a dripping stream", "/drip", Way::read, HttpFailure::Kind::body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> stop{false};
    auto r = get(peer_.url(c.path));
    r.read_timeout = 60s;
    r.stop = &stop;
    std::unique_ptr<HttpStream> stream;
    if (c.way == Way::read) {
      auto opened = http_open_stream(r);
      ASSERT_TRUE(std::holds_alternative<std::unique_ptr<HttpStream>>(opened));
      // In the read case the stream is opened before the stopper starts, so the stop lands while
      // the body is being read.
      stream = std::move(std::get<std::unique_ptr<HttpStream>>(opened));
    }
    std::chrono::steady_clock::time_point stopped_at;
    std::thread stopper([&] {
      std::this_thread::sleep_for(500ms);
      stopped_at = std::chrono::steady_clock::now();
      stop = true;
    });
    std::optional<HttpFailure> failure;
    long last = 0;
    switch (c.way) {
      case Way::fetch:
        failure = failed(http_fetch(r, 1 << 20));
        break;
      case Way::open:
        if (auto opened = http_open_stream(r); auto* f = std::get_if<HttpFailure>(&opened)) failure = *f;
        break;
      case Way::read:
        drain(*stream, 4096, &last);
        break;
    }
    const auto ended = std::chrono::steady_clock::now();
    stopper.join();
    // Measured from the moment the flag was set, not from the start of the transfer.
    EXPECT_LT(ended - stopped_at, 1s);
    if (c.way == Way::read) {
      EXPECT_EQ(last, -ECANCELED);
    } else {
      ASSERT_TRUE(failure.has_value());
      EXPECT_TRUE(failure->stopped);
      EXPECT_EQ(failure->kind, c.kind);
    }
  }
}

// total_timeout bounds the whole fetch even while a byte keeps arriving every 100 ms.
TEST_F(HttpClientTest, OverallLimitsEndADrippingBody) {
  auto r = get(peer_.url("/drip"));
  r.total_timeout = 700ms;
  auto started = std::chrono::steady_clock::now();
  const HttpFailure f = failed(http_fetch(r, 1 << 20));
  EXPECT_EQ(f.kind, HttpFailure::Kind::body);
  EXPECT_FALSE(f.stopped);
  // libcurl may end its limit up to a few milliseconds early.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 650ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  // A stream's body given a deadline after its head.
  auto opened = http_open_stream(get(peer_.url("/drip")));
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<HttpStream>>(opened));
  HttpStream& stream = *std::get<std::unique_ptr<HttpStream>>(opened);
  started = std::chrono::steady_clock::now();
  // finish_by gives the rest of an open stream's body a deadline. Bytes that arrive before it are
  // returned, then the read reports -ETIMEDOUT.
  stream.finish_by(started + 700ms);
  long last = 0;
  EXPECT_FALSE(drain(stream, 4096, &last).empty());
  EXPECT_EQ(last, -ETIMEDOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 700ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// A server that never sends a head fails as a connect failure, not a body failure, for both fetch
// and stream.
TEST_F(HttpClientTest, NoConnectionOrNoHeadIsAConnectFailure) {
  auto r = get(peer_.url("/stall-head"));
  r.read_timeout = 300ms;
  EXPECT_EQ(failed(http_fetch(r, 1000)).kind, HttpFailure::Kind::connect);
  auto stream = http_open_stream(r);
  ASSERT_TRUE(std::holds_alternative<HttpFailure>(stream));
  EXPECT_EQ(std::get<HttpFailure>(stream).kind, HttpFailure::Kind::connect);

  // A port nobody listens on (the peer's, after it has gone).
  std::string closed;
  {
    // The peer is destroyed when the block ends, so its port is closed by the time it is fetched.
    HttpPeer gone;
    gone.start();
    closed = gone.url("/");
  }
  EXPECT_EQ(failed(http_fetch(get(closed), 1000)).kind, HttpFailure::Kind::connect);
  // A non-http scheme is refused as a connect failure as well.
  EXPECT_EQ(failed(http_fetch(get("ftp://127.0.0.1/x"), 1000)).kind, HttpFailure::Kind::connect);
}

TEST_F(HttpClientTest, ProxyVariablesOfTheEnvironmentAreIgnored) {
  // Each variable names a proxy at port 1 on loopback. The fetch still reaching the server shows
  // that none of them was used.
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY"}) setenv(name, "http://127.0.0.1:1", 1);
  const HttpResponse res = fetched(get(peer_.url("/hello")));
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY"}) unsetenv(name);
  EXPECT_EQ(res.body, "hello there");
}

class HttpsClientTest : public ::testing::Test {
 protected:
  // One authority is shared by every test of the suite. It is created before the first test and
  // deleted after the last.
  static void SetUpTestSuite() { authority_ = new TestAuthority(); }
  static void TearDownTestSuite() {
    delete authority_;
    authority_ = nullptr;
  }
  // Clearing both variables keeps a failing test from leaving its trusted bundle in place for the
  // next one.
  void TearDown() override {
    unsetenv("CURL_CA_BUNDLE");
    unsetenv("SSL_CERT_FILE");
  }
  static void serve_hello(HttpPeer& peer) {
    peer.server().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("secret hello", "text/plain");
    });
    peer.start();
  }
  static TestAuthority* authority_;
};
TestAuthority* HttpsClientTest::authority_ = nullptr;

TEST_F(HttpsClientTest, TheAuthorityNamedInTheEnvironmentIsTrusted) {
  HttpPeer peer(authority_->cert_file(), authority_->key_file());
  serve_hello(peer);
  for (const char* variable : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    SCOPED_TRACE(variable);
    setenv(variable, authority_->ca_file().c_str(), 1);
    EXPECT_EQ(fetched(get(peer.url("/hello"))).body, "secret hello");
    // The same server, reached through the host name localhost, must also pass.
    auto localhost = get("https://localhost:" + std::to_string(peer.port()) + "/hello");
    EXPECT_EQ(fetched(localhost).body, "secret hello");
    unsetenv(variable);
  }
}

TEST_F(HttpsClientTest, UntrustedCertificatesAreRefused) {
  HttpPeer trusted(authority_->cert_file(), authority_->key_file());
  serve_hello(trusted);
  // Without the test authority, the system's bundle does not know it.
  EXPECT_EQ(failed(http_fetch(get(trusted.url("/hello")), 1000)).kind, HttpFailure::Kind::connect);

  setenv("CURL_CA_BUNDLE", authority_->ca_file().c_str(), 1);
  // The stray pair must be refused by both fetch and stream, even with the test authority trusted.
  HttpPeer stray(authority_->stray_cert_file(), authority_->stray_key_file());
  serve_hello(stray);
  EXPECT_EQ(failed(http_fetch(get(stray.url("/hello")), 1000)).kind, HttpFailure::Kind::connect);
  auto s = http_open_stream(get(stray.url("/hello")));
  EXPECT_TRUE(std::holds_alternative<HttpFailure>(s));
}

// A plain-http redirect to the TLS server is followed and counted as one redirect, and final_url
// becomes the https target. Reads of 5 bytes gather the whole body.
TEST_F(HttpsClientTest, RedirectFromPlainToTlsIsFollowedAndCounted) {
  setenv("CURL_CA_BUNDLE", authority_->ca_file().c_str(), 1);
  HttpPeer tls(authority_->cert_file(), authority_->key_file());
  serve_hello(tls);
  HttpPeer plain;
  const std::string target = tls.url("/hello");
  plain.server().Get("/go", [&target](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(target);
  });
  plain.start();
  auto result = http_open_stream(get(plain.url("/go")));
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<HttpStream>>(result)) << std::get<HttpFailure>(result).detail;
  auto& s = *std::get<0>(result);
  EXPECT_EQ(s.head().redirects, 1);
  EXPECT_EQ(s.head().final_url, target);
  EXPECT_EQ(drain(s, 5), "secret hello");
}

}  // namespace
}  // namespace vade::platform

namespace vade::platform {
namespace {

// Reads the port in host byte order from an IPv4 or IPv6 address. Any other family gives 0, which
// matches neither peer.
std::uint16_t port_of(const sockaddr& a) {
  if (a.sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return 0;
}

// The address check sees every hop's connection before it opens, and a
// refused one never carries the request.
TEST_F(HttpClientTest, AddressCheckSeesEveryHopBeforeItConnects) {
  HttpPeer front;
  const std::string target = peer_.url("/hello");
  front.server().Get("/away", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", target);
  });
  front.start();

  struct Case {
    bool allow_target;
    bool answered;
  };
  // The first case allows only the front server, so the hop to peer_ is refused. The second case
  // allows both.
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    const std::size_t seen_before = peer_.requests().size();
    std::vector<std::uint16_t> checked;
    auto r = get(front.url("/away"));
    // allow_address is called with each connection's address before it opens, and checked records
    // the ports in that order.
    r.allow_address = [&](const sockaddr& a) {
      checked.push_back(port_of(a));
      return port_of(a) == front.port() || (c.allow_target && port_of(a) == peer_.port());
    };
    auto result = http_fetch(r, 1 << 20);
    ASSERT_FALSE(checked.empty());
    EXPECT_EQ(checked.front(), front.port());
    EXPECT_EQ(checked.back(), peer_.port());
    if (c.answered) {
      ASSERT_TRUE(std::holds_alternative<HttpResponse>(result));
      EXPECT_EQ(std::get<HttpResponse>(result).body, "hello there");
    } else {
      ASSERT_TRUE(std::holds_alternative<HttpFailure>(result));
      const HttpFailure& f = std::get<HttpFailure>(result);
      EXPECT_EQ(f.kind, HttpFailure::Kind::connect);
      EXPECT_TRUE(f.address_refused);
      // An unchanged request count on peer_ shows that the refused connection carried no request.
      EXPECT_EQ(peer_.requests().size(), seen_before) << "the refused hop sent nothing";
    }
  }
}

}  // namespace
}  // namespace vade::platform

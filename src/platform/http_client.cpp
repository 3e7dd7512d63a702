#include "platform/http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

#include "platform/text.h"

namespace vade::platform {

std::optional<std::string> HttpHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

namespace {

using Clock = std::chrono::steady_clock;

// A streamed body waiting for its reader never holds more than this; curl
// is paused beyond it and the socket's own window holds the rest.
constexpr std::size_t kStreamBufferCap = 256 * 1024;
// How often a transfer with a stop flag looks at it while it waits.
constexpr long kStopPollMs = 100;

bool global_init() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The CA file or folder a test (or the user) names the way the curl tool
// reads them; unset leaves libcurl's built-in system bundle.
void apply_ca_environment(CURL* easy) {
  if (const char* bundle = std::getenv("CURL_CA_BUNDLE"); bundle && *bundle) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, bundle);
    return;
  }
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) {
    curl_easy_setopt(easy, CURLOPT_CAPATH, dir);
  }
}

// One request on its own easy handle, driven by a private multi handle
// from the calling thread: no thread of its own. The body collects in
// `body` up to `limit` (a fetch) or up to the stream cap (a stream, which
// pauses curl when its reader falls behind). The stop flag is looked at
// both by libcurl's progress callback, which aborts the transfer inside
// libcurl, and by the wait loop, which never sleeps long while one is set.
class Transfer {
 public:
  enum class Pump { ready, done, timed_out, stopped };

  Transfer(const HttpRequest& request, std::optional<std::size_t> limit)
      : request_(request), limit_(limit) {}

  ~Transfer() {
    if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    if (headers_) curl_slist_free_all(headers_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  std::optional<HttpFailure> start() {
    if (!global_init()) return HttpFailure{HttpFailure::Kind::connect, "libcurl failed to start"};
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (!easy_ || !multi_) return HttpFailure{HttpFailure::Kind::connect, "libcurl failed to start"};
    errbuf_[0] = '\0';
    CURL* e = easy_;
    if (curl_easy_setopt(e, CURLOPT_URL, request_.url.c_str()) != CURLE_OK) {
      return HttpFailure{HttpFailure::Kind::connect, "bad address"};
    }
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    const char* protocols = request_.https_only ? "https" : "http,https";
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    // An empty proxy turns off the proxy variables of the environment.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    apply_ca_environment(e);
    curl_easy_setopt(e, CURLOPT_USERAGENT, request_.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request_.connect_timeout.count()));
    if (request_.total_timeout.count() > 0) {
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request_.total_timeout.count()));
    }
    if (request_.max_redirects > 0) {
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(e, CURLOPT_MAXREDIRS, request_.max_redirects);
    }
    for (const auto& [name, value] : request_.headers) {
      // curl sends a header with an empty value only in the "Name;" form.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      headers_ = curl_slist_append(headers_, line.c_str());
    }
    if (request_.post_body) {
      headers_ = curl_slist_append(headers_, "Expect:");
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.post_body->size()));
      curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, request_.post_body->c_str());
    }
    if (headers_) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::on_connected);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
    if (request_.allow_address) {
      curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::on_open_socket);
      curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    }
    if (request_.stop != nullptr) {
      curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
      curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
      curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    }
    if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
      return HttpFailure{HttpFailure::Kind::connect, "libcurl failed to start"};
    }
    return std::nullopt;
  }

  // Drives the transfer until `ready()` holds, it ends, the stop flag is
  // set, the stream's deadline passes, or no byte came for the read
  // time-out (counted from this call or the last byte).
  Pump pump(const std::function<bool()>& ready) {
    if (timed_out_) return Pump::timed_out;
    last_byte_ = Clock::now();
    while (!done_) {
      if (stop_requested()) {
        stopped_ = true;
        return Pump::stopped;
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done_ = true;
          result_ = msg->data.result;
        }
      }
      if (ready()) return Pump::ready;
      if (stopped_) return Pump::stopped;
      if (done_) break;
      const auto now = Clock::now();
      long wait_ms = request_.stop != nullptr ? kStopPollMs : 1000;
      if (connected_) {
        const auto idle = now - last_byte_;
        if (idle >= request_.read_timeout) {
          timed_out_ = true;
          return Pump::timed_out;
        }
        wait_ms = std::min<long>(wait_ms, ms_until(request_.read_timeout - idle));
      }
      if (deadline_) {
        if (now >= *deadline_) {
          timed_out_ = true;
          return Pump::timed_out;
        }
        wait_ms = std::min<long>(wait_ms, ms_until(*deadline_ - now));
      }
      curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait_ms), nullptr);
    }
    return ready() ? Pump::ready : Pump::done;
  }

  void finish_by(Clock::time_point deadline) { deadline_ = deadline; }

  // Lets a paused transfer deliver again; true when it did.
  void resume() {
    if (!paused_ || done_) return;
    paused_ = false;
    curl_easy_pause(easy_, CURLPAUSE_CONT);
  }

  bool head_done() const { return head_done_; }
  bool done() const { return done_; }
  bool timed_out() const { return timed_out_; }
  bool stopped() const { return stopped_; }
  // A finished transfer that ended well (a fetch cut at its limit counts).
  bool succeeded() const { return done_ && (result_ == CURLE_OK || cut_); }
  bool cut() const { return cut_; }
  HttpHead& head() { return head_; }
  std::string& body() { return body_; }

  HttpFailure failure(bool during_body) const {
    HttpFailure f;
    f.kind = during_body ? HttpFailure::Kind::body : HttpFailure::Kind::connect;
    if (stopped_) {
      f.detail = "stopped";
      f.stopped = true;
    } else if (timed_out_) {
      f.detail = "no byte within " + std::to_string(request_.read_timeout.count()) + " ms";
    } else {
      f.detail = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(result_));
      f.too_many_redirects = result_ == CURLE_TOO_MANY_REDIRECTS;
    }
    f.address_refused = address_refused_;
    f.timed_out = failed_by_timeout();
    return f;
  }
  bool failed_by_timeout() const { return timed_out_ || result_ == CURLE_OPERATION_TIMEDOUT; }

 private:
  static long ms_until(Clock::duration left) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
  }

  bool stop_requested() const { return request_.stop != nullptr && request_.stop->load(); }

  // libcurl's progress callback: a non-zero answer aborts the transfer.
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(self);
    if (!t->stop_requested()) return 0;
    t->stopped_ = true;
    return 1;
  }

  // Every connection of the transfer is opened here, so the check sees
  // the address the socket is about to reach, after any name lookup.
  static curl_socket_t on_open_socket(void* self, curlsocktype purpose, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(self);
    if (purpose != CURLSOCKTYPE_IPCXN || address == nullptr ||
        address->addrlen < sizeof(sa_family_t) ||
        !t->request_.allow_address(address->addr)) {
      t->address_refused_ = true;
      return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }

  static int on_connected(void* self, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(self);
    t->connected_ = true;
    t->last_byte_ = Clock::now();
    return CURL_PREREQFUNC_OK;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    t->last_byte_ = Clock::now();
    const std::string_view line(data, n);
    const std::string_view text = trim(line, Blank::ascii);
    if (text.size() >= 5 && lower(text.substr(0, 5)) == "http/") {
      // A new answer (after a redirect or an interim 1xx): only the last
      // answer's headers are kept.
      t->head_.headers.clear();
      t->status_ = 0;
      const auto space = text.find(' ');
      if (space != std::string_view::npos) {
        const std::string code(trim(text.substr(space + 1), Blank::ascii).substr(0, 3));
        t->status_ = std::strtol(code.c_str(), nullptr, 10);
      }
      return n;
    }
    if (text.empty()) {
      t->end_of_head();
      return n;
    }
    const auto colon = text.find(':');
    if (colon != std::string_view::npos) {
      t->head_.headers.emplace_back(lower(trim(text.substr(0, colon), Blank::ascii)),
                                    std::string(trim(text.substr(colon + 1), Blank::ascii)));
    }
    return n;
  }

  void end_of_head() {
    if (status_ < 200) return;  // an interim answer; the real one follows
    const bool followed = request_.max_redirects > 0 && status_ >= 300 && status_ < 400 &&
                          status_ != 304 && head_.header("location").has_value();
    if (followed) {
      // The next hop connects anew under the connect time-out.
      connected_ = false;
      return;
    }
    mark_head_done();
  }

  void mark_head_done() {
    if (head_done_) return;
    head_done_ = true;
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    head_.status = code ? code : status_;
    long redirects = 0;
    curl_easy_getinfo(easy_, CURLINFO_REDIRECT_COUNT, &redirects);
    head_.redirects = redirects;
    char* url = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &url);
    head_.final_url = url ? url : request_.url;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    t->last_byte_ = Clock::now();
    t->mark_head_done();
    if (t->limit_) {
      const std::size_t room = *t->limit_ - std::min(*t->limit_, t->body_.size());
      if (n > room) {
        t->body_.append(data, room);
        t->cut_ = true;
        return 0;  // ends the transfer; the fetch keeps what it has
      }
      t->body_.append(data, n);
      return n;
    }
    if (!t->body_.empty() && t->body_.size() + n > kStreamBufferCap) {
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->body_.append(data, n);
    return n;
  }

  const HttpRequest request_;
  const std::optional<std::size_t> limit_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE];

  HttpHead head_;
  long status_ = 0;
  bool head_done_ = false;
  std::string body_;
  bool cut_ = false;
  bool paused_ = false;
  bool connected_ = false;
  bool done_ = false;
  bool timed_out_ = false;
  bool stopped_ = false;
  bool address_refused_ = false;
  CURLcode result_ = CURLE_OK;
  Clock::time_point last_byte_ = Clock::now();
  std::optional<Clock::time_point> deadline_;
};

class CurlStream final : public HttpStream {
 public:
  explicit CurlStream(std::unique_ptr<Transfer> transfer) : t_(std::move(transfer)) {}

  const HttpHead& head() const override { return t_->head(); }
  void finish_by(std::chrono::steady_clock::time_point deadline) override { t_->finish_by(deadline); }

  long read(std::uint8_t* buf, std::size_t n) override {
    if (n == 0) return 0;
    std::string& body = t_->body();
    while (pos_ >= body.size()) {
      body.clear();
      pos_ = 0;
      if (t_->stopped()) return -ECANCELED;
      t_->resume();
      if (!body.empty()) break;
      if (t_->done()) return t_->succeeded() ? 0 : (t_->failed_by_timeout() ? -ETIMEDOUT : -EIO);
      const auto r = t_->pump([&] { return !body.empty(); });
      if (r == Transfer::Pump::timed_out) return -ETIMEDOUT;
      if (r == Transfer::Pump::stopped) return -ECANCELED;
    }
    const std::size_t count = std::min(n, body.size() - pos_);
    std::memcpy(buf, body.data() + pos_, count);
    pos_ += count;
    return static_cast<long>(count);
  }

 private:
  std::unique_ptr<Transfer> t_;
  std::size_t pos_ = 0;
};

}  // namespace

std::variant<HttpResponse, HttpFailure> http_fetch(const HttpRequest& request, std::size_t limit) {
  Transfer t(request, limit);
  if (auto failure = t.start()) return *failure;
  auto error_head = [&] {
    return request.error_head_only && t.head_done() && t.head().status >= 400;
  };
  t.pump(error_head);
  if (!t.head_done()) return t.failure(false);
  HttpResponse response;
  if (error_head()) {
    response.head = std::move(t.head());
    return response;
  }
  if (t.stopped() || !t.succeeded()) return t.failure(true);
  response.head = std::move(t.head());
  response.body = std::move(t.body());
  response.cut = t.cut();
  return response;
}

std::string read_failure_text(const HttpFailure& failure) {
  if (failure.stopped) return "The reply was stopped while it was read.";
  if (failure.timed_out) return "The reply took too long and broke off while it was read.";
  return "The reply broke off while it was read (" + failure.detail + ").";
}

std::variant<std::unique_ptr<HttpStream>, HttpFailure> http_open_stream(const HttpRequest& request) {
  auto t = std::make_unique<Transfer>(request, std::nullopt);
  if (auto failure = t->start()) return *failure;
  Transfer& ref = *t;
  ref.pump([&ref] { return ref.head_done(); });
  if (!ref.head_done() || ref.stopped()) return ref.failure(false);
  return std::unique_ptr<HttpStream>(std::make_unique<CurlStream>(std::move(t)));
}

std::optional<std::string> normal_web_address(std::string_view text) {
  CURLU* url = curl_url();
  if (url == nullptr) return std::nullopt;
  std::optional<std::string> out;
  char* scheme = nullptr;
  char* host = nullptr;
  char* full = nullptr;
  const std::string copy(text);
  if (copy.find('\0') == std::string::npos &&
      curl_url_set(url, CURLUPART_URL, copy.c_str(), CURLU_URLENCODE) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK && *host != '\0' &&
      curl_url_get(url, CURLUPART_URL, &full, 0) == CURLUE_OK &&
      (std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0)) {
    out = full;
  }
  curl_free(full);
  curl_free(host);
  curl_free(scheme);
  curl_url_cleanup(url);
  return out;
}

}  // namespace vade::platform

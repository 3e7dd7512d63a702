// The page bridge's routes, on the event-driven server of bridge_net.h.
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "json/utf8.h"
#include "json/value.h"
#include "json/writer.h"
#include "platform/text.h"
#include "shell/app_info.h"
#include "shell/bridge.h"
#include "shell/bridge_internal.h"
#include "shell/bridge_net.h"
#include "shell/page_files.h"
#include "platform/mutex.h"

namespace vade::shell {
namespace {

// Raw bodies carry audio and video packets; nothing legitimate is larger.
constexpr std::size_t kMaxBody = 64u << 20;
// A proxied body waits in at most this much of the program's memory (and
// one piece) for its client; the upstream is paused beyond it.
constexpr std::size_t kProxyPipeBytes = 256u << 10;
constexpr std::size_t kProxyPiece = 64u << 10;
constexpr int kTransferNice = 10;

constexpr std::string_view kKeyHeader = "X-Vade-Key";
constexpr const char* kJsonType = "application/json";
constexpr const char* kBytesType = "application/octet-stream";

constexpr const char* kRefusedText = "This request is not allowed.";
constexpr const char* kNotFoundText = "Not found.";
constexpr const char* kBadJsonText = "The command's arguments are not valid JSON.";
constexpr const char* kNoAnswerText = "The command ended without an answer.";
constexpr const char* kNoProxyText = "The media proxy is not available.";

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

std::string_view without_query(std::string_view target) {
  std::size_t q = target.find_first_of("?#");
  return q == std::string_view::npos ? target : target.substr(0, q);
}

bool is_octet_stream(const std::string* content_type) {
  if (content_type == nullptr) return false;
  std::string_view t = *content_type;
  std::size_t semi = t.find(';');
  if (semi != std::string_view::npos) t = t.substr(0, semi);
  t = platform::trim(t, platform::Blank::space);
  constexpr std::string_view kWanted = "application/octet-stream";
  if (t.size() != kWanted.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(t[i])) != kWanted[i]) return false;
  }
  return true;
}

// Whether an Accept-Encoding value admits brotli ("br" without q=0).
bool accepts_brotli(const std::string* accept) {
  if (accept == nullptr) return false;
  std::string_view rest = *accept;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    std::size_t semi = item.find(';');
    const std::string_view coding = platform::trim(item.substr(0, semi), platform::Blank::http);
    if (coding.size() != 2 || std::tolower(static_cast<unsigned char>(coding[0])) != 'b' ||
        std::tolower(static_cast<unsigned char>(coding[1])) != 'r') {
      continue;
    }
    if (semi == std::string_view::npos) return true;
    std::string_view params = item.substr(semi + 1);
    std::size_t q = params.find("q=");
    if (q == std::string_view::npos) return true;
    std::string value(params.substr(q + 2));
    return std::strtod(value.c_str(), nullptr) > 0;
  }
  return false;
}

HttpResponse text_response(int status, std::string text) {
  return HttpResponse::text(status, std::move(text));
}

HttpResponse refused() { return text_response(403, kRefusedText); }

HttpResponse no_store(HttpResponse r) {
  r.set_header("Cache-Control", "no-store");
  return r;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A header value decoded the lenient way HTTP stacks read it: %XX and
// %uXXXX escapes; a '%' that starts neither stays as it is.
std::string decode_header_value(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex_run = [&](std::size_t from, std::size_t count, unsigned& value) {
    if (from + count > s.size()) return false;
    value = 0;
    for (std::size_t k = from; k < from + count; ++k) {
      int h = hex_digit(s[k]);
      if (h < 0) return false;
      value = value * 16 + static_cast<unsigned>(h);
    }
    return true;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned cp = 0;
    if (s[i] == '%' && i + 1 < s.size() && (s[i + 1] == 'u' || s[i + 1] == 'U') &&
        hex_run(i + 2, 4, cp)) {
      json::append_utf8(out, cp);
      i += 5;
    } else if (s[i] == '%' && hex_run(i + 1, 2, cp)) {
      out.push_back(static_cast<char>(cp));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A control character in a name would break the one-line trace.
std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7f ? '?' : c);
  }
  return out;
}

void trace_call(bool trace, std::string_view name, int status) {
  if (!trace) return;
  std::string line = "ipc " + printable(name) + " " + std::to_string(status) + "\n";
  std::fputs(line.c_str(), stderr);
}

// The command name from a target that starts with "/ipc/".
std::string command_name(std::string_view target) {
  std::string_view encoded = without_query(target).substr(5);
  std::optional<std::string> decoded = percent_decode(encoded);
  return decoded ? std::move(*decoded) : std::string(encoded);
}

// One command's way back: answered once, by the command or, when every
// copy of its Reply is dropped unanswered, by the destructor.
class ReplyState {
 public:
  ReplyState(Responder respond, std::string name, bool trace)
      : respond_(std::move(respond)), name_(std::move(name)), trace_(trace) {}
  ReplyState(const ReplyState&) = delete;
  ReplyState& operator=(const ReplyState&) = delete;
  ~ReplyState() { finish(text_response(500, kNoAnswerText)); }

  void answer(Answer answer) {
    switch (answer.kind) {
      case Answer::Kind::json:
      case Answer::Kind::raw: {
        HttpResponse r;
        r.status = 200;
        r.content_type = answer.kind == Answer::Kind::json ? kJsonType : kBytesType;
        r.body = std::move(answer.body);
        finish(std::move(r));
        return;
      }
      case Answer::Kind::error:
        finish(text_response(400, std::move(answer.body)));
        return;
    }
  }

  void finish(HttpResponse r) {
    if (done_.exchange(true)) return;
    trace_call(trace_, name_, r.status);
    respond_(no_store(std::move(r)));
  }

 private:
  Responder respond_;
  std::string name_;
  bool trace_;
  std::atomic<bool> done_{false};
};

// A test's replacement for the call-in page's ICE servers; anything but a
// JSON array is ignored, so a mistyped seam never reaches the page.
std::optional<json::Value> test_ice_servers() {
  const char* text = std::getenv("VORELL_TEST_ICE_SERVERS");
  if (text == nullptr || *text == '\0') return std::nullopt;
  try {
    json::Value v = json::parse(text);
    if (v.type == json::Value::Type::array) return v;
  } catch (const json::ParseError&) {
  }
  std::fprintf(stderr, "VORELL_TEST_ICE_SERVERS is not a JSON array; the page keeps its own\n");
  return std::nullopt;
}

// Starts the media route's request threads, so the server thread never
// waits for one to start: on a busy machine that took tens of
// milliseconds, and every other connection waited meanwhile.
class ThreadStarter {
 public:
  struct Job {
    std::function<void()> run;     // on a thread of its own
    std::function<void()> failed;  // instead, when no thread can start
  };

  ~ThreadStarter() { stop(); }

  void start() {
    if (thread_.joinable()) return;
    {
      platform::MutexLock lock(mutex_);
      stopping_ = false;
    }
    thread_ = std::thread([this] { run(); });
  }
  // Jobs not started yet are dropped.
  void stop() {
    {
      platform::MutexLock lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    platform::MutexLock lock(mutex_);
    jobs_.clear();
  }
  void post(Job job) {
    {
      platform::MutexLock lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

 private:
  void run() {
    // The request threads take this name too.
    pthread_setname_np(pthread_self(), "vorell-vrelay");
    // And this niceness: bulk transfers yield to the page's calls when the
    // processors are busy. Raising one's own niceness needs no privilege.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kTransferNice);
    platform::MutexLock lock(mutex_);
    for (;;) {
      while (jobs_.empty() && !stopping_) lock.wait(wake_);
      if (stopping_) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      try {
        std::thread(std::move(job.run)).detach();
      } catch (const std::system_error&) {
        job.failed();
      }
      lock.lock();
    }
  }

  platform::Mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace

struct Bridge::Impl final : HttpHandler {
  BridgeSecrets secrets;
  DispatchFn dispatch;
  bool trace = false;

  HttpServer server{*this, kMaxBody};
  ThreadStarter starter;
  std::uint16_t port = 0;
  bool started = false;

  // Fixed once the port is known, before the first request.
  std::string host_ip, host_name, origin_ip, origin_name;

  platform::Mutex mutex;
  std::set<std::string> admitted GUARDED_BY(mutex);
  MediaFn media GUARDED_BY(mutex);

  // Page files inflated for clients without brotli, each once; only the
  // server thread touches it.
  std::vector<std::string> inflated;
  std::vector<bool> inflated_ready;

  // The call-in page's ICE servers when a test replaces them (a JSON
  // array in VORELL_TEST_ICE_SERVERS); the page's own list otherwise.
  std::optional<json::Value> ice_servers;

  Impl(BridgeSecrets s, DispatchFn d) : secrets(std::move(s)), dispatch(std::move(d)) {
    if (secrets.key.empty()) secrets.key = draw_key();
    if (secrets.media_token.empty()) secrets.media_token = draw_media_token();
    const char* t = std::getenv("VORELL_TRACE_IPC");
    trace = t != nullptr && std::strcmp(t, "1") == 0;
    ice_servers = test_ice_servers();
    inflated.resize(page_files().size());
    inflated_ready.resize(page_files().size());
  }

  bool trusted(const HttpRequest& req) const {
    if (req.header_count("Host") != 1) return false;
    const std::string& host = *req.header("Host");
    if (host != host_ip && host != host_name) return false;
    std::size_t origins = req.header_count("Origin");
    if (origins == 0) return true;
    if (origins > 1) return false;
    const std::string& origin = *req.header("Origin");
    return origin == origin_ip || origin == origin_name;
  }

  // The header carries the key percent-encoded, as Z85 has '%'.
  bool keyed(const HttpRequest& req) const override {
    if (req.header_count(kKeyHeader) != 1) return false;
    return constant_time_equal(decode_header_value(*req.header(kKeyHeader)), secrets.key);
  }

  // --- before the body -------------------------------------------------------

  std::optional<HttpResponse> check_head(const HttpRequest& req) override {
    const std::string& m = req.method;
    if (m == "OPTIONS") return refused();
    if (m == "POST" && starts_with(req.target, "/ipc/")) {
      if (trusted(req) && keyed(req)) return std::nullopt;
      trace_call(trace, command_name(req.target), 403);
      return no_store(refused());
    }
    if (m == "POST" && without_query(req.target) == "/bridge/prefixes") {
      if (trusted(req) && keyed(req)) return std::nullopt;
      return no_store(refused());
    }
    if (!trusted(req)) return refused();
    if (m == "GET" || m == "HEAD") return std::nullopt;
    // Any other POST, PUT, PATCH or DELETE: nothing runs.
    return text_response(404, kNotFoundText);
  }

  // --- with the body -----------------------------------------------------------

  void handle(HttpRequest req, Responder respond) override {
    if (req.method == "POST") {
      if (starts_with(req.target, "/ipc/")) {
        run_command(std::move(req), std::move(respond));
      } else {
        respond(prefixes());
      }
      return;
    }
    std::string_view target = req.target;
    if (starts_with(target, "/m/")) {
      handle_media(req, respond, without_query(target).substr(3));
      return;
    }
    respond(page_file(req));
  }

  void run_command(HttpRequest req, Responder respond) {
    Request request;
    request.name = command_name(req.target);
    if (is_octet_stream(req.header("Content-Type"))) {
      request.raw = true;
      request.bytes = std::move(req.body);
    } else if (req.body.empty()) {
      request.args.type = json::Value::Type::object;
    } else {
      try {
        request.args = json::parse(req.body);
      } catch (const json::ParseError&) {
        trace_call(trace, request.name, 400);
        respond(no_store(text_response(400, kBadJsonText)));
        return;
      }
      req.body = std::string();
    }
    std::string name = request.name;
    auto state = std::make_shared<ReplyState>(std::move(respond), name, trace);
    bool handled;
    try {
      handled = dispatch(std::move(request), [state](Answer a) { state->answer(std::move(a)); });
    } catch (const std::exception& e) {
      state->finish(text_response(500, e.what()));
      return;
    }
    if (!handled) state->finish(text_response(404, not_found_text(name)));
  }

  HttpResponse prefixes() const {
    std::string text;
    json::Writer w(text);
    w.begin_object();
    w.key("asset");
    w.string("/m/" + secrets.media_token + "/asset/");
    w.key("vrelay");
    w.string("/m/" + secrets.media_token + "/vrelay/");
    if (ice_servers) {
      w.key("ice");
      w.value(*ice_servers);
    }
    w.end_object();
    HttpResponse r;
    r.content_type = kJsonType;
    r.body = std::move(text);
    return no_store(std::move(r));
  }

  // Sent as stored to a browser that takes brotli; otherwise inflated
  // once and kept, as the program's own page is small.
  HttpResponse page_file(const HttpRequest& req) {
    const PageFile* file = find_page_file(req.target);
    if (file == nullptr) return text_response(404, kNotFoundText);
    HttpResponse r;
    r.content_type = file->mime;
    r.headers.reserve(4);
    r.headers.emplace_back("Cache-Control", "no-cache");
    r.headers.emplace_back("Content-Security-Policy", content_security_policy());
    r.headers.emplace_back("Vary", "Accept-Encoding");
    if (accepts_brotli(req.header("Accept-Encoding"))) {
      r.headers.emplace_back("Content-Encoding", "br");
      r.view = std::string_view(reinterpret_cast<const char*>(file->data), file->size);
      return r;
    }
    const std::size_t index = static_cast<std::size_t>(file - page_files().data());
    if (!inflated_ready[index]) {
      inflated[index] = inflate_page_file(*file);
      inflated_ready[index] = true;
    }
    r.view = inflated[index];
    return r;
  }

  // `path` is the target after "/m/" without its query.
  void handle_media(const HttpRequest& req, const Responder& respond, std::string_view path) {
    std::size_t slash = path.find('/');
    std::string_view token = path.substr(0, slash);
    if (!constant_time_equal(token, secrets.media_token)) {
      respond(refused());
      return;
    }
    std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    if (starts_with(rest, "/asset/")) {
      respond(serve_asset(req, rest.substr(7)));
      return;
    }
    if (starts_with(rest, "/vrelay/")) {
      // Hand over the remainder as sent, query included: it is a URL.
      std::string_view after = std::string_view(req.target).substr(3 + token.size() + 8);
      std::size_t s = after.find('/');
      std::string_view scheme = after.substr(0, s);
      if (s == std::string_view::npos || (scheme != "http" && scheme != "https")) {
        respond(text_response(404, kNotFoundText));
        return;
      }
      serve_vrelay(req, respond, scheme, after.substr(s + 1));
      return;
    }
    respond(text_response(404, kNotFoundText));
  }

  HttpResponse serve_asset(const HttpRequest& req, std::string_view encoded) {
    std::optional<std::string> file = percent_decode(encoded);
    bool allowed = false;
    if (file) {
      platform::MutexLock lock(mutex);
      allowed = admitted.count(*file) != 0;
    }
    if (!allowed) return text_response(404, kNotFoundText);
    // O_NONBLOCK so that opening a FIFO cannot hang; only regular files
    // are served.
    int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return text_response(404, kNotFoundText);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return text_response(404, kNotFoundText);
    }
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    ByteRange range{0, size == 0 ? 0 : size - 1};
    RangeKind kind = RangeKind::whole;
    if (const std::string* header = req.header("Range")) kind = read_range(*header, size, range);
    if (kind == RangeKind::unsatisfiable) {
      ::close(fd);
      HttpResponse r = text_response(416, "The requested range is outside the file.");
      r.set_header("Accept-Ranges", "bytes");
      r.set_header("Cache-Control", "no-cache");
      r.set_header("Content-Range", "bytes */" + std::to_string(size));
      return r;
    }
    HttpResponse r;
    r.content_type = media_mime_type(*file);
    r.set_header("Accept-Ranges", "bytes");
    r.set_header("Cache-Control", "no-cache");
    if (kind == RangeKind::partial) {
      r.status = 206;
      r.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                        std::to_string(range.last) + "/" + std::to_string(size));
    }
    if (size == 0) {
      ::close(fd);
      return r;
    }
    r.file_fd = fd;
    r.file_offset = range.first;
    r.file_length = range.last - range.first + 1;
    return r;
  }

  // The handler may go to the network, so it runs on a thread of its own
  // and answers from there; a body still to come follows through a pipe
  // tied to the request, so the handler stops once the client is gone.
  void serve_vrelay(const HttpRequest& req, const Responder& respond, std::string_view scheme,
                    std::string_view rest) {
    MediaFn fn;
    {
      platform::MutexLock lock(mutex);
      fn = media;
    }
    if (!fn) {
      respond(text_response(503, kNoProxyText));
      return;
    }
    const std::string* range = req.header("Range");
    MediaRequest mreq{std::string(scheme), std::string(rest), range ? *range : std::string()};
    auto pipe = std::make_shared<BodyPipe>(kProxyPipeBytes);
    respond.watch(pipe);
    // When no thread can start, the request is still answered.
    starter.post({vrelay_job(std::move(fn), std::move(mreq), respond, std::move(pipe)),
                  [respond] { respond(text_response(502, "can't reach that link")); }});
  }

  static std::function<void()> vrelay_job(MediaFn fn, MediaRequest mreq, const Responder& respond,
                                          std::shared_ptr<BodyPipe> pipe) {
    return [fn = std::move(fn), mreq = std::move(mreq), respond, pipe = std::move(pipe)]() {
      HttpResponse r;
      std::string first;
      std::unique_ptr<platform::ByteSource> rest;
      try {
        MediaResponse mres = fn(mreq, pipe->closed());
        r.status = mres.status;
        r.content_type = mres.content_type.empty() ? std::string(kBytesType) : mres.content_type;
        for (auto& [name, value] : mres.headers) r.set_header(std::move(name), std::move(value));
        if (mres.rest) {
          rest = std::move(mres.rest);
          if (const std::optional<std::uint64_t> left = rest->size()) {
            r.pipe_length = mres.body.size() + *left;
          }
          r.pipe = pipe;
          first = std::move(mres.body);
        } else {
          r.body = std::move(mres.body);
        }
      } catch (const std::exception& e) {
        r = text_response(502, e.what());
        rest.reset();
      }
      respond(std::move(r));
      if (rest) pump_body(first, *rest, *pipe);
    };
  }

  // Moves a body into its pipe as the client takes it.
  static void pump_body(std::string_view first, platform::ByteSource& source, BodyPipe& pipe) {
    if (!first.empty() && !pipe.write(first)) return;
    std::string piece(kProxyPiece, '\0');
    for (;;) {
      const long n = source.read(reinterpret_cast<std::uint8_t*>(piece.data()), piece.size());
      if (n <= 0) {
        pipe.finish(n == 0);
        return;
      }
      if (!pipe.write(std::string_view(piece.data(), static_cast<std::size_t>(n)))) return;
    }
  }
};

Bridge::Bridge(BridgeSecrets secrets, DispatchFn dispatch)
    : impl_(std::make_unique<Impl>(std::move(secrets), std::move(dispatch))) {}

Bridge::~Bridge() { stop(); }

std::optional<std::string> Bridge::start(std::uint16_t port) {
  Impl& d = *impl_;
  if (d.started) return std::string("The page bridge is already running.");
  int err = port != 0 ? d.server.bind_loopback(port) : -1;
  if (err != 0) err = d.server.bind_loopback(0);
  if (err != 0) {
    return "The page bridge could not listen on 127.0.0.1: " + std::string(std::strerror(err)) +
           " (os error " + std::to_string(err) + ")";
  }
  d.port = d.server.port();
  const std::string p = std::to_string(d.port);
  d.host_ip = "127.0.0.1:" + p;
  d.host_name = "localhost:" + p;
  d.origin_ip = "http://" + d.host_ip;
  d.origin_name = "http://" + d.host_name;
  d.starter.start();
  if (!d.server.start()) return std::string("The page bridge could not start serving.");
  d.started = true;
  return std::nullopt;
}

void Bridge::stop() {
  Impl& d = *impl_;
  if (!d.started) return;
  d.server.stop();
  d.starter.stop();
  d.started = false;
}

std::uint16_t Bridge::port() const { return impl_->port; }

std::string Bridge::origin_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/";
}

std::string Bridge::browser_url() const {
  return origin_url() + "#k=" + percent_encode(impl_->secrets.key);
}

std::string Bridge::window_key_script() const {
  std::string script = "window.__vadeKey = ";
  json::append_escaped(script, impl_->secrets.key);
  script += ";";
  return script;
}

std::string Bridge::admit_file(const std::filesystem::path& file) {
  std::string path = file.string();
  {
    platform::MutexLock lock(impl_->mutex);
    impl_->admitted.insert(path);
  }
  return "/m/" + impl_->secrets.media_token + "/asset/" + percent_encode(path);
}

void Bridge::set_media_handler(MediaFn fn) {
  platform::MutexLock lock(impl_->mutex);
  impl_->media = std::move(fn);
}

}  // namespace vade::shell

// The page bridge's HTTP server.
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "json/value.h"
#include "json/writer.h"
#include "shell/app_info.h"
#include "shell/bridge.h"
#include "shell/bridge_internal.h"
#include "shell/page_files.h"

namespace vade::shell {
namespace {

// The page polls several commands at once and keeps a few waiting on
// dialogs or the network; each connection holds one thread while open.
constexpr std::size_t kServerThreads = 32;
// Raw bodies carry audio and video packets; nothing legitimate is larger.
constexpr std::size_t kMaxBody = 64u << 20;
// How much of a refused request's body is read and thrown away so the
// connection stays in step; beyond that the connection is dropped.
constexpr std::size_t kMaxDrain = 1u << 20;
constexpr std::size_t kFileChunk = 64u << 10;

constexpr const char* kKeyHeader = "X-Vade-Key";
constexpr const char* kTextType = "text/plain; charset=utf-8";
constexpr const char* kJsonType = "application/json";
constexpr const char* kBytesType = "application/octet-stream";

constexpr const char* kRefusedText = "This request is not allowed.";
constexpr const char* kNotFoundText = "Not found.";
constexpr const char* kBadJsonText = "The command's arguments are not valid JSON.";
constexpr const char* kTooLargeText = "The request is too large.";
constexpr const char* kNoAnswerText = "The command ended without an answer.";
constexpr const char* kNoProxyText = "The media proxy is not available.";

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

std::string_view without_query(std::string_view target) {
  std::size_t q = target.find_first_of("?#");
  return q == std::string_view::npos ? target : target.substr(0, q);
}

bool is_octet_stream(const std::string& content_type) {
  std::string_view t = content_type;
  std::size_t semi = t.find(';');
  if (semi != std::string_view::npos) t = t.substr(0, semi);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  constexpr std::string_view kWanted = "application/octet-stream";
  if (t.size() != kWanted.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(t[i])) != kWanted[i]) return false;
  }
  return true;
}

bool has_body(const httplib::Request& req) {
  return req.has_header("Transfer-Encoding") ||
         (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
}

// Waits on the HTTP thread for a command's one answer. When the last copy
// of the Reply is dropped without an answer, the wait ends with an error
// instead of holding the connection for ever.
class ReplySlot {
 public:
  void deliver(Answer answer) {
    std::lock_guard lock(mutex_);
    if (answer_) return;
    answer_ = std::move(answer);
    cv_.notify_all();
  }
  void abandon() {
    std::lock_guard lock(mutex_);
    if (answer_) return;
    answer_ = Answer{Answer::Kind::error, kNoAnswerText};
    abandoned_ = true;
    cv_.notify_all();
  }
  // The answer, and whether it came from abandon().
  std::pair<Answer, bool> wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return answer_.has_value(); });
    return {std::move(*answer_), abandoned_};
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Answer> answer_;
  bool abandoned_ = false;
};

class ReplyGuard {
 public:
  explicit ReplyGuard(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
  ReplyGuard(const ReplyGuard&) = delete;
  ReplyGuard& operator=(const ReplyGuard&) = delete;
  ~ReplyGuard() { slot_->abandon(); }
  void deliver(Answer answer) { slot_->deliver(std::move(answer)); }

 private:
  std::shared_ptr<ReplySlot> slot_;
};

void set_text(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, kTextType);
}

// Reads and drops a refused request's body, up to a limit.
void drain(const httplib::ContentReader& reader) {
  std::size_t total = 0;
  reader([&](const char*, std::size_t n) {
    total += n;
    return total <= kMaxDrain;
  });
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

// Only SO_REUSEADDR: httplib's default also sets SO_REUSEPORT, which would
// let a second copy of the program bind the same port and share its
// connections instead of moving to a free port.
void bridge_socket_options(int sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

}  // namespace

struct Bridge::Impl {
  BridgeSecrets secrets;
  DispatchFn dispatch;
  bool trace = false;

  httplib::Server server;
  std::thread thread;
  std::atomic<bool> listen_ended{false};
  std::uint16_t port = 0;
  bool started = false;

  // Fixed once the port is known, before the first request.
  std::string host_ip, host_name, origin_ip, origin_name;

  std::mutex mutex;  // guards `admitted` and `media`
  std::set<std::string> admitted;
  MediaFn media;

  Impl(BridgeSecrets s, DispatchFn d) : secrets(std::move(s)), dispatch(std::move(d)) {
    if (secrets.key.empty()) secrets.key = draw_key();
    if (secrets.media_token.empty()) secrets.media_token = draw_media_token();
    const char* t = std::getenv("VORELL_TRACE_IPC");
    trace = t != nullptr && std::strcmp(t, "1") == 0;
    install_handlers();
  }

  bool trusted(const httplib::Request& req) const {
    if (req.get_header_value_count("Host") != 1) return false;
    const std::string host = req.get_header_value("Host");
    if (host != host_ip && host != host_name) return false;
    std::size_t origins = req.get_header_value_count("Origin");
    if (origins == 0) return true;
    if (origins > 1) return false;
    const std::string origin = req.get_header_value("Origin");
    return origin == origin_ip || origin == origin_name;
  }

  // The header carries the key percent-encoded, as Z85 has '%': httplib
  // decodes header values (and cuts them at an escaped NUL), so a key sent
  // as it is could arrive changed or shortened.
  bool keyed(const httplib::Request& req) const {
    return req.get_header_value_count(kKeyHeader) == 1 &&
           constant_time_equal(req.get_header_value(kKeyHeader), secrets.key);
  }

  void trace_call(std::string_view name, int status) const {
    if (!trace) return;
    std::string line = "ipc " + printable(name) + " " + std::to_string(status) + "\n";
    std::fputs(line.c_str(), stderr);
  }

  void install_handlers() {
    server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    server.set_socket_options(bridge_socket_options);
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(100000);
    server.set_payload_max_length(kMaxBody);

    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      // The request object is the server's own, not a const one. Two of its
      // habits are switched off here: it would slice every answer by a
      // Range header (the asset route does its own), and compress answers
      // on the fly (pointless on loopback, and slow at its settings).
      auto& own = const_cast<httplib::Request&>(req);
      own.ranges.clear();
      own.headers.erase("Accept-Encoding");

      if (req.method == "OPTIONS" || !trusted(req)) {
        // A body must still be read off the connection; the handlers
        // refuse those requests after draining it.
        if (req.method != "OPTIONS" && has_body(req)) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        set_text(res, 403, kRefusedText);
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });

    server.set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                    std::exception_ptr) {
      set_text(res, 500, "The page bridge failed on this request.");
    });

    server.Post(R"(/ipc/[\s\S]*)", [this](const httplib::Request& req, httplib::Response& res,
                                           const httplib::ContentReader& reader) {
      handle_command(req, res, reader);
    });
    server.Post("/bridge/prefixes", [this](const httplib::Request& req, httplib::Response& res,
                                           const httplib::ContentReader& reader) {
      handle_prefixes(req, res, reader);
    });
    // Any other POST, PUT, PATCH or DELETE: nothing runs.
    auto refuse_with_body = [this](const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& reader) {
      refuse_or_not_found(req, res, reader);
    };
    server.Post(R"([\s\S]*)", refuse_with_body);
    server.Put(R"([\s\S]*)", refuse_with_body);
    server.Patch(R"([\s\S]*)", refuse_with_body);
    server.Delete(R"([\s\S]*)", refuse_with_body);

    server.Get(R"([\s\S]*)", [this](const httplib::Request& req, httplib::Response& res) {
      handle_get(req, res);
    });
  }

  void refuse_or_not_found(const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) {
    drain(reader);
    if (trusted(req)) {
      set_text(res, 404, kNotFoundText);
    } else {
      set_text(res, 403, kRefusedText);
    }
  }

  void handle_command(const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& reader) {
    // The route matched the decoded path; the name is read from the target
    // as sent, which must spell the prefix plainly.
    if (!starts_with(req.target, "/ipc/")) {
      refuse_or_not_found(req, res, reader);
      return;
    }
    std::string_view encoded = without_query(req.target).substr(5);  // after "/ipc/"
    std::optional<std::string> decoded = percent_decode(encoded);
    std::string name = decoded ? std::move(*decoded) : std::string(encoded);
    int status = run_command(req, res, reader, name);
    res.set_header("Cache-Control", "no-store");
    trace_call(name, status);
  }

  int run_command(const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& reader, const std::string& name) {
    if (!trusted(req) || !keyed(req)) {
      drain(reader);
      set_text(res, 403, kRefusedText);
      return 403;
    }
    std::string body;
    bool complete = reader([&](const char* data, std::size_t n) {
      if (body.size() + n > kMaxBody) return false;
      body.append(data, n);
      return true;
    });
    if (!complete) {
      set_text(res, 413, kTooLargeText);
      return 413;
    }

    Request request;
    request.name = name;
    if (is_octet_stream(req.get_header_value("Content-Type"))) {
      request.raw = true;
      request.bytes = std::move(body);
    } else if (body.empty()) {
      request.args.type = json::Value::Type::object;
    } else {
      try {
        request.args = json::parse(body);
      } catch (const json::ParseError&) {
        set_text(res, 400, kBadJsonText);
        return 400;
      }
    }

    auto slot = std::make_shared<ReplySlot>();
    bool handled;
    {
      auto guard = std::make_shared<ReplyGuard>(slot);
      Reply reply = [guard](Answer answer) { guard->deliver(std::move(answer)); };
      try {
        handled = dispatch(std::move(request), std::move(reply));
      } catch (const std::exception& e) {
        set_text(res, 500, e.what());
        return 500;
      }
    }
    if (!handled) {
      set_text(res, 404, not_found_text(name));
      return 404;
    }
    auto [answer, abandoned] = slot->wait();
    switch (answer.kind) {
      case Answer::Kind::json:
        res.status = 200;
        res.set_content(std::move(answer.body), kJsonType);
        return 200;
      case Answer::Kind::raw:
        res.status = 200;
        res.set_content(std::move(answer.body), kBytesType);
        return 200;
      case Answer::Kind::error:
        set_text(res, abandoned ? 500 : 400, answer.body);
        return res.status;
    }
    return res.status;
  }

  void handle_prefixes(const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader& reader) {
    drain(reader);
    res.set_header("Cache-Control", "no-store");
    if (!trusted(req) || !keyed(req)) {
      set_text(res, 403, kRefusedText);
      return;
    }
    std::string text;
    json::Writer w(text);
    w.begin_object();
    w.key("asset");
    w.string("/m/" + secrets.media_token + "/asset/");
    w.key("vrelay");
    w.string("/m/" + secrets.media_token + "/vrelay/");
    w.end_object();
    res.status = 200;
    res.set_content(text, kJsonType);
  }

  void handle_get(const httplib::Request& req, httplib::Response& res) {
    if (!trusted(req)) {  // a GET that carried a body, read by now
      set_text(res, 403, kRefusedText);
      return;
    }
    std::string_view target = req.target;
    if (starts_with(target, "/m/")) {
      handle_media(req, res, without_query(target).substr(3), target);
      return;
    }
    const PageFile* file = find_page_file(target);
    if (file == nullptr) {
      set_text(res, 404, kNotFoundText);
      return;
    }
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    res.set_header("Content-Security-Policy", std::string(kContentSecurityPolicy));
    res.set_content(inflate_page_file(*file), std::string(file->mime));
  }

  // `path` is the target after "/m/" without its query; `target` is whole.
  void handle_media(const httplib::Request& req, httplib::Response& res, std::string_view path,
                    std::string_view target) {
    std::size_t slash = path.find('/');
    std::string_view token = path.substr(0, slash);
    if (!constant_time_equal(token, secrets.media_token)) {
      set_text(res, 403, kRefusedText);
      return;
    }
    std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    if (starts_with(rest, "/asset/")) {
      serve_asset(req, res, rest.substr(7));
      return;
    }
    if (starts_with(rest, "/vrelay/")) {
      // Hand over the remainder as sent, query included: it is a URL.
      std::string_view after = target.substr(3 + token.size() + 8);
      std::size_t s = after.find('/');
      std::string_view scheme = after.substr(0, s);
      if (s == std::string_view::npos || (scheme != "http" && scheme != "https")) {
        set_text(res, 404, kNotFoundText);
        return;
      }
      serve_vrelay(req, res, scheme, after.substr(s + 1));
      return;
    }
    set_text(res, 404, kNotFoundText);
  }

  void serve_asset(const httplib::Request& req, httplib::Response& res, std::string_view encoded) {
    std::optional<std::string> file = percent_decode(encoded);
    bool allowed = false;
    if (file) {
      std::lock_guard lock(mutex);
      allowed = admitted.count(*file) != 0;
    }
    if (!allowed) {
      set_text(res, 404, kNotFoundText);
      return;
    }
    // O_NONBLOCK so that opening a FIFO cannot hang; only regular files
    // are served.
    int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      set_text(res, 404, kNotFoundText);
      return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      set_text(res, 404, kNotFoundText);
      return;
    }
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    const std::string mime(media_mime_type(*file));
    res.set_header("Accept-Ranges", "bytes");
    res.set_header("Cache-Control", "no-cache");

    ByteRange range{0, size == 0 ? 0 : size - 1};
    RangeKind kind = RangeKind::whole;
    if (req.has_header("Range")) kind = read_range(req.get_header_value("Range"), size, range);
    if (kind == RangeKind::unsatisfiable) {
      ::close(fd);
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      set_text(res, 416, "The requested range is outside the file.");
      return;
    }
    if (kind == RangeKind::partial) {
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                          std::to_string(range.last) + "/" + std::to_string(size));
    } else {
      res.status = 200;
    }
    if (size == 0) {
      ::close(fd);
      res.set_content("", mime);
      return;
    }
    const std::uint64_t start = range.first;
    const std::uint64_t length = range.last - range.first + 1;
    res.set_content_provider(
        static_cast<std::size_t>(length), mime,
        [fd, start](std::size_t offset, std::size_t want, httplib::DataSink& sink) {
          std::string buffer(std::min(want, kFileChunk), '\0');
          ssize_t got = ::pread(fd, buffer.data(), buffer.size(),
                                static_cast<off_t>(start + offset));
          if (got <= 0) return false;  // the file shrank or failed: drop the connection
          return sink.write(buffer.data(), static_cast<std::size_t>(got));
        },
        [fd](bool) { ::close(fd); });
  }

  void serve_vrelay(const httplib::Request& req, httplib::Response& res, std::string_view scheme,
                    std::string_view rest) {
    MediaFn fn;
    {
      std::lock_guard lock(mutex);
      fn = media;
    }
    if (!fn) {
      set_text(res, 503, kNoProxyText);
      return;
    }
    MediaRequest mreq{std::string(scheme), std::string(rest),
                      req.has_header("Range") ? req.get_header_value("Range") : std::string()};
    MediaResponse mres;
    try {
      mres = fn(mreq);
    } catch (const std::exception& e) {
      set_text(res, 502, e.what());
      return;
    }
    for (auto& [name, value] : mres.headers) res.set_header(name, value);
    res.status = mres.status;
    res.set_content(std::move(mres.body),
                    mres.content_type.empty() ? std::string(kBytesType) : mres.content_type);
  }
};

Bridge::Bridge(BridgeSecrets secrets, DispatchFn dispatch)
    : impl_(std::make_unique<Impl>(std::move(secrets), std::move(dispatch))) {}

Bridge::~Bridge() { stop(); }

std::optional<std::string> Bridge::start(std::uint16_t port) {
  Impl& d = *impl_;
  if (d.started) return std::string("The page bridge is already running.");
  constexpr const char* kLoopback = "127.0.0.1";
  int bound = -1;
  errno = 0;
  if (port != 0 && d.server.bind_to_port(kLoopback, port)) bound = port;
  if (bound < 0) bound = d.server.bind_to_any_port(kLoopback);
  if (bound <= 0) {
    int err = errno;
    std::string text = "The page bridge could not listen on 127.0.0.1";
    if (err != 0) {
      text += ": " + std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
    }
    return text;
  }
  d.port = static_cast<std::uint16_t>(bound);
  const std::string p = std::to_string(d.port);
  d.host_ip = "127.0.0.1:" + p;
  d.host_name = "localhost:" + p;
  d.origin_ip = "http://" + d.host_ip;
  d.origin_name = "http://" + d.host_name;

  d.listen_ended = false;
  d.thread = std::thread([&d] {
    d.server.listen_after_bind();
    d.listen_ended = true;
  });
  // stop() only takes effect once the accept loop runs, so wait for it.
  while (!d.server.is_running() && !d.listen_ended) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!d.server.is_running()) {
    d.thread.join();
    return std::string("The page bridge could not start serving.");
  }
  d.started = true;
  return std::nullopt;
}

void Bridge::stop() {
  Impl& d = *impl_;
  if (!d.started) return;
  d.server.stop();
  if (d.thread.joinable()) d.thread.join();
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
    std::lock_guard lock(impl_->mutex);
    impl_->admitted.insert(path);
  }
  return "/m/" + impl_->secrets.media_token + "/asset/" + percent_encode(path);
}

void Bridge::set_media_handler(MediaFn fn) {
  std::lock_guard lock(impl_->mutex);
  impl_->media = std::move(fn);
}

}  // namespace vade::shell

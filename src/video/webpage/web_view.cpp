#include "video/webpage/web_view.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "json/value.h"
#include "json/writer.h"
#include "platform/chromium_process.h"
#include "platform/devtools_pipe.h"
#include "platform/text.h"
#include "platform/thread_name.h"

namespace vade::video {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kNoPage = "No web page open";
constexpr const char* kStopped = "The web page viewer has stopped.";
// A first start unpacks a new profile: seconds on a busy machine.
constexpr auto kStartLimit = 60s;
constexpr auto kStepLimit = 20s;
// The browser's refusal of a question that reached a document being
// replaced, and how long to wait for its successor before asking again.
constexpr std::string_view kLeavingDocument = "Not attached to an active page";
constexpr auto kLeavingPause = 100ms;

std::vector<std::string> viewer_arguments(const fs::path& profile) {
  std::vector<std::string> args = {
      "--headless",
      "--remote-debugging-pipe",
      "--user-data-dir=" + profile.string(),
      "--no-first-run",
      "--no-default-browser-check",
      "--mute-audio",
      "--deny-permission-prompts",
      "--block-new-web-contents",
      "--hide-scrollbars",
      "--disable-sync",
  };
  // The browser refuses to start as root with its sandbox on.
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back("about:blank");
  return args;
}

std::string json_text(std::string_view text) {
  std::string out;
  json::append_escaped(out, text);
  return out;
}

}  // namespace

struct WebView::Browser {
  struct Reply {
    bool refused = false;
    std::string text;  // the refusal's message
    json::Value result;
  };
  enum class Outcome { answered, refused, timeout, gone };

  explicit Browser(platform::BrowserChild child)
      : pid(child.pid), pipe(child.to_browser, child.from_browser) {}
  // Only a browser that has ended is let go (its reader is done or ending).
  ~Browser() {
    if (reader.joinable()) reader.join();
  }

  pid_t pid;
  platform::DevtoolsPipe pipe;
  std::mutex send_mutex;
  std::mutex mutex;  // guards what follows
  std::condition_variable changed;
  bool alive = true;
  int next_id = 1;
  std::set<int> waiting;
  std::map<int, Reply> replies;
  std::set<std::string> own;                // pages this program made
  std::set<std::string> held;  // other new pages during an open
  bool creating = false;
  std::uint64_t documents = 0;  // main-frame documents the pages have shown
  std::thread reader;

  // Sends one command; its id, or 0 when the pipe is gone.
  int send(std::string_view method, const std::string& params, const std::string& session,
           bool wait) {
    int id = 0;
    {
      std::lock_guard lock(mutex);
      if (!alive) return 0;
      id = next_id++;
      if (wait) waiting.insert(id);
    }
    std::string out = "{\"id\":" + std::to_string(id) + ",\"method\":" + json_text(method) +
                      ",\"params\":" + params;
    if (!session.empty()) out += ",\"sessionId\":" + json_text(session);
    out += "}";
    std::lock_guard lock(send_mutex);
    return pipe.send(out) ? id : 0;
  }

  Outcome call(std::string_view method, const std::string& params, const std::string& session,
               std::chrono::steady_clock::duration limit, Reply& reply) {
    const int id = send(method, params, session, true);
    std::unique_lock lock(mutex);
    return await_reply(lock, id, std::chrono::steady_clock::now() + limit, [] { return false; },
                       reply);
  }

  // The same for a question about what the page shows, asked again each
  // time a new document replaces the page's before it answers: the
  // browser drops, without a word, what was asked of the outgoing one, and
  // refuses what reaches a document on its way out.
  Outcome call_on_page(std::string_view method, const std::string& params,
                       const std::string& session, std::chrono::steady_clock::duration limit,
                       Reply& reply) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + limit;
    while (true) {
      std::uint64_t seen = 0;
      {
        std::lock_guard lock(mutex);
        seen = documents;
      }
      const int id = send(method, params, session, true);
      std::unique_lock lock(mutex);
      const auto replaced = [&] { return documents != seen; };
      const Outcome outcome = await_reply(lock, id, until, replaced, reply);
      if (outcome == Outcome::timeout && replaced() && Clock::now() < until) continue;
      if (outcome != Outcome::refused || reply.text != kLeavingDocument) return outcome;
      // Asked again once the new document is in, or soon in any case.
      changed.wait_until(lock, std::min(until, Clock::now() + kLeavingPause),
                         [&] { return replaced() || !alive; });
      if (Clock::now() >= until) return Outcome::timeout;
    }
  }

  // Under `mutex` (held by `lock`): waits until `id` is answered, the
  // browser is gone, `until` passes or `stop` holds; `timeout` for the last
  // two, and the answer is dropped when it comes later.
  template <class Stop>
  Outcome await_reply(std::unique_lock<std::mutex>& lock, int id,
                      std::chrono::steady_clock::time_point until, Stop stop, Reply& reply) {
    if (id == 0) return alive ? Outcome::refused : Outcome::gone;
    changed.wait_until(lock, until, [&] { return replies.count(id) || !alive || stop(); });
    waiting.erase(id);
    auto it = replies.find(id);
    if (it == replies.end()) return alive ? Outcome::timeout : Outcome::gone;
    reply = std::move(it->second);
    replies.erase(it);
    return reply.refused ? Outcome::refused : Outcome::answered;
  }

  void handle(const std::string& text) {
    json::Value message;
    try {
      message = json::parse(text);
    } catch (const json::ParseError&) {
      return;
    }
    if (const json::Value* id = message.find("id")) {
      int number = 0;
      try {
        number = std::stoi(id->text);
      } catch (const std::exception&) {
        return;
      }
      Reply reply;
      if (const json::Value* error = message.find("error")) {
        reply.refused = true;
        const json::Value* what = error->find("message");
        reply.text = what != nullptr && what->is_string() ? what->text : "refused";
      } else if (const json::Value* result = message.find("result")) {
        reply.result = *result;
      }
      std::lock_guard lock(mutex);
      if (waiting.count(number) == 0) return;
      replies[number] = std::move(reply);
      changed.notify_all();
      return;
    }
    const json::Value* method = message.find("method");
    const json::Value* params = message.find("params");
    if (method != nullptr && method->text == "Page.frameNavigated") {
      // A main frame's new document (a frame's parent makes it an inner one).
      const json::Value* frame = params ? params->find("frame") : nullptr;
      if (frame != nullptr && frame->find("parentId") == nullptr) {
        std::lock_guard lock(mutex);
        ++documents;
        changed.notify_all();
      }
      return;
    }
    // A page that the page opened (a popup the blocker let through) goes
    // at once; only an open makes pages.
    if (method == nullptr || method->text != "Target.targetCreated") return;
    const json::Value* info = params ? params->find("targetInfo") : nullptr;
    const json::Value* target = info ? info->find("targetId") : nullptr;
    const json::Value* type = info ? info->find("type") : nullptr;
    const json::Value* opener = info ? info->find("openerId") : nullptr;
    if (target == nullptr || !target->is_string() || type == nullptr || type->text != "page")
      return;
    bool foreign = opener != nullptr && opener->is_string() && !opener->text.empty();
    if (!foreign) {
      std::lock_guard lock(mutex);
      if (own.count(target->text) != 0) return;
      if (creating) {
        held.insert(target->text);
        return;
      }
      foreign = true;
    }
    send("Target.closeTarget", "{\"targetId\":" + json_text(target->text) + "}", "", false);
  }

  // An open is about to make a page.
  void expect_page() {
    std::lock_guard lock(mutex);
    creating = true;
  }

  // The page the open made (empty when it failed) is ours; any other page
  // made meanwhile was the old page's popup and goes.
  void adopt(const std::string& target) {
    std::set<std::string> others;
    {
      std::lock_guard lock(mutex);
      creating = false;
      if (!target.empty()) own.insert(target);
      others.swap(held);
      others.erase(target);
    }
    for (const std::string& other : others)
      send("Target.closeTarget", "{\"targetId\":" + json_text(other) + "}", "", false);
  }

  void read_until_gone() {
    platform::set_thread_name("vorell-webview");
    std::string message;
    while (true) {
      const auto read = pipe.receive(message, 200ms);
      if (read == platform::DevtoolsPipe::Read::closed) break;
      if (read == platform::DevtoolsPipe::Read::message) handle(message);
      int status = 0;
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid || (r < 0 && errno == ECHILD)) {
        std::lock_guard lock(mutex);
        alive = false;
        changed.notify_all();
        return;
      }
    }
    std::lock_guard lock(mutex);
    alive = false;
    changed.notify_all();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  bool running() {
    std::lock_guard lock(mutex);
    return alive;
  }
};

WebView::WebView(fs::path profile) : profile_(std::move(profile)) {}

WebView::~WebView() {
  std::shared_ptr<Browser> browser;
  {
    std::lock_guard lock(mutex_);
    browser = std::move(browser_);
  }
  if (browser == nullptr) return;
  ::kill(browser->pid, SIGKILL);
  if (browser->reader.joinable()) browser->reader.join();
}

std::optional<std::string> WebView::start_browser() {
  std::error_code ec;
  fs::create_directories(profile_, ec);
  // The profile holds what pages stored: this user's alone.
  if (ec || ::chmod(profile_.c_str(), 0700) != 0) {
    return std::string(kViewerGone) + " couldn't start: cannot make the folder " +
           profile_.string() + ".";
  }
  // A browser left on the profile would take the start for itself.
  platform::end_stray_browser(profile_);
  auto launched = platform::launch_chromium(viewer_arguments(profile_));
  if (auto* error = std::get_if<std::string>(&launched)) {
    return std::string(kViewerGone) + " couldn't start: " + *error + ".";
  }
  auto browser = std::make_shared<Browser>(std::get<platform::BrowserChild>(launched));
  browser->reader = std::thread([b = browser.get()] { b->read_until_gone(); });
  Browser::Reply reply;
  const auto first = browser->call("Browser.getVersion", "{}", "", kStartLimit, reply);
  if (first != Browser::Outcome::answered) {
    ::kill(browser->pid, SIGKILL);
    browser->reader.join();
    return std::string(kViewerGone) + " couldn't start: " +
           (first == Browser::Outcome::timeout ? "it did not answer" : "it ended at once") + ".";
  }
  // Downloads are refused browser-wide; every new page waits for a word
  // from us before it loads, so a popup never reaches the network.
  browser->call("Browser.setDownloadBehavior", "{\"behavior\":\"deny\"}", "", kStepLimit, reply);
  browser->call("Target.setDiscoverTargets", "{\"discover\":true}", "", kStepLimit, reply);
  std::lock_guard lock(mutex_);
  browser_ = std::move(browser);
  return std::nullopt;
}

std::optional<std::string> WebView::open(const std::string& url, std::uint32_t width,
                                         std::uint32_t height) {
  std::lock_guard turn(turn_);
  close_page();
  std::shared_ptr<Browser> browser;
  {
    std::lock_guard lock(mutex_);
    browser = browser_;
  }
  if (browser == nullptr || !browser->running()) {
    if (auto error = start_browser()) return error;
    std::lock_guard lock(mutex_);
    browser = browser_;
  }
  const auto failed = [](Browser::Outcome outcome, const Browser::Reply& reply) {
    if (outcome == Browser::Outcome::gone) return std::string(kStopped);
    if (outcome == Browser::Outcome::timeout) return std::string("Couldn't open the page: no answer");
    return "Couldn't open the page: " + reply.text;
  };
  Browser::Reply reply;
  browser->expect_page();
  const std::string size =
      ",\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height);
  auto outcome = browser->call("Target.createTarget", "{\"url\":\"about:blank\",\"newWindow\":true" + size + "}", "",
                               kStepLimit, reply);
  const json::Value* target = reply.result.find("targetId");
  const bool made = outcome == Browser::Outcome::answered && target != nullptr && target->is_string();
  browser->adopt(made ? target->text : std::string());
  if (!made) return failed(outcome, reply);
  const std::string target_id = target->text;
  const auto drop_target = [&] {
    browser->send("Target.closeTarget", "{\"targetId\":" + json_text(target_id) + "}", "", false);
  };
  outcome = browser->call("Target.attachToTarget",
                          "{\"targetId\":" + json_text(target_id) + ",\"flatten\":true}", "",
                          kStepLimit, reply);
  const json::Value* session = reply.result.find("sessionId");
  if (outcome != Browser::Outcome::answered || session == nullptr || !session->is_string()) {
    drop_target();
    return failed(outcome, reply);
  }
  const std::string session_id = session->text;
  // Its documents' arrivals are reported, so a picture asked of a document
  // that a new one replaces is asked again (frame()).
  outcome = browser->call("Page.enable", "{}", session_id, kStepLimit, reply);
  if (outcome != Browser::Outcome::answered) {
    drop_target();
    return failed(outcome, reply);
  }
  // The page's CSS size is exactly the asked one, whatever the browser's
  // own window is.
  outcome = browser->call("Emulation.setDeviceMetricsOverride",
                          "{\"deviceScaleFactor\":1,\"mobile\":false" + size + "}", session_id,
                          kStepLimit, reply);
  if (outcome != Browser::Outcome::answered) {
    drop_target();
    return failed(outcome, reply);
  }
  // The page loads by itself; nobody waits for it.
  if (browser->send("Page.navigate", "{\"url\":" + json_text(url) + "}", session_id, false) == 0) {
    drop_target();
    return std::string(kStopped);
  }
  std::lock_guard lock(mutex_);
  session_ = session_id;
  target_ = target_id;
  return std::nullopt;
}

void WebView::close() {
  std::lock_guard turn(turn_);
  close_page();
}

void WebView::close_page() {
  std::shared_ptr<Browser> browser;
  std::string target;
  {
    std::lock_guard lock(mutex_);
    browser = browser_;
    target = std::exchange(target_, {});
    session_.clear();
  }
  if (browser == nullptr || target.empty()) return;
  Browser::Reply reply;
  browser->call("Target.closeTarget", "{\"targetId\":" + json_text(target) + "}", "", kStepLimit,
                reply);
}

bool WebView::is_open() {
  std::lock_guard lock(mutex_);
  return !session_.empty();
}

std::variant<std::string, std::string> WebView::frame(std::chrono::milliseconds limit) {
  std::shared_ptr<Browser> browser;
  std::string session;
  {
    std::lock_guard lock(mutex_);
    browser = browser_;
    session = session_;
  }
  using Answer = std::variant<std::string, std::string>;
  if (browser == nullptr || session.empty()) return Answer(std::in_place_index<1>, kNoPage);
  Browser::Reply reply;
  const auto outcome =
      browser->call_on_page("Page.captureScreenshot", "{\"format\":\"jpeg\",\"quality\":85}",
                            session, limit, reply);
  switch (outcome) {
    case Browser::Outcome::gone:
      return Answer(std::in_place_index<1>, kStopped);
    case Browser::Outcome::timeout:
      return Answer(std::in_place_index<1>, "The page didn't answer");
    case Browser::Outcome::refused:
      return Answer(std::in_place_index<1>, reply.text);
    case Browser::Outcome::answered:
      break;
  }
  const json::Value* data = reply.result.find("data");
  std::optional<std::string> bytes;
  if (data != nullptr && data->is_string()) bytes = platform::base64_decode(data->text);
  if (!bytes) return Answer(std::in_place_index<1>, "The page didn't answer");
  return Answer(std::in_place_index<0>, std::move(*bytes));
}

std::optional<std::string> WebView::run_script(const std::string& script) {
  std::shared_ptr<Browser> browser;
  std::string session;
  {
    std::lock_guard lock(mutex_);
    browser = browser_;
    session = session_;
  }
  if (browser == nullptr || session.empty()) return std::string(kNoPage);
  // Not counted as the user's action: the browser's popup blocker stays on
  // (the browser is muted, so no video needs a gesture for its sound).
  const std::string params = "{\"expression\":" + json_text(script) + ",\"awaitPromise\":false}";
  if (browser->send("Runtime.evaluate", params, session, false) == 0) return std::string(kStopped);
  return std::nullopt;
}

int WebView::browser_pid() {
  std::lock_guard lock(mutex_);
  return browser_ != nullptr && browser_->running() ? browser_->pid : -1;
}

}  // namespace vade::video

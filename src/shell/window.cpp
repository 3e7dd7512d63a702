#include "shell/window.h"

#include <gtk/gtk.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "json/value.h"
#include "json/writer.h"
#include "platform/devtools_pipe.h"
#include "platform/fatal.h"
#include "platform/known_folders.h"
#include "shell/app_info.h"
#include "shell/bridge.h"
#include "shell/chromium_launch.h"

namespace vade::shell {

// The window icon, compiled in from icons/128x128.png.
extern const unsigned char kWindowIconPng[];
extern const std::size_t kWindowIconPngSize;

namespace fs = std::filesystem;
using platform::DevtoolsPipe;

namespace {

// The browser opens on an empty page; the bridge's page follows over the
// pipe once the key script is in place.
constexpr std::string_view kBootPage = "data:text/html,";

// Set by show_main_window on any thread, taken by the browser's thread.
std::atomic<bool> show_wanted{false};

// The steps that bring the open window to the front; their answers may be
// refusals (a window already normal), which never end the window.
constexpr int kFindWindow = 6;
constexpr int kRestoreWindow = 7;
constexpr int kActivate = 8;

std::string display_name() {
  for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

// The program's dialogs are windows of their own; they carry its icon.
void set_default_icon() {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return;
  const bool ok = gdk_pixbuf_loader_write(loader, kWindowIconPng, kWindowIconPngSize, nullptr) &&
                  gdk_pixbuf_loader_close(loader, nullptr);
  if (ok) {
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(icon);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

std::optional<std::string> make_profile(const fs::path& profile) {
  std::error_code ec;
  fs::create_directories(profile, ec);
  if (ec) return "cannot make the folder " + profile.string() + ": " + ec.message();
  // The profile holds the page's storage: this user's alone.
  if (::chmod(profile.c_str(), 0700) != 0)
    return "cannot protect the folder " + profile.string();
  return std::nullopt;
}

// Runs on the bridge's origin only, in every document the page target
// loads (a reload too), before the page's own scripts. Not session
// storage: the browser writes that into the profile.
std::string key_script(const Bridge& bridge, const std::string& origin) {
  std::string source = "if (location.origin === ";
  json::append_escaped(source, origin);
  source += ") {\n" + bridge.window_key_script() + "\n}\n";
  return source;
}

enum class Stage { discovering, attaching, enabling, adding_script, navigating, open };

// One launch of the browser: its pipe, its process, and the steps that
// bring the page up in it.
class Session {
 public:
  Session(BrowserChild child, std::string page_url, std::string script)
      : pid_(child.pid),
        pipe_(child.to_browser, child.from_browser),
        page_url_(std::move(page_url)),
        script_(std::move(script)) {}

  // Returns when the browser has gone: its pipe closed or its process
  // ended. True when the page had been opened before that; a browser
  // still shutting down is then left to finish writing its profile.
  bool run() {
    if (!send(1, "Target.setDiscoverTargets", "{\"discover\":true}")) return finish();
    std::string message;
    while (true) {
      const auto read = pipe_.receive(message, std::chrono::milliseconds(100));
      if (read == DevtoolsPipe::Read::closed) return finish();
      if (process_ended()) return finish();
      if (read == DevtoolsPipe::Read::message && !handle(message)) return finish();
      if (stage_ == Stage::open && show_wanted.exchange(false) && !start_showing())
        return finish();
    }
  }

  // Why the page could not be opened, when the browser said.
  const std::string& failure() const { return failure_; }

 private:
  bool finish() {
    if (stage_ == Stage::open) return true;
    if (!reaped_) {
      // A launch that never showed the page: gone before another starts.
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      reaped_ = true;
    }
    return stage_ == Stage::open;
  }

  bool process_ended() {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
    return reaped_;
  }

  // Browser-wide commands (`to_page` false) go without the page's session.
  bool send(int id, std::string_view method, std::string_view params, bool to_page = true) {
    std::string out = "{\"id\":" + std::to_string(id) + ",\"method\":";
    json::append_escaped(out, method);
    out += ",\"params\":";
    out += params;
    if (to_page && !session_id_.empty()) {
      out += ",\"sessionId\":";
      json::append_escaped(out, session_id_);
    }
    out += "}";
    return pipe_.send(out);
  }

  std::string target_params() const {
    std::string params = "{\"targetId\":";
    json::append_escaped(params, target_id_);
    return params + "}";
  }

  // A minimised window is restored first; activating the page's target
  // then raises its window and gives it the focus.
  bool start_showing() {
    return send(kFindWindow, "Browser.getWindowForTarget", target_params(), false);
  }

  bool handle_showing(int id, const json::Value* result) {
    if (id == kFindWindow) {
      const json::Value* window = result ? result->find("windowId") : nullptr;
      if (window == nullptr || !window->is_integer_literal())
        return send(kActivate, "Target.activateTarget", target_params(), false);
      return send(kRestoreWindow, "Browser.setWindowBounds",
                  "{\"windowId\":" + window->text + ",\"bounds\":{\"windowState\":\"normal\"}}",
                  false);
    }
    if (id == kRestoreWindow) return send(kActivate, "Target.activateTarget", target_params(), false);
    return true;
  }

  // Ends this launch; the cause is kept for the caller.
  bool fail(const std::string& what) {
    failure_ = what;
    return false;
  }

  // False when the pipe has gone or the browser refused a step.
  bool handle(const std::string& text) {
    json::Value message;
    try {
      message = json::parse(text);
    } catch (const json::ParseError&) {
      return true;
    }
    const json::Value* id = message.find("id");
    if (stage_ == Stage::open && id != nullptr) {
      int number = 0;
      try {
        number = std::stoi(id->text);
      } catch (const std::exception&) {
        return true;
      }
      return handle_showing(number, message.find("error") ? nullptr : message.find("result"));
    }
    if (const json::Value* error = message.find("error"); error != nullptr && id != nullptr) {
      const json::Value* what = error->find("message");
      return fail(what && what->is_string() ? what->text : text);
    }
    const json::Value* method = message.find("method");
    if (stage_ == Stage::discovering && method && method->text == "Target.targetCreated") {
      const json::Value* info = message.find("params");
      info = info ? info->find("targetInfo") : nullptr;
      const json::Value* type = info ? info->find("type") : nullptr;
      const json::Value* target = info ? info->find("targetId") : nullptr;
      if (type && type->text == "page" && target && target->is_string()) {
        stage_ = Stage::attaching;
        target_id_ = target->text;
        std::string params = "{\"targetId\":";
        json::append_escaped(params, target->text);
        params += ",\"flatten\":true}";
        return send(2, "Target.attachToTarget", params);
      }
      return true;
    }
    if (id == nullptr) return true;
    const json::Value* result = message.find("result");
    if (stage_ == Stage::attaching && id->text == "2") {
      const json::Value* session = result ? result->find("sessionId") : nullptr;
      if (session == nullptr || !session->is_string()) return fail("no page session");
      session_id_ = session->text;
      stage_ = Stage::enabling;
      // The page agent runs added scripts only while it is enabled.
      return send(3, "Page.enable", "{}");
    }
    if (stage_ == Stage::enabling && id->text == "3") {
      stage_ = Stage::adding_script;
      std::string params = "{\"source\":";
      json::append_escaped(params, script_);
      params += "}";
      return send(4, "Page.addScriptToEvaluateOnNewDocument", params);
    }
    if (stage_ == Stage::adding_script && id->text == "4") {
      stage_ = Stage::navigating;
      std::string params = "{\"url\":";
      json::append_escaped(params, page_url_);
      params += "}";
      return send(5, "Page.navigate", params);
    }
    if (stage_ == Stage::navigating && id->text == "5") stage_ = Stage::open;
    return true;
  }

  pid_t pid_;
  DevtoolsPipe pipe_;
  std::string page_url_;
  std::string script_;
  std::string session_id_;
  std::string target_id_;
  Stage stage_ = Stage::discovering;
  bool reaped_ = false;
  std::string failure_;
};

void watch_browser(BrowserChild first, fs::path profile, std::string page_url,
                   std::string script) {
  Session session(first, page_url, script);
  if (!session.run()) {
    // The browser went before the page was up: it handed its window over
    // to a stray one on this profile, or refused a step. A stray goes and
    // ours starts again, once.
    end_stray_browser(profile);
    auto again = launch_browser(std::string(kBootPage), profile);
    if (auto* error = std::get_if<std::string>(&again))
      platform::fatal_stop("VORELL Vade failed to start: " + *error);
    Session second(std::get<BrowserChild>(again), page_url, script);
    if (!second.run() && !second.failure().empty())
      platform::fatal_stop("VORELL Vade failed to start: the window could not be opened: " +
                           second.failure());
  }
  // The window has closed: at once, as a window manager's close would.
  std::_Exit(0);
}

}  // namespace

void show_main_window() { show_wanted = true; }

std::optional<std::string> open_main_window(const Bridge& bridge) {
  g_set_prgname(std::string(kProgramName).c_str());
  g_set_application_name(std::string(kProductName).c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const std::string name = display_name();
    return name.empty() ? std::string("no display to open the window on")
                        : "cannot open the display \"" + name + "\"";
  }
  set_default_icon();

  const fs::path profile = platform::data_dir(kIdentifier) / "browser";
  if (auto error = make_profile(profile)) return error;

  std::string origin = bridge.origin_url();
  if (!origin.empty() && origin.back() == '/') origin.pop_back();

  // A browser still on the profile would take our window for itself.
  end_stray_browser(profile);
  auto launched = launch_browser(std::string(kBootPage), profile);
  if (auto* error = std::get_if<std::string>(&launched)) return *error;

  std::thread(watch_browser, std::get<BrowserChild>(launched), profile, origin + "/",
              key_script(bridge, origin))
      .detach();
  return std::nullopt;
}

}  // namespace vade::shell

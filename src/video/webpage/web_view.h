// The off-screen web page of the video studio: a headless browser of its
// own, started when the first page is opened, spoken to over its own
// debugging pipe and ended with the program (its pipe closes with us, and
// the object's end kills it).
//
// The browser has its own profile folder, is muted, denies permission
// requests, blocks popups and refuses downloads; the program hands it
// nothing but the page's address (never the bridge key or the media token).
// At most one page is open: opening another replaces it.
//
// Lock rules: any thread may call any method. `mutex_` guards the browser
// and page records and is never held while waiting for the browser;
// `turn_` keeps opens and closes one at a time. A reader thread per
// browser owns the pipe's reading side and answers the waiting callers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace vade::video {

// The text of a failure that means the browser is gone begins so.
inline constexpr const char* kViewerGone = "The web page viewer";

class WebView {
 public:
  explicit WebView(std::filesystem::path profile);
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  // Replaces any open page by one of this CSS size showing `url` (an http
  // or https address the caller checked), starting the browser when there
  // is none. Returns without waiting for the page to load; the failure text
  // otherwise (the old page is gone in any case).
  std::optional<std::string> open(const std::string& url, std::uint32_t width,
                                  std::uint32_t height);
  // Closes the page, if any; the browser stays for the next one.
  void close();
  bool is_open();

  // A JPEG of the page as it is now, or the failure text ("No web page
  // open", "The page didn't answer" after `limit`, or the viewer's). A page
  // that is loading a new document answers once that document is in.
  std::variant<std::string, std::string> frame(std::chrono::milliseconds limit);
  // Hands the script to the page without waiting for its result; the
  // failure text when there is no page or it cannot be handed over.
  std::optional<std::string> run_script(const std::string& script);

  // The browser's process id while it runs (for tests), else -1.
  int browser_pid();

  struct Browser;

 private:
  std::optional<std::string> start_browser();
  // Under `turn_`.
  void close_page();

  std::filesystem::path profile_;
  std::mutex turn_;
  std::mutex mutex_;
  std::shared_ptr<Browser> browser_;
  std::string session_;  // the open page's session, empty when none
  std::string target_;
};

}  // namespace vade::video

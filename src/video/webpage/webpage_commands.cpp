/*
 * Turns the page's webpage_* commands into calls on one WebView that all of them share. Open first
 * normalises the typed address and clamps the size. Click, scroll, play and reload reach the page
 * as scripts that are handed over without waiting for a result. Frame asks for a JPEG within three
 * seconds and answers with its raw bytes.
 */
#include "video/webpage/webpage_commands.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>

#include "json/args.h"
#include "platform/http_client.h"
#include "platform/text.h"
#include "video/webpage/web_view.h"

namespace vade::video {

namespace {

// How long webpage_frame waits for a picture, including any asking again while a new document
// replaces the old one.
constexpr auto kFrameLimit = std::chrono::seconds(3);

// The shortest plain decimal that reads back the same, without exponent.
std::string number(double value) {
  // Clamped values are at most 3000 in size, so the buffer is ample; a failed conversion still
  // yields a valid script number, 0.
  char text[400];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  return ec == std::errc() ? std::string(text, end) : std::string("0");
}

// NaN cannot come from JSON, but nothing unclamped reaches a script.
double clamped(double value, double low, double high) {
  // NaN becomes the range's low end, or 0 when the range spans zero: a NaN scroll does not move
  // the page, and a NaN click lands on the left or top edge.
  if (std::isnan(value)) return low < 0 ? 0 : low;
  value = std::clamp(value, low, high);
  // Turns -0.0 into 0, so the script never reads "-0".
  return value == 0 ? 0 : value;
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

struct OpenArgs {
  std::string url;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("url", self.url);
    f("width", self.width);
    f("height", self.height);
  }
};

struct ClickArgs {
  double x = 0;
  double y = 0;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("x", self.x);
    f("y", self.y);
  }
};

struct ScrollArgs {
  double dy = 0;
  template <class Self, class F>
  static void fields(Self& self, F&& f) { f("dy", self.dy); }
};

json::Answer null_or(const std::optional<std::string>& error) {
  return error ? json::Answer::error(*error) : json::Answer::null();
}

}  // namespace

// Plays every video on the page; a video that refuses to play with sound is muted and tried once
// more.
const char* const kPlayScript =
    "document.querySelectorAll('video').forEach(function(v){v.play().catch(function(){v.muted="
    "true;v.play().catch(function(){})})})";

std::optional<std::string> web_page_address(std::string_view text) {
  std::string url(platform::trim(text));
  // A scheme is letters, digits, "+", "-" and "." after a letter, then ":";
  // "host:port" is no scheme.
  std::size_t end = 0;
  if (!url.empty() && ascii_letter(url[0])) {
    end = 1;
    while (end < url.size() && (ascii_letter(url[end]) || std::isdigit(static_cast<unsigned char>(url[end])) ||
                                url[end] == '+' || url[end] == '-' || url[end] == '.'))
      ++end;
  }
  const bool scheme = end > 0 && end < url.size() && url[end] == ':' &&
                      !(end + 1 < url.size() && std::isdigit(static_cast<unsigned char>(url[end + 1])));
  if (scheme) {
    std::string name = url.substr(0, end);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name != "http" && name != "https") return std::nullopt;
    url.replace(0, end, name);
  } else {
    url.insert(0, "https://");
  }
  return platform::normal_web_address(url);
}

std::string click_script(double x, double y) {
  // x and y are fractions of the viewport: x 0.5 on a page 1280 wide clicks at 640. The element
  // gets pointer and mouse down and up events, then click, and a paused video around it is played.
  return "(function(){var X=" + number(clamped(x, 0, 1)) + "*innerWidth,Y=" +
         number(clamped(y, 0, 1)) +
         "*innerHeight,e=document.elementFromPoint(X,Y);if(!e)return;var "
         "o={bubbles:true,cancelable:true,clientX:X,clientY:Y,view:window};['pointerdown','"
         "mousedown','pointerup','mouseup'].forEach(function(t){e.dispatchEvent(new "
         "(t[0]=='p'?PointerEvent:MouseEvent)(t,o))});if(e.click)e.click();var "
         "v=e.closest&&e.closest('video');if(v&&v.paused){v.play().catch(function(){v.muted="
         "true;v.play()})}})()";
}

std::string scroll_script(double dy) {
  // Scrolls by at most 3000 CSS pixels either way per command.
  return "window.scrollBy(0," + number(clamped(dy, -3000, 3000)) + ")";
}

void register_webpage_commands(json::CommandRegistry& registry,
                               const std::filesystem::path& data_dir) {
  std::shared_ptr<WebView> view;
  // With no data folder there is no profile, so the commands that need the page answer not
  // available yet.
  if (!data_dir.empty()) view = std::make_shared<WebView>(data_dir / "vweb");

  json::bind_command<OpenArgs>(registry, "webpage_open", [view](const OpenArgs& a) {
    if (view == nullptr) return json::not_available_yet();
    const auto url = web_page_address(a.url);
    if (!url) return json::Answer::error("That web address doesn't look right");
    // The size is clamped to 320..1920 by 180..1080, so a request for 4000x100 opens at 1920x180.
    return null_or(view->open(*url, std::clamp<std::uint32_t>(a.width, 320, 1920),
                              std::clamp<std::uint32_t>(a.height, 180, 1080)));
  });
  json::bind_command<json::NoArgs>(registry, "webpage_close", [view](const json::NoArgs&) {
    if (view != nullptr) view->close();
    return json::Answer::null();
  });
  json::bind_command<json::NoArgs>(registry, "webpage_reload", [view](const json::NoArgs&) {
    // Reload answers null even with no page open; any failure text is dropped.
    if (view != nullptr) (void)view->run_script("location.reload()");
    return json::Answer::null();
  });
  json::bind_command<json::NoArgs>(registry, "webpage_frame", [view](const json::NoArgs&) {
    if (view == nullptr) return json::not_available_yet();
    auto picture = view->frame(kFrameLimit);
    // Index 1 holds the failure text; the picture goes back as raw bytes, not JSON.
    if (picture.index() == 1) return json::Answer::error(std::get<1>(std::move(picture)));
    return json::Answer::raw_bytes(std::get<0>(std::move(picture)));
  });
  json::bind_command<ClickArgs>(registry, "webpage_click", [view](const ClickArgs& a) {
    if (view == nullptr) return json::not_available_yet();
    return null_or(view->run_script(click_script(a.x, a.y)));
  });
  json::bind_command<ScrollArgs>(registry, "webpage_scroll", [view](const ScrollArgs& a) {
    if (view == nullptr) return json::not_available_yet();
    return null_or(view->run_script(scroll_script(a.dy)));
  });
  json::bind_command<json::NoArgs>(registry, "webpage_play", [view](const json::NoArgs&) {
    if (view == nullptr) return json::not_available_yet();
    return null_or(view->run_script(kPlayScript));
  });
}

}  // namespace vade::video

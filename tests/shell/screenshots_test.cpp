// The studio window's five views, each opened as a user opens it (the
// keyboard on the tab row of the real window) and saved as a PNG artefact
// of the X window itself, checked for a drawn page and drawn symbols.
#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/files.h"
#include "common/window_program.h"
// Xlib last: its macros (None, Status, Bool) clash with GoogleTest's names.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include "shell/x_display.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vade::testing::TempDir;
using vade::testing::WindowProgram;
using vade::testing::Xvfb;

constexpr auto kStartTime = 60s;
constexpr int kWidth = 1280;
constexpr int kHeight = 860;

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// Colours of the page's style sheet.
constexpr Rgb kPage{0x0B, 0x0D, 0x12};
constexpr Rgb kBar{0x10, 0x13, 0x1A};
constexpr Rgb kButton{0x1C, 0x22, 0x30};  // also the selected tab
constexpr Rgb kText{0xE8, 0xEA, 0xF0};

// One capture of the window: 0x00RRGGBB per pixel, row after row.
struct Shot {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;

  Rgb at(int x, int y) const {
    const std::uint32_t p = pixels[static_cast<std::size_t>(y) * width + x];
    return {static_cast<int>(p >> 16 & 0xFF), static_cast<int>(p >> 8 & 0xFF),
            static_cast<int>(p & 0xFF)};
  }
};

// Xvfb's 24-bit visual holds 0xRRGGBB pixels.
std::optional<Shot> capture(Display* dpy, Window w) {
  XWindowAttributes attrs;
  if (XGetWindowAttributes(dpy, w, &attrs) == 0) return std::nullopt;
  XImage* image = XGetImage(dpy, w, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  Shot shot{attrs.width, attrs.height, {}};
  shot.pixels.reserve(static_cast<std::size_t>(attrs.width) * attrs.height);
  for (int y = 0; y < attrs.height; ++y)
    for (int x = 0; x < attrs.width; ++x)
      shot.pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xFFFFFF));
  XDestroyImage(image);
  return shot;
}

bool write_png(const Shot& shot, const fs::path& file) {
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, shot.width, shot.height);
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < shot.height; ++y)
    std::copy_n(shot.pixels.data() + static_cast<std::size_t>(y) * shot.width, shot.width,
                reinterpret_cast<std::uint32_t*>(data + static_cast<std::size_t>(y) * stride));
  cairo_surface_mark_dirty(surface);
  const bool ok = cairo_surface_write_to_png(surface, file.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

// The rows of the page's top bar, found by its colour at the left edge
// (the browser may show a bar of its own above the page).
struct Bar {
  int top = 0, bottom = 0;  // bottom: the first row below it
};

std::optional<Bar> find_bar(const Shot& shot) {
  int y = 0;
  while (y < shot.height && !(shot.at(2, y) == kBar)) ++y;
  if (y == shot.height) return std::nullopt;
  Bar bar{y, y};
  while (bar.bottom < shot.height && shot.at(2, bar.bottom) == kBar) ++bar.bottom;
  return bar;
}

// The middle of the selected tab: the only fill of the button colour in
// the top bar.
std::optional<int> selected_tab(const Shot& shot, const Bar& bar) {
  long sum = 0, count = 0;
  for (int y = bar.top; y < bar.bottom; ++y)
    for (int x = 0; x < shot.width; ++x)
      if (shot.at(x, y) == kButton) {
        sum += x;
        ++count;
      }
  if (count == 0) return std::nullopt;
  return static_cast<int>(sum / count);
}

struct Fill {
  double drawn = 0;  // share of pixels that are not the page's background
  std::size_t colours = 0;
};

Fill content_fill(const Shot& shot, const Bar& bar) {
  std::set<std::uint32_t> colours;
  long drawn = 0, all = 0;
  for (int y = bar.bottom; y < shot.height; ++y)
    for (int x = 0; x < shot.width; ++x, ++all) {
      colours.insert(shot.pixels[static_cast<std::size_t>(y) * shot.width + x]);
      if (!(shot.at(x, y) == kPage)) ++drawn;
    }
  return {all == 0 ? 0 : static_cast<double>(drawn) / static_cast<double>(all), colours.size()};
}

// Text in the button's text colour, its edges blended into the button,
// stays on the line between the two colours; so does a missing glyph's box
// or a monochrome fallback. A colour emoji leaves that line.
bool off_text_colours(const Rgb& p) {
  const int d[3] = {kText.r - kButton.r, kText.g - kButton.g, kText.b - kButton.b};
  const int q[3] = {p.r - kButton.r, p.g - kButton.g, p.b - kButton.b};
  const double dd = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  const double t = std::clamp((q[0] * d[0] + q[1] * d[1] + q[2] * d[2]) / dd, 0.0, 1.0);
  double dist2 = 0;
  for (int i = 0; i < 3; ++i) dist2 += (q[i] - t * d[i]) * (q[i] - t * d[i]);
  return dist2 > 12.0 * 12.0;
}

// Where, below the top bar, a square wholly inside a button's fill holds a
// colour symbol; found without knowing the layout.
std::optional<std::pair<int, int>> colour_symbol_on_a_button(const Shot& shot, const Bar& bar) {
  constexpr int kSide = 22;      // a 14 px emoji with room around it
  constexpr int kColoured = 15;  // pixels off the text colours
  const int w = shot.width, h = shot.height - bar.bottom;
  // Summed-area tables of "button fill" and "off the text colours".
  std::vector<int> fill((w + 1) * (h + 1)), coloured((w + 1) * (h + 1));
  auto idx = [w](int x, int y) { return static_cast<std::size_t>(y) * (w + 1) + x; };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const Rgb p = shot.at(x, y + bar.bottom);
      const bool is_fill = p == kButton;
      fill[idx(x + 1, y + 1)] =
          is_fill + fill[idx(x, y + 1)] + fill[idx(x + 1, y)] - fill[idx(x, y)];
      coloured[idx(x + 1, y + 1)] = (!is_fill && off_text_colours(p)) + coloured[idx(x, y + 1)] +
                                    coloured[idx(x + 1, y)] - coloured[idx(x, y)];
    }
  auto sum = [&](const std::vector<int>& t, int x, int y, int side) {
    return t[idx(x + side, y + side)] - t[idx(x, y + side)] - t[idx(x + side, y)] + t[idx(x, y)];
  };
  for (int y = 0; y + kSide <= h; ++y)
    for (int x = 0; x + kSide <= w; ++x) {
      const int ring = sum(fill, x, y, kSide) - sum(fill, x + 1, y + 1, kSide - 2);
      if (ring == 4 * kSide - 4 && sum(coloured, x + 1, y + 1, kSide - 2) >= kColoured)
        return std::make_pair(x, y + bar.bottom);
    }
  return std::nullopt;
}

void press(Display* dpy, KeySym key) {
  const KeyCode code = XKeysymToKeycode(dpy, key);
  XTestFakeKeyEvent(dpy, code, True, CurrentTime);
  XTestFakeKeyEvent(dpy, code, False, CurrentTime);
  XFlush(dpy);
  std::this_thread::sleep_for(150ms);
}

struct View {
  const char* name;    // also the tab's order: the table follows the tab row
  bool content;        // something is drawn below the top bar
  bool colour_symbol;  // a button shows a colour emoji before the user acts
};

// The Video view is filled by its own script alone, which draws nothing
// yet; Decks' speaker button carries an emoji.
constexpr std::array<View, 5> kViews{{
    {"decks", true, true},
    {"callers", true, false},
    {"scheduler", true, false},
    {"video", false, false},
    {"encoder", true, false},
}};

class ScreenshotsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xvfb_.display().empty()) GTEST_SKIP() << "Xvfb could not be started";
  }
  Xvfb xvfb_;
};

// Captures until the selected tab's middle satisfies `wanted`.
std::optional<Shot> capture_when(Display* dpy, Window w, const std::function<bool(int)>& wanted) {
  const auto deadline = Clock::now() + 15s;
  while (Clock::now() < deadline) {
    auto shot = capture(dpy, w);
    if (shot) {
      const auto bar = find_bar(*shot);
      const auto tab = bar ? selected_tab(*shot, *bar) : std::nullopt;
      if (tab && wanted(*tab)) return shot;
    }
    std::this_thread::sleep_for(200ms);
  }
  return std::nullopt;
}

TEST_F(ScreenshotsTest, EveryViewIsDrawnWithItsSymbols) {
  const fs::path folder = VADE_ARTEFACTS;
  fs::create_directories(folder);
  std::cout << "window screenshots in " << folder.string() << std::endl;

  TempDir root;
  WindowProgram program(root.path(), xvfb_.display());
  std::unique_ptr<Display, int (*)(Display*)> dpy(XOpenDisplay(xvfb_.display().c_str()),
                                                  XCloseDisplay);
  ASSERT_TRUE(dpy);
  const auto window = vade::testing::wait_for_window(dpy.get(), "VORELL Vade", kStartTime);
  ASSERT_TRUE(window) << program.err().text();
  // The page has called the program with the key the window handed over.
  ASSERT_TRUE(program.traced("ipc get_status 200", 0, kStartTime)) << program.err().text();
  // A new profile opens on the first view.
  const auto first = capture_when(dpy.get(), *window, [](int) { return true; });
  ASSERT_TRUE(first) << "the page never drew its tab row";
  const int first_tab = *selected_tab(*first, *find_bar(*first));

  XSetInputFocus(dpy.get(), *window, RevertToParent, CurrentTime);
  XFlush(dpy.get());
  std::this_thread::sleep_for(300ms);
  // The keyboard's first stop in the page is the brand button, then the
  // tabs in the table's order: each view is one stop on from the last, so
  // its tab lies right of the last one's.
  press(dpy.get(), XK_Tab);
  std::optional<int> previous_tab;
  for (const View& view : kViews) {
    SCOPED_TRACE(view.name);
    press(dpy.get(), XK_Tab);
    press(dpy.get(), XK_Return);
    const bool selected = capture_when(dpy.get(), *window, [&](int tab) {
                            return previous_tab ? tab > *previous_tab : tab == first_tab;
                          }).has_value();
    ASSERT_TRUE(selected) << "the keyboard did not select the view's tab";
    // Let the view finish drawing.
    std::this_thread::sleep_for(1s);
    const auto shot = capture(dpy.get(), *window);
    ASSERT_TRUE(shot);
    const fs::path file = folder / (std::string(view.name) + ".png");
    EXPECT_TRUE(write_png(*shot, file)) << file;
    EXPECT_EQ(shot->width, kWidth);
    EXPECT_EQ(shot->height, kHeight);

    const auto bar = find_bar(*shot);
    ASSERT_TRUE(bar) << "no top bar in " << file;
    previous_tab = selected_tab(*shot, *bar);
    ASSERT_TRUE(previous_tab) << file;
    if (view.content) {
      const Fill fill = content_fill(*shot, *bar);
      EXPECT_GT(fill.drawn, 0.1) << "a blank view in " << file;
      EXPECT_GT(fill.colours, 100u) << "a blank view in " << file;
    }
    if (view.colour_symbol) {
      EXPECT_TRUE(colour_symbol_on_a_button(*shot, *bar))
          << "no button shows a colour symbol in " << file;
    }
  }
}

}  // namespace

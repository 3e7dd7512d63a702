// The program itself in window mode under its own Xvfb, and in browser
// mode: the browser's app window on the page, the key reaching the page
// and nothing else, closing, a second start bringing the window forward,
// a stray browser on the profile, a display that is not there, and keys
// that never reach a file.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/window_key.h"
#include "common/window_program.h"
#include "shell/app_info.h"
#include "shell/x_display.h"  // last: Xlib's macros

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vade::testing::Process;
using vade::testing::TempDir;
using vade::testing::window_environment;
using vade::testing::window_key_in_memory;
using vade::testing::WindowOptions;
using vade::testing::WindowProgram;
using vade::testing::Xvfb;

constexpr auto kStartTime = 60s;

std::string percent_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Every regular file under `root` whose bytes contain `needle`.
std::vector<fs::path> files_containing(const fs::path& root, const std::string& needle) {
  std::vector<fs::path> hits;
  for (const auto& entry : fs::recursive_directory_iterator(
           root, fs::directory_options::skip_permission_denied)) {
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(needle) != std::string::npos) hits.push_back(entry.path());
  }
  return hits;
}

// A display name that no X server here answers.
std::string unserved_display() {
  int number = 900;
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(number)) ||
         fs::exists("/tmp/.X" + std::to_string(number) + "-lock"))
    ++number;
  return ":" + std::to_string(number);
}

bool is_status_line(const std::string& line, const std::string& command) {
  return line.rfind("ipc " + command + " ", 0) == 0;
}

class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { xvfb_ = new Xvfb; }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    if (xvfb_->display().empty()) GTEST_SKIP() << "Xvfb could not be started";
  }
  static Xvfb* xvfb_;
};
Xvfb* WindowTest::xvfb_ = nullptr;

fs::path profile_of(const TempDir& root) {
  return root / "data" / std::string(vade::shell::kIdentifier) / "browser";
}

// Empty when it cannot be read (a process that has just ended).
std::string read_all(const fs::path& file) {
  try {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return "";
  }
}

// The folders under /proc of the processes running now.
std::vector<fs::path> processes() {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") == std::string::npos) out.push_back(entry.path());
  }
  return out;
}

// The pids of running processes whose command line names `profile`.
std::vector<pid_t> browsers_on(const fs::path& profile) {
  std::vector<pid_t> pids;
  const std::string wanted = "--user-data-dir=" + profile.string();
  for (const auto& proc : processes()) {
    const std::string name = proc.filename();
    const std::string cmdline = read_all(proc / "cmdline");
    if (cmdline.find(wanted + '\0') != std::string::npos ||
        (cmdline.size() >= wanted.size() &&
         cmdline.compare(cmdline.size() - wanted.size(), wanted.size(), wanted) == 0))
      pids.push_back(std::stoi(name));
  }
  return pids;
}

// The direct child of `parent` named chromium, if there is one.
std::optional<pid_t> browser_child(pid_t parent) {
  for (const auto& proc : processes()) {
    const std::string stat = read_all(proc / "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    const std::size_t open = stat.find('(');
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == parent && stat.compare(open + 1, close - open - 1, "chromium") == 0)
      return std::stoi(proc.filename().string());
  }
  return std::nullopt;
}

// The key as bytes, as the browser's storage writes text (UTF-16LE) and
// as an address would carry it.
std::vector<std::string> key_forms(const std::string& key) {
  std::string wide, escaped;
  for (unsigned char c : key) {
    wide += static_cast<char>(c);
    wide += '\0';
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      escaped += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      escaped += hex;
    }
  }
  return {key, wide, escaped};
}

bool page_answered(WindowProgram& program) {
  auto call = program.err().wait_for(
      [](const std::string& l) { return is_status_line(l, "get_status"); }, kStartTime);
  // Only the key the window handed over gets a command past the bridge.
  return call && *call != "ipc get_status 403";
}

TEST_F(WindowTest, OpensOnThePageAndKeepsTheKeyToItself) {
  TempDir root;
  WindowProgram program(root.path(), xvfb_->display());

  Display* dpy = XOpenDisplay(xvfb_->display().c_str());
  ASSERT_NE(dpy, nullptr);
  std::optional<Window> window = vade::testing::wait_for_window(dpy, "VORELL Vade", kStartTime);
  ASSERT_TRUE(window) << "no window named VORELL Vade; stderr:\n" << program.err().text();
  XWindowAttributes attrs;
  ASSERT_NE(XGetWindowAttributes(dpy, *window, &attrs), 0);
  EXPECT_EQ(attrs.width, 1280);
  EXPECT_EQ(attrs.height, 860);
  XCloseDisplay(dpy);
  ASSERT_TRUE(page_answered(program)) << program.err().text();

  const fs::path profile = profile_of(root);
  EXPECT_EQ(fs::status(profile).permissions(), fs::perms::owner_all);
  const auto key = window_key_in_memory(program.pid());
  ASSERT_TRUE(key) << "the window's key script is not in the program's memory";
  EXPECT_EQ(key->size(), 20u);
  EXPECT_FALSE(browsers_on(profile).empty());
  for (const auto& proc : processes()) {
    EXPECT_EQ(read_all(proc / "cmdline").find(*key), std::string::npos)
        << "the key is in the command line of " << proc;
  }

  // The browser stores the page's storage a few seconds after a change, and
  // keeps it when it ends because its pipe went (the program told to stop)
  // rather than because its window closed.
  std::this_thread::sleep_for(8s);
  ::kill(program.pid(), SIGTERM);
  auto code = program.wait_exit(30s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << program.err().text();
  for (int i = 0; i < 200 && !browsers_on(profile).empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(browsers_on(profile).empty()) << "the browser outlived the program";
  for (const auto& form : key_forms(*key))
    EXPECT_TRUE(files_containing(root.path(), form).empty()) << "the key in a file";
  EXPECT_FALSE(files_containing(profile, "127.0.0.1").empty())
      << "the profile was never written, so finding no key there proves nothing";
}

// The window manager's close, and the browser process ending by itself.
TEST_F(WindowTest, TheWindowClosingEndsTheProgramWithZero) {
  for (const bool by_window_manager : {true, false}) {
    SCOPED_TRACE(by_window_manager ? "window manager" : "browser ended");
    TempDir root;
    WindowProgram program(root.path(), xvfb_->display());
    ASSERT_TRUE(page_answered(program)) << program.err().text();
    if (by_window_manager) {
      Display* dpy = XOpenDisplay(xvfb_->display().c_str());
      ASSERT_NE(dpy, nullptr);
      auto window = vade::testing::wait_for_window(dpy, "VORELL Vade", kStartTime);
      ASSERT_TRUE(window);
      vade::testing::send_delete_window(dpy, *window);
      XCloseDisplay(dpy);
    } else {
      const auto browser = browser_child(program.pid());
      ASSERT_TRUE(browser);
      ::kill(*browser, SIGKILL);
    }
    // Chromium takes its own time to close the window under load; the program
    // itself ends as soon as the pipe does.
    auto code = program.wait_exit(5000ms);
    ASSERT_TRUE(code) << "still running five seconds after the window closed";
    EXPECT_EQ(*code, 0) << program.err().text();
  }
}

// A browser left running on the profile would take over the window and
// leave the program without one.
TEST_F(WindowTest, AStrayBrowserOnTheProfileGivesWayToTheWindow) {
  TempDir root;
  const fs::path profile = profile_of(root);
  fs::create_directories(profile);
  std::vector<std::string> argv = {"/usr/bin/chromium", "--user-data-dir=" + profile.string(),
                                   "--no-first-run", "--no-default-browser-check"};
  if (::geteuid() == 0) argv.push_back("--no-sandbox");
  argv.push_back("about:blank");
  auto stray = std::make_unique<Process>(argv, window_environment(root.path(), xvfb_->display()));
  const auto deadline = Clock::now() + kStartTime;
  while (!fs::is_symlink(profile / "SingletonLock") && Clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::is_symlink(profile / "SingletonLock")) << "the stray browser did not start";

  WindowProgram program(root.path(), xvfb_->display());
  ASSERT_TRUE(page_answered(program)) << program.err().text();
  auto stray_code = stray->wait_exit(10s);
  EXPECT_TRUE(stray_code) << "the stray browser still runs";
  const auto browser = browser_child(program.pid());
  ASSERT_TRUE(browser) << "the program has no browser of its own";

  ::kill(program.pid(), SIGTERM);
  ASSERT_TRUE(program.wait_exit(30s));
}

// The top-level windows from the bottom of the stack to its top.
std::vector<Window> stacking(Display* dpy) {
  Window root_return, parent, *children = nullptr;
  unsigned count = 0;
  std::vector<Window> order;
  if (XQueryTree(dpy, DefaultRootWindow(dpy), &root_return, &parent, &children, &count) != 0)
    order.assign(children, children + count);
  if (children) XFree(children);
  return order;
}

bool is_above(Display* dpy, Window upper, Window lower) {
  const auto order = stacking(dpy);
  const auto u = std::find(order.begin(), order.end(), upper);
  const auto l = std::find(order.begin(), order.end(), lower);
  return u != order.end() && l != order.end() && u > l;
}

// Someone who starts the program again, not knowing it runs behind other
// windows, gets its window in front; the second start still ends with 1.
TEST_F(WindowTest, ASecondStartBringsTheWindowToTheFront) {
  TempDir root;
  WindowProgram program(root.path(), xvfb_->display());
  ASSERT_TRUE(page_answered(program)) << program.err().text();
  Display* dpy = XOpenDisplay(xvfb_->display().c_str());
  ASSERT_NE(dpy, nullptr);
  auto window = vade::testing::wait_for_window(dpy, "VORELL Vade", kStartTime);
  ASSERT_TRUE(window);
  const fs::path knock = profile_of(root).parent_path() / "instance.knock";
  struct stat st {};
  ASSERT_EQ(::lstat(knock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const Window cover = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1600, 1000, 0, 0, 0);
    XMapRaised(dpy, cover);
    XSync(dpy, False);
    ASSERT_TRUE(is_above(dpy, cover, *window));

    WindowProgram second(root.path(), xvfb_->display());
    auto code = second.wait_exit(kStartTime);
    ASSERT_TRUE(code) << "the second start did not end";
    EXPECT_EQ(*code, 1);
    EXPECT_TRUE(second.err().wait_closed(10s)) << "its standard error stayed open";
    EXPECT_EQ(second.err().text(), "VORELL Vade is already running.\n");

    const auto deadline = Clock::now() + 30s;
    while (!is_above(dpy, *window, cover) && Clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(is_above(dpy, *window, cover)) << "the window stayed behind";
    XDestroyWindow(dpy, cover);
    XSync(dpy, False);
  }
  XCloseDisplay(dpy);
  EXPECT_FALSE(program.wait_exit(0ms)) << "the first program ended";
}

// A connection that is not the one-byte knock changes nothing, and the
// program keeps answering knocks after it.
TEST_F(WindowTest, OnlyTheFixedKnockCounts) {
  TempDir root;
  WindowProgram program(root.path(), xvfb_->display());
  ASSERT_TRUE(page_answered(program)) << program.err().text();
  Display* dpy = XOpenDisplay(xvfb_->display().c_str());
  ASSERT_NE(dpy, nullptr);
  auto window = vade::testing::wait_for_window(dpy, "VORELL Vade", kStartTime);
  ASSERT_TRUE(window);
  const Window cover = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1600, 1000, 0, 0, 0);
  XMapRaised(dpy, cover);
  XSync(dpy, False);

  const fs::path knock = profile_of(root).parent_path() / "instance.knock";
  for (const std::string& bytes : {std::string(""), std::string("x"), std::string("kk"),
                                  std::string(5000, 'k')}) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", knock.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (!bytes.empty()) {
      ASSERT_GT(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), 0);
    }
    ::close(fd);
  }
  // Knocks are served one after the other, so once a real one has raised
  // the window the ones before it have been judged.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(is_above(dpy, cover, *window)) << "a stray connection raised the window";
  WindowProgram second(root.path(), xvfb_->display());
  EXPECT_EQ(second.wait_exit(kStartTime), 1);
  const auto deadline = Clock::now() + 30s;
  while (!is_above(dpy, *window, cover) && Clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(is_above(dpy, *window, cover));
  XCloseDisplay(dpy);
}

TEST(WindowModeTest, DisplayWithoutAServerIsAFatalStop) {
  TempDir root;
  WindowProgram program(root.path(), unserved_display());
  auto code = program.wait_exit(kStartTime);
  ASSERT_TRUE(code) << "still running without a display";
  EXPECT_NE(*code, 0);
  EXPECT_TRUE(program.err().wait_closed(10s)) << "its standard error stayed open";
  const std::string err = program.err().text();
  EXPECT_EQ(err.rfind("VORELL Vade failed to start: ", 0), 0u) << err;
  EXPECT_EQ(program.out().text(), "");
}

// The first start has no display, so browser mode is the default; the
// second asks for it while a display is named (one that is not there, so
// touching it would end the program).
TEST(BrowserModeTest, KeysDifferPerStartAndReachNoFile) {
  TempDir root;
  std::vector<std::string> keys;
  for (int start = 0; start < 2; ++start) {
    WindowOptions options;
    if (start == 1) options.args.push_back("--no-window");
    WindowProgram program(root.path(), start == 1 ? unserved_display() : "", options);
    auto line = program.out().wait_for([](const std::string&) { return true; }, kStartTime);
    ASSERT_TRUE(line) << program.err().text();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/#k=(\S+))")))
        << *line;
    const int port = std::stoi(m[1]);
    keys.push_back(percent_decode(m[2]));
    EXPECT_EQ(keys.back().size(), 20u);

    // The key is taken: a keyed call gets past the bridge's gate. The header
    // carries the key percent-encoded, as in the printed address.
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30, 0);
    auto reply = client.Post("/ipc/get_status", {{"X-Vade-Key", m[2].str()}}, "{}",
                             "application/json");
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->status, 403);

    ::kill(program.pid(), SIGTERM);
    auto code = program.wait_exit(30s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0) << program.err().text();
    EXPECT_EQ(program.out().text(), *line + "\n") << "stdout holds only the address";
  }
  EXPECT_NE(keys[0], keys[1]);
  for (const auto& key : keys) {
    EXPECT_TRUE(files_containing(root.path(), key).empty()) << key;
  }
}

}  // namespace

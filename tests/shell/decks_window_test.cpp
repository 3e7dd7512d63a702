// The Decks page in the studio window under a display of the test's own
// (Xvfb): a DJ working with the keyboard alone adds a song to the jingle
// pad (the file dialog answered from a file), plays it and stops it. The
// page reaches the program only with the key the window handed over, so
// the program's own trace of each command is what the test reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
// Xlib last: its macros (None, Status, Bool) clash with GoogleTest's names.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include "shell/x_display.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vade::testing::TempDir;
using vade::testing::Xvfb;

constexpr auto kStartTime = 60s;
constexpr auto kStepTime = 20s;

// The program in window mode with a private HOME, tracing each command it
// answers to its standard error, which goes to a file the test reads.
class WindowProgram {
 public:
  WindowProgram(const TempDir& root, const std::string& display, const fs::path& answers)
      : err_(root / "stderr.txt") {
    for (const char* sub : {"home", "data", "cache", "config", "runtime"})
      fs::create_directories(root / sub);
    fs::permissions(root / "runtime", fs::perms::owner_all);
    std::vector<std::string> env = {
        "HOME=" + (root / "home").string(),
        "XDG_DATA_HOME=" + (root / "data").string(),
        "XDG_CACHE_HOME=" + (root / "cache").string(),
        "XDG_CONFIG_HOME=" + (root / "config").string(),
        "XDG_RUNTIME_DIR=" + (root / "runtime").string(),
        "TMPDIR=" + (root / "runtime").string(),
        "DISPLAY=" + display,
        "VORELL_TRACE_IPC=1",
        "VORELL_TEST_DIALOGS=" + answers.string(),
        "LANG=C.UTF-8",
        "GDK_BACKEND=x11",
        "NO_AT_BRIDGE=1",
        "GSETTINGS_BACKEND=memory",
    };
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    std::vector<std::string> argv = {VADE_PROGRAM, "--port", "0"};
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~WindowProgram() {
    if (pid_ <= 0) return;
    // Told to stop, the program takes its browser with it.
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 300; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(100ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  WindowProgram(const WindowProgram&) = delete;
  WindowProgram& operator=(const WindowProgram&) = delete;

  bool started() const { return pid_ > 0; }
  std::string err() const {
    std::ifstream in(err_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // How many times the trace holds `line` (a whole line) so far.
  int count(const std::string& line) const {
    const std::string text = "\n" + err();
    const std::string wanted = "\n" + line + "\n";
    int n = 0;
    for (std::size_t at = text.find(wanted); at != std::string::npos;
         at = text.find(wanted, at + 1))
      ++n;
    return n;
  }

  // Waits until the trace holds `line` more than `before` times.
  bool traced(const std::string& line, int before = 0,
              std::chrono::seconds timeout = kStepTime) const {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      if (count(line) > before) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  fs::path err_;
  pid_t pid_ = -1;
};

void key(Display* dpy, KeySym sym, KeySym modifier = NoSymbol) {
  const KeyCode code = XKeysymToKeycode(dpy, sym);
  const KeyCode mod = modifier == NoSymbol ? 0 : XKeysymToKeycode(dpy, modifier);
  if (mod != 0) XTestFakeKeyEvent(dpy, mod, True, CurrentTime);
  XTestFakeKeyEvent(dpy, code, True, CurrentTime);
  XTestFakeKeyEvent(dpy, code, False, CurrentTime);
  if (mod != 0) XTestFakeKeyEvent(dpy, mod, False, CurrentTime);
  XFlush(dpy);
  std::this_thread::sleep_for(120ms);
}

// Lower-case letters, digits and spaces, as typed on the keyboard.
void type(Display* dpy, const std::string& text) {
  for (char c : text) key(dpy, c == ' ' ? XK_space : static_cast<KeySym>(c));
}

// Finds `text` in the page the way a user does (Ctrl+F, type, Escape):
// the browser leaves the focus on the match, or on the button holding it.
void find_in_page(Display* dpy, const std::string& text) {
  key(dpy, XK_f, XK_Control_L);
  std::this_thread::sleep_for(300ms);
  type(dpy, text);
  std::this_thread::sleep_for(300ms);
  key(dpy, XK_Escape);
  std::this_thread::sleep_for(300ms);
}

class DecksWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xvfb_.display().empty()) GTEST_SKIP() << "Xvfb could not be started";
  }
  Xvfb xvfb_;
};

TEST_F(DecksWindowTest, ASongAddedToThePadPlaysAndStopsFromTheKeyboard) {
  TempDir root;
  const fs::path song = root / "windowtone.mp3";
  int made = -1;
  vade::testing::command_output(
      "ffmpeg -v error -y -f lavfi -i 'sine=frequency=520:duration=30:sample_rate=44100' "
      "-ac 2 -c:a libmp3lame -b:a 128k '" + song.string() + "' 2>&1",
      &made);
  ASSERT_EQ(made, 0) << "ffmpeg could not make the song";
  const fs::path answers = root / "answers.jsonl";
  vade::testing::write_bytes(answers, "[\"" + song.string() + "\"]\n");

  WindowProgram program(root, xvfb_.display(), answers);
  ASSERT_TRUE(program.started());
  std::unique_ptr<Display, int (*)(Display*)> dpy(XOpenDisplay(xvfb_.display().c_str()),
                                                  XCloseDisplay);
  ASSERT_TRUE(dpy);
  const auto window = vade::testing::wait_for_window(dpy.get(), "VORELL Vade", kStartTime);
  ASSERT_TRUE(window) << program.err();
  ASSERT_TRUE(program.traced("ipc jingles_get 200", 0, kStartTime)) << program.err();
  XSetInputFocus(dpy.get(), *window, RevertToParent, CurrentTime);
  XFlush(dpy.get());
  std::this_thread::sleep_for(300ms);

  // "+ Add jingles": the dialog takes the song, the pad is saved with it.
  find_in_page(dpy.get(), "add jingles");
  key(dpy.get(), XK_Return);
  ASSERT_TRUE(program.traced("ipc pick_songs 200")) << program.err();
  ASSERT_TRUE(program.traced("ipc jingles_save 200")) << program.err();
  const std::string pad = vade::testing::read_bytes(root / "data" / "dar.uduri.vozadazi" / "jingles.json");
  EXPECT_NE(pad.find("\"name\":\"windowtone\""), std::string::npos) << pad;

  // The tile's play button stands just before its name.
  find_in_page(dpy.get(), "windowtone");
  key(dpy.get(), XK_Tab, XK_Shift_L);
  key(dpy.get(), XK_Return);
  ASSERT_TRUE(program.traced("ipc jingle_play 200")) << program.err();

  // Once the decks script's status poll has seen it play, the same button
  // stops it: the page sends a stop only for the jingle it sees playing.
  const int polls = program.count("ipc mixer_status 200");
  ASSERT_TRUE(program.traced("ipc mixer_status 200", polls + 1)) << program.err();
  key(dpy.get(), XK_Return);
  EXPECT_TRUE(program.traced("ipc jingle_stop 200")) << program.err();
  EXPECT_EQ(program.count("ipc jingle_play 200"), 1) << program.err();
}

}  // namespace

// The Decks page in the studio window under a display of the test's own
// (Xvfb), worked with the keyboard alone: a song added to the jingle pad
// (the file dialog answered from a file) plays and stops from its tile; a
// song loaded on deck A plays from its card. The page reaches the program only with the
// key the window handed over, so the test reads the program's own trace of
// each command, and for its own calls the key from the program's memory.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/window_key.h"
#include "common/window_program.h"
#include "json/value.h"
// Xlib last: its macros (None, Status, Bool) clash with GoogleTest's names.
#include "common/window_input.h"
#include "shell/x_display.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vade::testing::find_in_page;
using vade::testing::free_port;
using vade::testing::header_form;
using vade::testing::key;
using vade::testing::TempDir;
using vade::testing::window_call;
using vade::testing::WindowOptions;
using vade::testing::WindowProgram;
using vade::testing::Xvfb;

constexpr auto kStartTime = 60s;
constexpr auto kStepTime = 20s;

// Deck `deck` of mixer_status: whether it plays and where it is.
struct DeckNow {
  bool playing = false;
  double position = 0;
};

std::optional<DeckNow> deck_now(int port, const std::string& key, std::size_t deck) {
  const auto body = window_call(port, key, "mixer_status", "{}");
  if (!body) return std::nullopt;
  const auto status = vade::json::parse(*body);
  const auto* decks = status.find("decks");
  if (decks == nullptr || decks->items.size() <= deck) return std::nullopt;
  const auto& entry = decks->items[deck];
  DeckNow now;
  if (const auto* playing = entry.find("playing")) now.playing = playing->boolean;
  if (const auto* position = entry.find("position"); position && position->is_number())
    now.position = std::stod(position->text);
  return now;
}

class DecksWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xvfb_.display().empty()) GTEST_SKIP() << "Xvfb could not be started";
    int made = -1;
    vade::testing::command_output(
        "ffmpeg -v error -y -f lavfi -i 'sine=frequency=520:duration=30:sample_rate=44100' "
        "-ac 2 -metadata title='Window Tone' -c:a libmp3lame -b:a 128k '" + song_.string() +
            "' 2>&1",
        &made);
    ASSERT_EQ(made, 0) << "ffmpeg could not make the song";
    vade::testing::write_bytes(answers_, "[\"" + song_.string() + "\"]\n");
  }

  // Starts the program and waits for its page in the window, focused.
  void open_window() {
    port_ = free_port();
    ASSERT_NE(port_, 0);
    program_ = std::make_unique<WindowProgram>(
        root_.path(), xvfb_.display(),
        WindowOptions{.args = {"--port", std::to_string(port_)},
                      .env = {"VORELL_TEST_DIALOGS=" + answers_.string()}});
    dpy_.reset(XOpenDisplay(xvfb_.display().c_str()));
    ASSERT_TRUE(dpy_);
    const auto window = vade::testing::wait_for_window(dpy_.get(), "VORELL Vade", kStartTime);
    ASSERT_TRUE(window) << program_->err().text();
    ASSERT_TRUE(program_->traced("ipc jingles_get 200", 0, kStartTime)) << program_->err().text();
    XSetInputFocus(dpy_.get(), *window, RevertToParent, CurrentTime);
    XFlush(dpy_.get());
    std::this_thread::sleep_for(300ms);
  }

  Xvfb xvfb_;
  TempDir root_;
  const fs::path song_ = root_ / "windowtone.mp3";
  const fs::path answers_ = root_ / "answers.jsonl";
  int port_ = 0;
  std::unique_ptr<WindowProgram> program_;
  std::unique_ptr<Display, int (*)(Display*)> dpy_{nullptr, XCloseDisplay};
};

TEST_F(DecksWindowTest, ASongAddedToThePadPlaysAndStopsFromTheKeyboard) {
  ASSERT_NO_FATAL_FAILURE(open_window());
  WindowProgram& program = *program_;
  Display* dpy = dpy_.get();

  // "+ Add jingles": the dialog takes the song, the pad is saved with it.
  find_in_page(dpy, "add jingles");
  key(dpy, XK_Return);
  ASSERT_TRUE(program.traced("ipc pick_songs 200")) << program.err().text();
  ASSERT_TRUE(program.traced("ipc jingles_save 200")) << program.err().text();
  const std::string pad =
      vade::testing::read_bytes(root_ / "data" / "dar.uduri.vozadazi" / "jingles.json");
  EXPECT_NE(pad.find("\"name\":\"windowtone\""), std::string::npos) << pad;

  // The tile holding the name takes the focus, and Enter on it plays.
  find_in_page(dpy, "windowtone");
  key(dpy, XK_Return);
  ASSERT_TRUE(program.traced("ipc jingle_play 200")) << program.err().text();

  // Once the decks script's status poll has seen it play, the same key on
  // the tile stops it: the page sends a stop only for the jingle it sees
  // playing.
  const std::size_t polls = program.count("ipc mixer_status 200");
  ASSERT_TRUE(program.traced("ipc mixer_status 200", polls + 1)) << program.err().text();
  key(dpy, XK_Return);
  EXPECT_TRUE(program.traced("ipc jingle_stop 200")) << program.err().text();
  EXPECT_EQ(program.count("ipc jingle_play 200"), 1u) << program.err().text();
}

TEST_F(DecksWindowTest, ASongOnDeckAPlaysFromItsCard) {
  ASSERT_NO_FATAL_FAILURE(open_window());
  const auto window_key = vade::testing::window_key_in_memory(program_->pid());
  ASSERT_TRUE(window_key) << "the window's key is not in the program's memory";
  const std::string key_header = header_form(*window_key);
  // Loaded as the library loads a song; the card takes it in.
  ASSERT_TRUE(window_call(port_, key_header, "deck_load",
                          "{\"deck\":0,\"path\":\"" + song_.string() + "\"}"));
  ASSERT_TRUE(program_->traced("ipc deck_waveform 200")) << program_->err().text();

  // The first "play" on the page is deck A's button.
  find_in_page(dpy_.get(), "play");
  key(dpy_.get(), XK_Return);
  ASSERT_TRUE(program_->traced("ipc deck_cmd 200")) << program_->err().text();
  const auto deadline = Clock::now() + kStepTime;
  std::optional<DeckNow> now;
  while (Clock::now() < deadline) {
    now = deck_now(port_, key_header, 0);
    if (now && now->playing && now->position > 0.5) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->playing);
  EXPECT_GT(now->position, 0.5) << "deck A does not move on";
}

}  // namespace

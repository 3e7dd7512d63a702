// The dialogs on a real display (Xvfb), as windows of their own: a worker
// thread asks, the dialog appears on the event-loop thread, and closing it
// answers the waiting caller with "cancelled".
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/dialogs.h"
#include "platform/event_loop.h"
#include "shell/x_display.h"  // last: Xlib's macros

namespace vade::platform {
namespace {

using namespace std::chrono_literals;

class DialogsOnScreenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new testing::Xvfb;
    if (xvfb_->display().empty()) return;
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("GTK_USE_PORTAL", "0", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    std::promise<bool> ready;
    auto started = ready.get_future();
    ::unsetenv("VORELL_TEST_DIALOGS");
    // As the program starts: no parent window, GTK initialised for the
    // dialogs alone on the loop thread.
    loop_ = new std::thread([&ready] {
      if (!enable_dialogs()) {
        ready.set_value(false);
        return;
      }
      ready.set_value(true);
      run_event_loop();
    });
    gtk_ready_ = started.get();
  }
  static void TearDownTestSuite() {
    if (loop_ != nullptr) {
      if (gtk_ready_) quit_event_loop();
      loop_->join();
      delete loop_;
      loop_ = nullptr;
    }
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    if (!gtk_ready_) GTEST_SKIP() << "no display for GTK";
    dpy_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(dpy_, nullptr);
  }
  void TearDown() override {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }

  // Runs `ask` on a worker thread, closes the dialog titled `title` as a
  // window manager would, and checks that the caller is answered.
  template <class T>
  T ask_and_close(const std::string& title, std::function<T()> ask) {
    auto answer = std::async(std::launch::async, std::move(ask));
    auto window = testing::wait_for_window(dpy_, title, 30s);
    EXPECT_TRUE(window) << "no dialog titled " << title;
    if (window) testing::send_delete_window(dpy_, *window);
    EXPECT_EQ(answer.wait_for(30s), std::future_status::ready) << title;
    return answer.get();
  }

  static testing::Xvfb* xvfb_;
  static std::thread* loop_;
  static bool gtk_ready_;
  Display* dpy_ = nullptr;
};
testing::Xvfb* DialogsOnScreenTest::xvfb_ = nullptr;
std::thread* DialogsOnScreenTest::loop_ = nullptr;
bool DialogsOnScreenTest::gtk_ready_ = false;

TEST_F(DialogsOnScreenTest, ClosedFileDialogsAnswerNone) {
  auto files = ask_and_close<std::optional<std::vector<std::filesystem::path>>>(
      "Add songs", [] { return open_files({"Add songs", true, {{"Audio", {"mp3", "flac"}}}}); });
  EXPECT_FALSE(files);

  auto folder = ask_and_close<std::optional<std::filesystem::path>>(
      "Choose the folder", [] { return pick_folder("Choose the folder"); });
  EXPECT_FALSE(folder);

  auto target = ask_and_close<std::optional<std::filesystem::path>>("Export the list", [] {
    return save_file({"Export the list", "Morning.m3u8", {{"Playlist", {"m3u8"}}}});
  });
  EXPECT_FALSE(target);
}

TEST_F(DialogsOnScreenTest, ClosedMessageBoxAnswersNotOk) {
  EXPECT_FALSE(ask_and_close<bool>("Replace the file?", [] {
    return message_box("Replace the file?", "It exists.", MessageLevel::warning,
                       MessageButtons::ok_cancel);
  }));
}

TEST_F(DialogsOnScreenTest, AskingOnTheEventLoopThreadFailsInsteadOfHanging) {
  std::promise<std::string> failure;
  auto result = failure.get_future();
  post_to_event_loop([&failure] {
    try {
      pick_folder("Never shown");
      failure.set_value("");
    } catch (const std::logic_error& e) {
      failure.set_value(e.what());
    }
  });
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(result.get().empty());
}

}  // namespace
}  // namespace vade::platform

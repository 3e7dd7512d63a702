// An X server of a test's own (Xvfb) and the few Xlib steps the window
// tests need. Include it after every other header: Xlib's macros (None,
// Status, Bool) clash with GoogleTest's names.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace vade::testing {

// Xvfb on the first free display, which it reports through -displayfd.
// display() is empty when it could not be started.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    std::vector<std::string> argv = {"Xvfb",   "-displayfd", std::to_string(fds[1]),
                                     "-screen", "0",          "1920x1080x24",
                                     "-nolisten", "tcp"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int rc = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      pid_ = -1;
      return;
    }
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char c;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

inline std::string window_name(Display* dpy, Window w) {
  XTextProperty prop{};
  std::string name;
  if (XGetWMName(dpy, w, &prop) != 0 && prop.value != nullptr) {
    char** list = nullptr;
    int count = 0;
    if (Xutf8TextPropertyToTextList(dpy, &prop, &list, &count) >= Success && count > 0 && list)
      name = list[0];
    if (list) XFreeStringList(list);
    XFree(prop.value);
  }
  return name;
}

// Windows come and go while a browser starts: one that is gone between
// listing and asking must not end the test through Xlib's default handler.
inline int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// The mapped top-level window with this name, if there is one.
inline std::optional<Window> find_window(Display* dpy, const std::string& title) {
  XSetErrorHandler(ignore_x_error);
  Window root_return, parent, *children = nullptr;
  unsigned count = 0;
  std::optional<Window> found;
  if (XQueryTree(dpy, DefaultRootWindow(dpy), &root_return, &parent, &children, &count) == 0)
    return found;
  for (unsigned i = 0; i < count && !found; ++i) {
    XWindowAttributes attrs;
    if (XGetWindowAttributes(dpy, children[i], &attrs) != 0 && attrs.map_state == IsViewable &&
        window_name(dpy, children[i]) == title)
      found = children[i];
  }
  if (children) XFree(children);
  return found;
}

// Polls for the window until `timeout`.
inline std::optional<Window> wait_for_window(Display* dpy, const std::string& title,
                                             std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (auto w = find_window(dpy, title)) return w;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// What a window manager sends when the user closes a window.
inline void send_delete_window(Display* dpy, Window w) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = w;
  event.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, w, False, NoEventMask, &event);
  XFlush(dpy);
}

}  // namespace vade::testing

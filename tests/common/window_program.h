// The real program started as a user starts it on a desktop: in window mode
// on a display of the test's own (browser mode when none is named), with a
// private HOME and XDG folders, its standard output and error read line by
// line as they come. Also any other process a window test starts.
//
// LineReader's lines are guarded by its own mutex; a Process is used from
// one test thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vade::testing {

// A pipe's lines, collected on a thread of its own.
class LineReader {
 public:
  explicit LineReader(int fd);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Waits until a line (any so far) satisfies `match`; returns it, or none
  // when the pipe closed or `timeout` passed first.
  std::optional<std::string> wait_for(const std::function<bool(const std::string&)>& match,
                                      std::chrono::seconds timeout);
  // How many whole lines equal `line` so far.
  std::size_t count(const std::string& line);
  // Waits until more than `before` whole lines equal `line`.
  bool wait_count(const std::string& line, std::size_t before, std::chrono::seconds timeout);
  // Waits until the writer's end of the pipe has closed and everything
  // written is read: a process that ended may still have output in the pipe.
  bool wait_closed(std::chrono::seconds timeout);
  // Every line so far, each with its line feed, then any unfinished one.
  std::string text();

 private:
  void loop();

  int fd_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::string partial_;
  bool closed_ = false;
  std::thread thread_;
};

// A started process, its standard input /dev/null. One still running when
// the object goes is told to stop (the program takes its browser with it)
// and killed when it has not ended 30 seconds later.
class Process {
 public:
  // argv[0] is a path; `env` entries are "NAME=value".
  Process(std::vector<std::string> argv, std::vector<std::string> env);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  LineReader& out() { return *stdout_; }
  LineReader& err() { return *stderr_; }

  // The exit code (128 + signal for a signal), or none while it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::unique_ptr<LineReader> stdout_;
  std::unique_ptr<LineReader> stderr_;
};

// The folders home, data, cache, config, state and runtime (0700) made
// under `root`, and the environment that runs the program in them on
// `display` (no DISPLAY when empty), tracing each command it answers to
// its standard error as "ipc <command> <status>".
std::vector<std::string> window_environment(const std::filesystem::path& root,
                                            const std::string& display);

struct WindowOptions {
  std::vector<std::string> args = {"--port", "0"};  // after the program's path
  std::vector<std::string> env;                     // added "NAME=value" entries
};

// The program started in window_environment(root, display).
class WindowProgram : public Process {
 public:
  WindowProgram(const std::filesystem::path& root, const std::string& display,
                WindowOptions options = {});

  // Waits until the command trace holds `line` more than `before` times.
  bool traced(const std::string& line, std::size_t before = 0,
              std::chrono::seconds timeout = std::chrono::seconds(20)) {
    return err().wait_count(line, before, timeout);
  }
  std::size_t count(const std::string& line) { return err().count(line); }
};

}  // namespace vade::testing

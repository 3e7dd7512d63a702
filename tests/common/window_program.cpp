/*
 * Starts child processes with posix_spawn, with stdout and stderr each on its own pipe. A
 * LineReader thread reads each pipe, splits the bytes into lines under a mutex and wakes waiters
 * on a condition variable. Process owns the pid and both readers, reaps the child in wait_exit and
 * stops it on destruction. WindowProgram only builds the real program's argv and the private
 * environment from window_environment. The readers are made after the spawn and destroyed after
 * the Process destructor body has ended the child.
 */
#include "common/window_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace vade::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// thread_ is declared last, so fd_ and the other members are initialised before loop() starts on
// the new thread.
LineReader::LineReader(int fd) : fd_(fd), thread_([this] { loop(); }) {}

LineReader::~LineReader() {
  // loop() polls with a 100 ms timeout and checks stop_ each time, so the join waits about that
  // long at most. The fd is closed only after the thread can no longer read it.
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

std::optional<std::string> LineReader::wait_for(
    const std::function<bool(const std::string&)>& match, std::chrono::seconds timeout) {
  std::unique_lock lock(mutex_);
  // seen persists across wake-ups, so each line is tested by match once, under the lock.
  std::size_t seen = 0;
  const auto deadline = Clock::now() + timeout;
  while (true) {
    for (; seen < lines_.size(); ++seen)
      if (match(lines_[seen])) return lines_[seen];
    // After the pipe closes or the deadline passes, any lines that came with the last wake-up are
    // still tested once before giving up.
    if (closed_ || changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      for (; seen < lines_.size(); ++seen)
        if (match(lines_[seen])) return lines_[seen];
      return std::nullopt;
    }
  }
}

std::size_t LineReader::count(const std::string& line) {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& l : lines_) n += l == line;
  return n;
}

bool LineReader::wait_count(const std::string& line, std::size_t before,
                            std::chrono::seconds timeout) {
  std::unique_lock lock(mutex_);
  const auto enough = [&] {
    std::size_t n = 0;
    for (const auto& l : lines_) n += l == line;
    return n > before;
  };
  // The predicate also stops when the pipe closes. The final enough() then tells a closed pipe
  // without enough lines apart from success. With before=0, one matching line suffices.
  return changed_.wait_until(lock, Clock::now() + timeout, [&] { return enough() || closed_; }) &&
         enough();
}

bool LineReader::wait_closed(std::chrono::seconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, Clock::now() + timeout, [&] { return closed_; });
}

std::string LineReader::text() {
  std::lock_guard lock(mutex_);
  std::string all;
  for (const auto& l : lines_) all += l + "\n";
  // partial_ holds the bytes after the last line feed. No feed is added to them.
  return all + partial_;
}

void LineReader::loop() {
  char buf[4096];
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout or error just loops back to check stop_. On hang-up, poll reports ready and read
    // then returns 0.
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    std::lock_guard lock(mutex_);
    // End of file and a read error both mark the pipe closed and end the thread. Lines already
    // gathered stay available.
    if (n <= 0) {
      closed_ = true;
      changed_.notify_all();
      return;
    }
    partial_.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    // Only lines ended by a feed move into lines_. A final unterminated line stays in partial_,
    // where only text() sees it.
    while ((nl = partial_.find('\n')) != std::string::npos) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
    changed_.notify_all();
  }
}

namespace {

// The pointers point into the strings of items, so items must stay alive and unchanged while the
// result is used. The trailing null ends the array, as the spawn call expects.
std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Process::Process(std::vector<std::string> argv, std::vector<std::string> env) {
  int out[2], err[2];
  // O_CLOEXEC keeps the original pipe ends out of the child. The dup2 actions give it copies on
  // descriptors 1 and 2 without that flag.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  auto args = c_strings(argv);
  auto envp = c_strings(env);
  // args[0] is used as a path with no PATH search. env becomes the child's whole environment.
  const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  // The parent closes its write ends right after spawning, so the readers see end of file once
  // every holder of the child's copies has exited.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  stdout_ = std::make_unique<LineReader>(out[0]);
  stderr_ = std::make_unique<LineReader>(err[0]);
}

Process::~Process() {
  // A child that was already reaped needs nothing. Otherwise it gets SIGTERM, up to 30 s to exit,
  // and then SIGKILL with a blocking waitpid so it is reaped.
  if (status_) return;
  ::kill(pid_, SIGTERM);
  if (!wait_exit(30s)) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!status_) {
    int st = 0;
    // WNOHANG checks every 20 ms. Once the child is reaped, status_ keeps the code, because the
    // pid cannot be waited on again.
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // A child ended by SIGTERM (15) reports 143.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  return status_;
}

std::vector<std::string> window_environment(const fs::path& root, const std::string& display) {
  for (const char* sub : {"home", "data", "cache", "config", "state", "runtime"})
    fs::create_directories(root / sub);
  // The runtime folder is owner-only (0700), as XDG_RUNTIME_DIR requires.
  fs::permissions(root / "runtime", fs::perms::owner_all);
  std::vector<std::string> env = {
      "HOME=" + (root / "home").string(),
      "XDG_DATA_HOME=" + (root / "data").string(),
      "XDG_CACHE_HOME=" + (root / "cache").string(),
      "XDG_CONFIG_HOME=" + (root / "config").string(),
      "XDG_STATE_HOME=" + (root / "state").string(),
      "XDG_RUNTIME_DIR=" + (root / "runtime").string(),
      "TMPDIR=" + (root / "runtime").string(),
      "VORELL_TRACE_IPC=1",
      // The page's own update check goes to a loopback port where nothing
      // listens.
      "VORELL_UPDATE_URL=https://127.0.0.1:1",
      "LANG=C.UTF-8",
      "GDK_BACKEND=x11",
      "GDK_SCALE=1",
      "NO_AT_BRIDGE=1",
      "GSETTINGS_BACKEND=memory",
  };
  // PATH is the only variable passed on from the test's own environment.
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  if (!display.empty()) env.push_back("DISPLAY=" + display);
  return env;
}

namespace {

std::vector<std::string> program_argv(std::vector<std::string> args) {
  // The program's path becomes argv[0], with the given arguments after it.
  args.insert(args.begin(), VADE_PROGRAM);
  return args;
}

std::vector<std::string> program_env(const fs::path& root, const std::string& display,
                                     const std::vector<std::string>& extra) {
  std::vector<std::string> env = window_environment(root, display);
  // Extra entries are appended after the defaults, in their given order.
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace

WindowProgram::WindowProgram(const fs::path& root, const std::string& display,
                             WindowOptions options)
    : Process(program_argv(std::move(options.args)), program_env(root, display, options.env)) {}

}  // namespace vade::testing

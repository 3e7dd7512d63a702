/*
 * Starts other programs through posix_spawnp, reaps children and waits for any process to end.
 * start_program hands the child a trimmed set of descriptors and default signal handling.
 * wait_process_gone first tries a pid descriptor watched through wait_fd_until. Where that is
 * unavailable it falls back to polling process_gone, which probes with kill and then reads the
 * state letter from /proc.
 */
#include "platform/process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/fd_wait.h"

extern char** environ;

namespace vade::platform {

std::variant<pid_t, std::string> start_program(const std::vector<std::string>& argv,
                                               bool own_session, int handed) {
  if (argv.empty()) return std::string("no program named");
  std::vector<char*> args;
  // posix_spawnp takes non-const char pointers; these point into the caller's strings, which
  // outlive the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Nothing of this process's own (sockets, locks, state files). The dup
  // clears close-on-exec on the handed descriptor, even when it already
  // is descriptor 3.
  if (handed >= 0) posix_spawn_file_actions_adddup2(&actions, handed, kHandedFd);
  // Example: handed 7 is duplicated onto 3 and everything from 4 up is closed, including the
  // original 7; with no handed descriptor everything above standard error is closed.
  posix_spawn_file_actions_addclosefrom_np(&actions, handed >= 0 ? kHandedFd + 1 : STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Signals this process ignores or blocks stay default for the child.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // An empty mask and every signal reset to default, whatever this process has blocked or ignored.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself rather than setting errno, so rc goes to
  // strerror.
  if (rc != 0) return "cannot start " + argv[0] + ": " + std::strerror(rc);
  return pid;
}

int wait_child(pid_t pid) {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Example: a child killed by SIGKILL (9) yields 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

bool process_gone(pid_t pid) {
  // Signal 0 only probes; EPERM means the process exists under another owner, so it falls through
  // to the state check.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The last ')' ends the command name, which may itself hold ')' or spaces; the state letter sits
  // two places after it, as in "12 (a) b) Z". An unreadable file gives empty text and so false.
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

bool wait_process_gone(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A pid descriptor turns readable when the process ends, zombie or not.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    const int rc = wait_fd_until(fd, POLLIN, deadline);
    ::close(fd);
    if (rc == 0) return true;
    // On time-out the state is read once more, so an end that lands right at the deadline still
    // counts; other errors fall through to polling.
    if (rc == ETIMEDOUT) return process_gone(pid);
  } else if (errno == ESRCH) {
    // ESRCH from pidfd_open means the pid no longer exists; other errors, such as a kernel without
    // the call, go on to polling.
    return true;
  }
  // Kernels without pid descriptors: look every 20 ms.
  while (!process_gone(pid)) {
    // Checked before sleeping, so a zero limit returns after a single look.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace vade::platform

/*
 * Starts a browser child that is spoken to over two pipes, and ends a browser left running on a
 * profile. launch_chromium makes close-on-exec pipes and raises the child's ends above 10.
 * posix_spawnp then places those ends on descriptors 3 and 4, points the standard streams at
 * /dev/null and closes every higher descriptor, while the program keeps the two other ends.
 * end_stray_browser reads the profile's SingletonLock link and checks its host, its pid and that
 * process's command line before asking it to stop, then forcing it.
 */
#include "platform/chromium_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/process.h"

extern char** environ;

namespace vade::platform {

namespace fs = std::filesystem;

namespace {

constexpr int kBrowserInput = 3;
constexpr int kBrowserOutput = 4;

// A copy at 10 or above, so that placing the child's ends on 3 and 4 can
// never overwrite one with the other.
int high_copy(int fd) {
  // F_DUPFD_CLOEXEC takes the lowest free descriptor at or above 10, and the copy stays
  // close-on-exec.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return copy;
}

// The process's command line names this profile: the lock may be stale
// and its pid long since reused.
bool runs_on_profile(pid_t pid, const fs::path& profile) {
  // Arguments in /proc cmdline are separated by NUL bytes. When the process is gone the stream
  // does not open, the string is empty and the result is false.
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  const std::string cmdline((std::istreambuf_iterator<char>(in)),
                            std::istreambuf_iterator<char>());
  const std::string wanted = "--user-data-dir=" + profile.string();
  std::size_t start = 0;
  while (start < cmdline.size()) {
    std::size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    // Each argument must equal the flag exactly, so a profile path that is only a prefix of
    // another does not match.
    if (cmdline.compare(start, end - start, wanted) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::variant<BrowserChild, std::string> launch_chromium(const std::vector<std::string>& arguments) {
  int input[2], output[2];
  // Close-on-exec keeps the program's own ends out of the child; only the copies made at spawn
  // time reach it.
  if (::pipe2(input, O_CLOEXEC) != 0) return std::string("cannot make the browser's pipe");
  if (::pipe2(output, O_CLOEXEC) != 0) {
    ::close(input[0]);
    ::close(input[1]);
    return std::string("cannot make the browser's pipe");
  }
  const int child_in = high_copy(input[0]);
  const int child_out = high_copy(output[1]);

  std::vector<std::string> argv = arguments;
  // The program name becomes argv[0]. args points into argv's strings, so argv must outlive the
  // spawn.
  argv.insert(argv.begin(), "chromium");
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The browser's own chatter would bury the program's messages.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // A dup2 target does not inherit close-on-exec, so descriptors 3 and 4 stay open across exec
  // while the raised copies close.
  posix_spawn_file_actions_adddup2(&actions, child_in, kBrowserInput);
  posix_spawn_file_actions_adddup2(&actions, child_out, kBrowserOutput);
  // Nothing else of the program's (the bridge's sockets, state files).
  posix_spawn_file_actions_addclosefrom_np(&actions, kBrowserOutput + 1);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "chromium", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(child_in);
  ::close(child_out);
  // The child's ends were closed above on both paths. Because of that, once the browser exits,
  // reads on the program's end see end of file.
  if (rc != 0) {
    ::close(input[1]);
    ::close(output[0]);
    return "cannot start chromium: " + std::string(std::strerror(rc));
  }
  return BrowserChild{pid, input[1], output[0]};
}

void end_stray_browser(const fs::path& profile) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(profile / "SingletonLock", ec);
  if (ec) return;
  const std::string text = target.string();
  // The split is at the last dash, so a host name that contains dashes still parses: "box-1-4321"
  // gives host "box-1" and pid 4321.
  const std::size_t dash = text.rfind('-');
  if (dash == std::string::npos) return;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || text.compare(0, dash, host) != 0) return;
  pid_t pid = 0;
  try {
    pid = static_cast<pid_t>(std::stol(text.substr(dash + 1)));
  } catch (const std::exception&) {
    return;
  }
  // Init, this program and a pid now running something other than this profile are never
  // signalled.
  if (pid <= 1 || pid == ::getpid() || !runs_on_profile(pid, profile)) return;
  ::kill(pid, SIGTERM);
  // SIGTERM gets three seconds; after that SIGKILL follows, with two more seconds of waiting.
  if (!wait_process_gone(pid, std::chrono::seconds(3))) {
    ::kill(pid, SIGKILL);
    wait_process_gone(pid, std::chrono::seconds(2));
  }
}

}  // namespace vade::platform

#include "update/install_helper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>

#include "platform/process.h"

namespace vade::update {

namespace fs = std::filesystem;

namespace {

constexpr int kRefusedArguments = 2;
// The installed program, when PATH does not lead to it (pkexec and some
// desktops start programs with a bare PATH).
constexpr const char* kInstalledProgram = "/usr/bin/vorell-vade";

void say(const std::string& line) { std::fprintf(stderr, "VORELL Vade update: %s\n", line.c_str()); }

bool ends_with_deb(const std::string& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  for (char& c : tail)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return tail == ".deb";
}

// A positive decimal number (a process id or a descriptor) within its type.
template <class Int>
bool parse_number(const std::string& text, Int& out) {
  if (text.empty() || text.size() > 10) return false;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value <= 0 || value > std::numeric_limits<Int>::max()) return false;
  out = static_cast<Int>(value);
  return true;
}

// Tells the program the answer on its descriptor and closes it; false when
// nobody reads it any more.
bool tell(int fd, std::string_view answer) {
  bool told = true;
  while (!answer.empty()) {
    const ssize_t put = ::write(fd, answer.data(), answer.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      told = false;
      break;
    }
    answer.remove_prefix(static_cast<std::size_t>(put));
  }
  ::close(fd);
  return told;
}

}  // namespace

bool is_install_helper(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] == kInstallUpdateOption) return true;
  return false;
}

std::variant<InstallRequest, InstallRefusal> parse_install_arguments(
    const std::vector<std::string>& args) {
  struct Option {
    std::string_view name;
    std::optional<std::string> value;
  };
  Option options[] = {{kInstallUpdateOption, {}}, {kWaitPidOption, {}}, {kReadyFdOption, {}}};
  Option& package = options[0];
  Option& pid = options[1];
  Option& ready = options[2];
  InstallRefusal refusal;
  const auto refuse = [&](std::string reason) {
    refusal.reason = std::move(reason);
    return refusal;
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    Option* option = nullptr;
    for (Option& o : options)
      if (arg == o.name) option = &o;
    if (option == nullptr)
      return refuse("unknown option \"" + arg + "\" (the installer takes " +
                    std::string(kInstallUpdateOption) + " PACKAGE, " + std::string(kWaitPidOption) +
                    " PID and " + std::string(kReadyFdOption) + " DESCRIPTOR)");
    if (option->value) return refuse(arg + " is given twice");
    if (i + 1 >= args.size()) return refuse(arg + " needs a value");
    option->value = args[++i];
  }

  InstallRequest request;
  // Known first, so every later refusal reaches the program.
  if (ready.value) {
    if (!parse_number(*ready.value, request.ready_fd) || request.ready_fd <= STDERR_FILENO ||
        ::fcntl(request.ready_fd, F_GETFD) < 0)
      return refuse(std::string(kReadyFdOption) + " needs an open descriptor above 2, not \"" +
                    *ready.value + "\"");
    refusal.ready_fd = request.ready_fd;
  }
  if (!package.value) return refuse(std::string(kInstallUpdateOption) + " needs the package to install");
  if (!pid.value) return refuse(std::string(kWaitPidOption) + " needs the process to wait for");
  if (!parse_number(*pid.value, request.wait_pid))
    return refuse(std::string(kWaitPidOption) + " needs a process id, not \"" + *pid.value + "\"");
  const std::string& path = *package.value;
  if (path.empty() || path.front() != '/' || !ends_with_deb(path))
    return refuse("the package must be an absolute path ending in .deb, not \"" + path + "\"");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return refuse("the package " + path + " is not a file");
  request.package = path;
  return request;
}

std::vector<std::string> install_command(const fs::path& package, bool as_root,
                                         std::string_view test_installer) {
  std::vector<std::string> command = {"apt-get", "install", "-y", package.string()};
  if (!as_root)
    command.insert(command.begin(), test_installer.empty() ? std::string("pkexec")
                                                           : std::string(test_installer));
  return command;
}

int run_install_helper(int argc, char** argv) {
  // A program that stopped listening must not end the helper unheard.
  ::signal(SIGPIPE, SIG_IGN);
  const auto parsed = parse_install_arguments(std::vector<std::string>(argv + 1, argv + argc));
  if (const auto* refusal = std::get_if<InstallRefusal>(&parsed)) {
    say(refusal->reason);
    if (refusal->ready_fd >= 0) tell(refusal->ready_fd, refusal->reason);
    return kRefusedArguments;
  }
  const InstallRequest& request = std::get<InstallRequest>(parsed);
  // Nobody reading the answer means the program gave up on this helper
  // (or is gone): it never heard the package was taken on, so none is.
  if (request.ready_fd >= 0 && !tell(request.ready_fd, kAcceptedLine)) {
    say("the program did not take the answer; nothing was installed");
    return kRefusedArguments;
  }

  // The package replaces the running program's files; starting again while
  // it still holds the data folder would fail.
  if (!platform::wait_process_gone(request.wait_pid, kWaitForProgram))
    say("process " + std::to_string(request.wait_pid) + " is still running after " +
        std::to_string(kWaitForProgram.count()) + " seconds; installing anyway");

  // The prompt replacement is a test's; it never stands in for root's own install.
  const bool as_root = ::geteuid() == 0;
  const char* test_installer = std::getenv("VORELL_TEST_INSTALLER");
  const auto command = install_command(request.package, as_root,
                                       test_installer != nullptr ? test_installer : "");
  int code = 1;
  const auto installer = platform::start_program(command, false);
  if (const auto* error = std::get_if<std::string>(&installer)) {
    say(*error);
  } else {
    code = platform::wait_child(std::get<pid_t>(installer));
    if (code != 0) say(command.front() + " ended with code " + std::to_string(code));
  }

  // Again even when the install failed: the program the DJ had is still there.
  auto started = platform::start_program({"vorell-vade"}, true);
  if (std::holds_alternative<std::string>(started))
    started = platform::start_program({kInstalledProgram}, true);
  if (const auto* error = std::get_if<std::string>(&started))
    say("VORELL Vade cannot start again: " + *error);
  return code;
}

}  // namespace vade::update

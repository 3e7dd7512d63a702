#include "update/install_helper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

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

bool parse_pid(const std::string& text, pid_t& pid) {
  if (text.empty() || text.size() > 10) return false;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value <= 0 || value > std::numeric_limits<pid_t>::max()) return false;
  pid = static_cast<pid_t>(value);
  return true;
}

}  // namespace

bool is_install_helper(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] == kInstallUpdateOption) return true;
  return false;
}

std::variant<InstallRequest, std::string> parse_install_arguments(
    const std::vector<std::string>& args) {
  std::string package, pid_text;
  bool have_package = false, have_pid = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool is_package = arg == kInstallUpdateOption;
    if (!is_package && arg != kWaitPidOption)
      return "unknown option \"" + arg + "\" (the installer takes " +
             std::string(kInstallUpdateOption) + " PACKAGE and " + std::string(kWaitPidOption) +
             " PID)";
    bool& have = is_package ? have_package : have_pid;
    if (have) return arg + " is given twice";
    if (i + 1 >= args.size()) return arg + " needs a value";
    (is_package ? package : pid_text) = args[++i];
    have = true;
  }
  if (!have_package) return std::string(kInstallUpdateOption) + " needs the package to install";
  if (!have_pid) return std::string(kWaitPidOption) + " needs the process to wait for";

  InstallRequest request;
  if (!parse_pid(pid_text, request.wait_pid))
    return std::string(kWaitPidOption) + " needs a process id, not \"" + pid_text + "\"";
  if (package.empty() || package.front() != '/' || !ends_with_deb(package))
    return "the package must be an absolute path ending in .deb, not \"" + package + "\"";
  struct stat st {};
  if (::stat(package.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return "the package " + package + " is not a file";
  request.package = package;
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
  const auto parsed = parse_install_arguments(std::vector<std::string>(argv + 1, argv + argc));
  if (const auto* error = std::get_if<std::string>(&parsed)) {
    say(*error);
    return kRefusedArguments;
  }
  const InstallRequest& request = std::get<InstallRequest>(parsed);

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

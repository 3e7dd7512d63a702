// The installer helper: a mode of the program that the update install
// starts detached, with the argument list
//   vorell-vade --install-update <absolute path of the .deb> --wait-pid <pid>
//               [--ready-fd <descriptor>]
// It checks its arguments first. With --ready-fd it then tells the program
// through that descriptor (a pipe's writing end) either kAcceptedLine or
// the reason it refuses, and closes it, so the program ends only once the
// helper has taken the package on. Then it waits (at most a minute) for
// the program <pid> to end, installs the package with apt-get (directly as
// root, else through pkexec; a test names another program in place of
// pkexec with VORELL_TEST_INSTALLER), starts VORELL Vade again and ends
// with the installer's exit code. It runs before
// anything else of the program: no window, no bridge, no data folder; its
// messages go to standard error, since nobody watches a page then.
//
// No lock: it runs on the main thread alone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vade::update {

inline constexpr std::string_view kInstallUpdateOption = "--install-update";
inline constexpr std::string_view kWaitPidOption = "--wait-pid";
inline constexpr std::string_view kReadyFdOption = "--ready-fd";
// What the helper writes to the ready descriptor once it has accepted its
// arguments; anything else there is the reason it refused them.
inline constexpr std::string_view kAcceptedLine = "accepted\n";

// How long the helper waits for the program before it installs anyway.
inline constexpr std::chrono::seconds kWaitForProgram{60};

struct InstallRequest {
  std::filesystem::path package;  // absolute, an existing regular file ending ".deb"
  pid_t wait_pid = 0;
  int ready_fd = -1;  // an open descriptor above the standard three; -1: none named
};

struct InstallRefusal {
  std::string reason;
  // Where to tell it: the arguments' ready descriptor when they named a
  // usable one, else -1.
  int ready_fd = -1;
};

// The program was started as the installer helper (its arguments name
// --install-update anywhere).
bool is_install_helper(int argc, char** argv);

// The request, or the sentence saying what is wrong with the arguments
// (those after the program's name).
std::variant<InstallRequest, InstallRefusal> parse_install_arguments(
    const std::vector<std::string>& args);

// The installer's argument list: apt-get itself for root, else through
// pkexec or `test_installer` when one is named (non-empty).
std::vector<std::string> install_command(const std::filesystem::path& package, bool as_root,
                                         std::string_view test_installer);

// Runs the whole helper; its answer is the process's exit code (2 for
// arguments it refuses, nothing installed then).
int run_install_helper(int argc, char** argv);

}  // namespace vade::update

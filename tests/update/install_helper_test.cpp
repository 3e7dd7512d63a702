// What the installer helper accepts before it installs anything as root,
// and the installer command it runs for root and for a user.
#include "update/install_helper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/files.h"

namespace vade::update {
namespace {

using testing::TempDir;

// Each case goes through parse_install_arguments and ends either as a request naming the package,
// a positive pid and the expected ready descriptor, or as a refusal whose reason holds the
// expected phrase and carries the descriptor it was told.
TEST(InstallHelper, RefusesAnythingButAnExistingDebAndAProcessId) {
  TempDir dir;
  const std::string deb = (dir / "VORELL-Vade-Setup-v1.2.deb").string();
  testing::write_bytes(deb, "package");
  // Update.DEB is among the accepted cases, so the suffix check lets a capitalised extension
  // through.
  const std::string upper = (dir / "Update.DEB").string();
  testing::write_bytes(upper, "package");
  // A folder and a FIFO both named .deb must be refused as "is not a file", so the name alone
  // never passes a package.
  std::filesystem::create_directory(dir / "folder.deb");
  ::mkfifo((dir / "pipe.deb").c_str(), 0600);

  // A pipe's writing end the program would hand over, and a number that
  // names no open descriptor.
  int ends[2];
  // The writing end is what goes to --ready-fd as a number; nothing reads the other end here, and
  // both are closed after the loop.
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const std::string ready = std::to_string(ends[1]);
  // dup hands out a fresh number, and closing it at once leaves a number the parser must find not
  // open and refuse.
  const std::string closed = std::to_string(::dup(ends[1]));
  ::close(std::stoi(closed));

  struct Case {
    std::vector<std::string> args;
    const char* refusal;  // nullptr: accepted
    // Left at -1 when the parser should report no descriptor, which is also what refusals carry
    // when --ready-fd is missing, names a closed or low descriptor, or is given twice.
    int told = -1;        // the descriptor the answer goes to
  } cases[] = {
      {{"--install-update", deb, "--wait-pid", "4242"}, nullptr},
      {{"--wait-pid", "4242", "--install-update", deb}, nullptr},
      {{"--install-update", upper, "--wait-pid", "1"}, nullptr},
      {{"--install-update", "VORELL-Vade-Setup-v1.2.deb", "--wait-pid", "4242"}, "absolute path"},
      {{"--install-update", (dir / "missing.deb").string(), "--wait-pid", "4242"}, "is not a file"},
      {{"--install-update", (dir / "folder.deb").string(), "--wait-pid", "4242"}, "is not a file"},
      {{"--install-update", (dir / "pipe.deb").string(), "--wait-pid", "4242"}, "is not a file"},
      {{"--install-update", (dir / "x.exe").string(), "--wait-pid", "4242"}, "ending in .deb"},
      {{"--install-update", deb, "--wait-pid", "0"}, "process id"},
      {{"--install-update", deb, "--wait-pid", "-5"}, "process id"},
      {{"--install-update", deb, "--wait-pid", "12x"}, "process id"},
      {{"--install-update", deb, "--wait-pid", "99999999999"}, "process id"},
      {{"--install-update", deb}, "--wait-pid needs the process"},
      {{"--wait-pid", "4242"}, "--install-update needs the package"},
      {{"--install-update", deb, "--wait-pid"}, "--wait-pid needs a value"},
      {{"--install-update", deb, "--install-update", deb, "--wait-pid", "1"}, "given twice"},
      {{"--install-update", deb, "--wait-pid", "1", "--no-window"}, "unknown option \"--no-window\""},
      {{"--install-update", deb, "--wait-pid", "4242", "--ready-fd", ready}, nullptr, ends[1]},
      {{"--ready-fd", ready, "--wait-pid", "4242", "--install-update", deb}, nullptr, ends[1]},
      // Once the descriptor is known, every refusal goes to it.
      {{"--install-update", (dir / "missing.deb").string(), "--wait-pid", "4242", "--ready-fd", ready},
       "is not a file", ends[1]},
      {{"--install-update", deb, "--wait-pid", "0", "--ready-fd", ready}, "process id", ends[1]},
      {{"--ready-fd", ready, "--wait-pid", "4242"}, "--install-update needs the package", ends[1]},
      {{"--install-update", deb, "--wait-pid", "4242", "--ready-fd", closed}, "open descriptor above 2"},
      {{"--install-update", deb, "--wait-pid", "4242", "--ready-fd", "1"}, "open descriptor above 2"},
      {{"--install-update", deb, "--wait-pid", "4242", "--ready-fd", "x"}, "open descriptor above 2"},
      {{"--install-update", deb, "--wait-pid", "4242", "--ready-fd"}, "--ready-fd needs a value"},
      {{"--install-update", deb, "--wait-pid", "4242", "--ready-fd", ready, "--ready-fd", ready}, "given twice"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_install_arguments(c.args);
    std::string shown;
    // Arguments joined with a trailing space, e.g. "--wait-pid 4242 ", so a failing case can be
    // told apart in the output.
    for (const auto& a : c.args) shown += a + " ";
    if (c.refusal == nullptr) {
      ASSERT_TRUE(std::holds_alternative<InstallRequest>(parsed))
          << shown << ": " << std::get<InstallRefusal>(parsed).reason;
      const auto& request = std::get<InstallRequest>(parsed);
      // The package is looked up after --install-update wherever it stands, since some cases put
      // --wait-pid or --ready-fd first.
      const auto named = std::find(c.args.begin(), c.args.end(), "--install-update");
      EXPECT_EQ(request.package.string(), *(named + 1));
      // Only positive ids get here: "1" is accepted while "0", "-5", "12x" and an overflowing
      // "99999999999" are refused.
      EXPECT_GT(request.wait_pid, 0);
      EXPECT_EQ(request.ready_fd, c.told) << shown;
    } else {
      ASSERT_TRUE(std::holds_alternative<InstallRefusal>(parsed)) << shown;
      const auto& refusal = std::get<InstallRefusal>(parsed);
      // Matched by substring, so a reason may wrap the phrase in more text, e.g. the package path
      // before "is not a file".
      EXPECT_NE(refusal.reason.find(c.refusal), std::string::npos) << shown << ": " << refusal.reason;
      // Once --ready-fd is read, later refusals carry it, so a missing package with a valid
      // descriptor still reports ends[1].
      EXPECT_EQ(refusal.ready_fd, c.told) << shown;
    }
  }
  ::close(ends[0]);
  ::close(ends[1]);
}

TEST(InstallHelper, RootInstallsDirectlyAndAUserThroughThePrompt) {
  using V = std::vector<std::string>;
  // As root the install is apt-get itself, with the package as the last argument.
  EXPECT_EQ(install_command("/c/u.deb", true, ""), (V{"apt-get", "install", "-y", "/c/u.deb"}));
  // A test's stand-in never replaces root's own install.
  EXPECT_EQ(install_command("/c/u.deb", true, "/t/rec"), (V{"apt-get", "install", "-y", "/c/u.deb"}));
  // For a user the same install is prefixed by pkexec, or by the third argument when it is not
  // empty, as "/t/rec" shows below.
  EXPECT_EQ(install_command("/c/u.deb", false, ""),
            (V{"pkexec", "apt-get", "install", "-y", "/c/u.deb"}));
  EXPECT_EQ(install_command("/c/u.deb", false, "/t/rec"),
            (V{"/t/rec", "apt-get", "install", "-y", "/c/u.deb"}));
}

}  // namespace
}  // namespace vade::update

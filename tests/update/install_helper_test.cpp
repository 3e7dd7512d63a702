// What the installer helper accepts before it installs anything as root,
// and the installer command it runs for root and for a user.
#include "update/install_helper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/files.h"

namespace vade::update {
namespace {

using testing::TempDir;

TEST(InstallHelper, RefusesAnythingButAnExistingDebAndAProcessId) {
  TempDir dir;
  const std::string deb = (dir / "VORELL-Vade-Setup-v1.2.deb").string();
  testing::write_bytes(deb, "package");
  const std::string upper = (dir / "Update.DEB").string();
  testing::write_bytes(upper, "package");
  std::filesystem::create_directory(dir / "folder.deb");
  ::mkfifo((dir / "pipe.deb").c_str(), 0600);

  struct Case {
    std::vector<std::string> args;
    const char* refusal;  // nullptr: accepted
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
  };
  for (const auto& c : cases) {
    const auto parsed = parse_install_arguments(c.args);
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    if (c.refusal == nullptr) {
      ASSERT_TRUE(std::holds_alternative<InstallRequest>(parsed))
          << shown << ": " << std::get<std::string>(parsed);
      const auto& request = std::get<InstallRequest>(parsed);
      EXPECT_EQ(request.package.string(), c.args[c.args[0] == "--install-update" ? 1 : 3]);
      EXPECT_GT(request.wait_pid, 0);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << shown;
      EXPECT_NE(std::get<std::string>(parsed).find(c.refusal), std::string::npos)
          << shown << ": " << std::get<std::string>(parsed);
    }
  }
}

TEST(InstallHelper, RootInstallsDirectlyAndAUserThroughThePrompt) {
  using V = std::vector<std::string>;
  EXPECT_EQ(install_command("/c/u.deb", true, ""), (V{"apt-get", "install", "-y", "/c/u.deb"}));
  // A test's stand-in never replaces root's own install.
  EXPECT_EQ(install_command("/c/u.deb", true, "/t/rec"), (V{"apt-get", "install", "-y", "/c/u.deb"}));
  EXPECT_EQ(install_command("/c/u.deb", false, ""),
            (V{"pkexec", "apt-get", "install", "-y", "/c/u.deb"}));
  EXPECT_EQ(install_command("/c/u.deb", false, "/t/rec"),
            (V{"/t/rec", "apt-get", "install", "-y", "/c/u.deb"}));
}

}  // namespace
}  // namespace vade::update

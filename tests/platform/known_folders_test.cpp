/*
 * Checks how data_dir picks the per-user data folder: XDG_DATA_HOME when it is set and not empty,
 * otherwise HOME plus .local/share, with the given name appended. The fixture saves both variables
 * before each case and puts them back afterwards, so the cases can overwrite them freely.
 */
#include "platform/known_folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vade::platform {
namespace {

// Saves and restores the variables the folder lookup reads.
class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    save("XDG_DATA_HOME", xdg_);
    save("HOME", home_);
  }
  void TearDown() override {
    restore("XDG_DATA_HOME", xdg_);
    restore("HOME", home_);
  }

 private:
  // Records the value only if the variable exists; an empty optional then means it was absent.
  static void save(const char* name, std::optional<std::string>& slot) {
    if (const char* v = std::getenv(name)) slot = v;
  }
  static void restore(const char* name, const std::optional<std::string>& slot) {
    // A variable that was absent at the start is unset again rather than left at the value a case
    // gave it.
    if (slot) {
      ::setenv(name, slot->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::optional<std::string> xdg_;
  std::optional<std::string> home_;
};

TEST_F(DataDirTest, UsesXdgDataHome) {
  ::setenv("XDG_DATA_HOME", "/srv/data", 1);
  ::setenv("HOME", "/home/dj", 1);
  EXPECT_EQ(data_dir("vade.test"), std::filesystem::path("/srv/data/vade.test"));
}

TEST_F(DataDirTest, FallsBackToHomeWhenUnsetOrEmpty) {
  ::setenv("HOME", "/home/dj", 1);
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(data_dir("vade.test"), std::filesystem::path("/home/dj/.local/share/vade.test"));
  ::setenv("XDG_DATA_HOME", "", 1);
  // An empty XDG_DATA_HOME gives the same result as an unset one.
  EXPECT_EQ(data_dir("vade.test"), std::filesystem::path("/home/dj/.local/share/vade.test"));
}

}  // namespace
}  // namespace vade::platform

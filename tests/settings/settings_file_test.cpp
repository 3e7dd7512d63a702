// settings.json on disk: what load makes of damaged files, where save puts
// the file and with which modes, failed saves, and saves racing a reader.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/known_folders.h"
#include "platform/state_file.h"
#include "settings/settings.h"
#include "settings_test_util.h"
#include "shell/app_info.h"

namespace vade::settings {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::rich_settings;
using testing::TempDir;
using testing::write_bytes;

// Returns the permission bits of p; the 07777 mask drops the file-type bits, so a regular file
// with st_mode 0100600 gives 0600. A failed stat is recorded as a non-fatal failure, and the
// zeroed st then yields 0, which no expected mode equals.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Temporary files a save left in the folder.
std::vector<std::string> leftovers(const fs::path& dir) {
  // Lists only direct entries; fs::directory_iterator throws if dir does not exist, so this is
  // called only on folders that exist.
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("settings.json.tmp")) out.push_back(name);
  }
  return out;
}

// Each case writes raw bytes and loads them through both entry points. Anything that cannot be
// read gives the whole default, never a partial record. The unreadable flag separates texts that
// hold nothing (empty, whitespace, an empty object) from damaged ones.
TEST(SettingsFile, DamagedFilesGiveTheWholeDefault) {
  struct Case {
    const char* name;
    std::string bytes;
    bool unreadable;
  };
  // Base record for the damaged variants: a brace appended, a comment appended, or its last
  // closing brace cut off.
  const std::string host_a = R"({"server":{"host":"a"}})";
  const Case cases[] = {
      {"empty", "", false},
      {"whitespace only", " \n\t\r ", false},
      {"empty object and whitespace", "{}  \n\r\n\t", false},
      {"byte-order mark", "\xEF\xBB\xBF{}", true},
      {"byte-order mark before a record", "\xEF\xBB\xBF" + host_a, true},
      {"Latin-1 byte", "{\"server\":{\"station_name\":\"Caf\xE9\"}}", true},
      {"second closing brace", host_a + "}", true},
      {"comment after", host_a + " // mine", true},
      {"cut short", host_a.substr(0, host_a.size() - 1), true},
      {"null", "null", true},
      {"number", "42", true},
      {"non-finite written as null", R"({"audio":{"gain_db":null}})", true},
      {"number beyond the double range", R"({"archive":{"max_total_gb":1e400}})", true},
      {"nested too deep", std::string(200, '[') + std::string(200, ']'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_bytes(dir.path() / "settings.json", c.bytes);
    const LoadedSettings loaded = load_settings_checked(dir.path());
    EXPECT_EQ(loaded.settings, Settings{});
    EXPECT_EQ(loaded.unreadable, c.unreadable);
    EXPECT_EQ(load_settings(dir.path()), Settings{});
    // Loading never repairs or moves the file.
    EXPECT_EQ(read_bytes(dir.path() / "settings.json"), c.bytes);
  }
}

// A missing file counts as a first run and gives the default without the flag. A folder standing
// where the file should be is flagged, since something is there that could not be read.
TEST(SettingsFile, MissingOrFolderInsteadOfFile) {
  TempDir dir;
  LoadedSettings loaded = load_settings_checked(dir.path());
  EXPECT_EQ(loaded.settings, Settings{});
  EXPECT_FALSE(loaded.unreadable);

  fs::create_directory(dir.path() / "settings.json");
  loaded = load_settings_checked(dir.path());
  EXPECT_EQ(loaded.settings, Settings{});
  EXPECT_TRUE(loaded.unreadable);
}

// The save of a non-finite float succeeds, but the writer puts null in its place and the reader
// refuses null for a float. The saved record therefore reads back as the whole default and is
// flagged unreadable.
TEST(SettingsFile, InfiniteValueMakesTheNextLoadDefault) {
  TempDir dir;
  Settings s = rich_settings();
  s.video.adjust.zoom = std::numeric_limits<float>::infinity();
  ASSERT_FALSE(save_settings_file(dir.path(), s));
  EXPECT_NE(read_bytes(dir.path() / "settings.json").find("\"zoom\": null,"), std::string::npos);
  const LoadedSettings loaded = load_settings_checked(dir.path());
  EXPECT_EQ(loaded.settings, Settings{});
  EXPECT_TRUE(loaded.unreadable);
}

TEST(SettingsFile, NoDataFolderYet) {
  TempDir tmp;
  const fs::path xdg = tmp.path() / "share" / "deeper";
  const char* old = std::getenv("XDG_DATA_HOME");
  const std::optional<std::string> saved_env = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  const fs::path data = platform::data_dir(shell::kIdentifier);
  // The environment is restored before any ASSERT. A failing ASSERT returns from the test and
  // would otherwise leave XDG_DATA_HOME pointing at a deleted folder for later tests.
  if (saved_env) {
    ::setenv("XDG_DATA_HOME", saved_env->c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  // data_dir joins XDG_DATA_HOME with the application's folder name; neither tmp/share nor
  // tmp/share/deeper exists yet.
  ASSERT_EQ(data, xdg / "dar.uduri.vozadazi");

  EXPECT_EQ(load_settings(data), Settings{});
  EXPECT_FALSE(load_settings_checked(data).unreadable);
  EXPECT_FALSE(fs::exists(data)) << "loading must not create the folder";

  const Settings rich = rich_settings();
  // The save must create the missing folders itself, giving the data folder 0700 and the file
  // 0600.
  const auto err = save_settings_file(data, rich);
  ASSERT_FALSE(err) << *err;
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "settings.json"), 0600u);
  EXPECT_EQ(load_settings(data), rich);
  EXPECT_TRUE(leftovers(data).empty());
}

// An existing file readable by group and others (0644) is replaced by one with mode 0600. A second
// save back to the default shows that the replaced file can be replaced again and that no
// temporary is left.
TEST(SettingsFile, SaveReplacesWithPrivateMode) {
  TempDir dir;
  write_bytes(dir.path() / "settings.json", "{}");
  ::chmod((dir.path() / "settings.json").c_str(), 0644);
  Settings s;
  s.calls.key = std::string(48, 'f');
  ASSERT_FALSE(save_settings_file(dir.path(), s));
  EXPECT_EQ(mode_of(dir.path() / "settings.json"), 0600u);
  EXPECT_EQ(load_settings(dir.path()), s);
  ASSERT_FALSE(save_settings_file(dir.path(), Settings{}));
  EXPECT_EQ(load_settings(dir.path()), Settings{});
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

// The error text is exactly platform::os_error_text of the errno, and its suffix " (os error N)"
// carries the number.
TEST(SettingsFile, FailedSaveReportsTheSystemError) {
  struct Case {
    const char* name;
    int err;
    const char* suffix;
  };
  // Both fail for root too.
  const Case cases[] = {
      {"folder at the target", EISDIR, " (os error 21)"},
      {"data folder below a file", ENOTDIR, " (os error 20)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path data = dir.path();
    // EISDIR: a folder occupies settings.json, so the save cannot put its file there. ENOTDIR: the
    // data folder would lie under a regular file, so it cannot be created.
    if (c.err == EISDIR) {
      fs::create_directory(data / "settings.json");
    } else {
      write_bytes(data / "file", "x");
      data = data / "file" / "data";
    }
    const auto err = save_settings_file(data, rich_settings());
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(err->ends_with(c.suffix)) << *err;
    EXPECT_EQ(*err, platform::os_error_text(c.err));
    // Only the EISDIR case has a data folder to list. The folder at the target is untouched and no
    // temporary is left beside it.
    if (c.err == EISDIR) {
      EXPECT_TRUE(fs::is_directory(data / "settings.json"));
      EXPECT_TRUE(leftovers(data).empty());
    }
  }
}

// Keeps writes beyond a few bytes failing with EFBIG while it lives; the
// file size limit binds root as well.
class FileSizeLimit {
 public:
  // Saves the current limit and SIGXFSZ handler first. Ignoring SIGXFSZ makes a write past the
  // limit fail with EFBIG instead of taking the signal's default action, which ends the process.
  // Only the soft limit is lowered, so the destructor can raise it back.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  // Restores the limit and the signal handler saved by the constructor.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

// The default record's file text runs far past 64 bytes, so under the limit the save reports EFBIG
// (os error 27). settings.json keeps its earlier bytes and no temporary remains.
TEST(SettingsFile, FailedSaveKeepsTheOldFile) {
  TempDir dir;
  const Settings rich = rich_settings();
  ASSERT_FALSE(save_settings_file(dir.path(), rich));
  const std::string before = read_bytes(dir.path() / "settings.json");

  std::optional<std::string> err;
  {
    // The limit lives only inside this block, so it is lifted before the file is read back and
    // before the next save.
    FileSizeLimit limit(64);
    err = save_settings_file(dir.path(), Settings{});
  }
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->ends_with(" (os error 27)")) << *err;
  EXPECT_EQ(read_bytes(dir.path() / "settings.json"), before);
  EXPECT_EQ(load_settings(dir.path()), rich);
  EXPECT_TRUE(leftovers(dir.path()).empty());

  // The next save goes through as usual.
  ASSERT_FALSE(save_settings_file(dir.path(), Settings{}));
  EXPECT_EQ(load_settings(dir.path()), Settings{});
}

// Saves from several threads while another thread loads: every load sees
// one complete saved record, never a torn file read as the default.
TEST(SettingsFile, ConcurrentSavesNeverShowATornFile) {
  // kMaxLoads and the 20-second deadline bound the run; the writers also stop at the deadline.
  constexpr int kWriters = 4;
  constexpr int kSavesEach = 25;
  constexpr int kMaxLoads = 5000;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);

  TempDir dir;
  std::vector<Settings> records;
  for (int i = 0; i < kWriters; ++i) {
    // Alternating the rich and default bases makes the records differ in many fields, not only in
    // name and logo.
    Settings s = i % 2 ? rich_settings() : Settings{};
    s.server.station_name = "Writer " + std::to_string(i);
    // Large enough that a torn read would be likely.
    s.video.logo_image = "data:image/png;base64," + std::string(64 * 1024, 'A' + i);
    records.push_back(s);
  }
  // The first save comes before any thread starts, so the reader never finds a missing file. A
  // missing file would load as the default and match no record.
  ASSERT_FALSE(save_settings_file(dir.path(), records[0]));

  // Counts down as each writer finishes, so the reader stops once no saves remain.
  std::atomic<int> writers_left{kWriters};
  std::atomic<int> save_failures{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      for (int n = 0; n < kSavesEach && std::chrono::steady_clock::now() < deadline; ++n) {
        if (save_settings_file(dir.path(), records[i])) ++save_failures;
      }
      --writers_left;
    });
  }

  int loads = 0;
  int unmatched = 0;
  while (writers_left > 0 && loads < kMaxLoads && std::chrono::steady_clock::now() < deadline) {
    const LoadedSettings loaded = load_settings_checked(dir.path());
    ++loads;
    bool match = false;
    for (const Settings& r : records) match = match || loaded.settings == r;
    // A load is unmatched if it equals none of the records, which covers a torn file read as the
    // default, or if it was flagged unreadable.
    if (!match || loaded.unreadable) ++unmatched;
  }
  // The writers capture locals by reference, so they are joined before those locals are checked or
  // destroyed.
  for (std::thread& t : writers) t.join();

  EXPECT_EQ(save_failures, 0);
  EXPECT_EQ(unmatched, 0) << "of " << loads << " loads";
  EXPECT_GT(loads, 0);
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

}  // namespace
}  // namespace vade::settings

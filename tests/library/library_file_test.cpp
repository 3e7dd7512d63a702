// library.json on disk: saves, the refusal over an unreadable file, changes
// from many threads at once, and FIXED_INFO as loads and saves replace it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "library/fixed_info.h"
#include "library/song.h"
#include "library_test_util.h"

namespace vade::library {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Quotes, backslashes, control characters, NUL, emoji, the extremes of
// every number.
Library rich_library() {
  Library lib;
  lib.folders = {"/music", "/m\\with\\backslashes", "/\xF0\x9F\x8E\xB5"};
  lib.files = {"/single \"quoted\".mp3"};
  lib.songs = {
      Song{"/music/a.mp3", "T\tab\n", "Art", "Alb", 215.0, 1700000000, "1999", true, false},
      Song{"/music/b.flac", std::string("nul\0in", 6), "", "", std::nullopt, 0, "", false, true},
      Song{"/music/c.ogg", "c", "d", "e", 1.0 / 3.0, UINT64_MAX, "", false, false},
      Song{"http://radio.example/s#vorell=30;R", "R", "", "\xF0\x9F\x93\xA1 Relay", 1800.0, 0,
           "", false, false},
      Song{"/music/d.wav", "d", "", "", 1e-7, 1, "", false, false},
  };
  lib.fixed["/music/a.mp3"] = Fix{"T", "Art", "Alb", "1999", "https://c/x.jpg", false, "zmi"};
  lib.fixed["/music/gone.mp3"] = Fix{"G", "", "", "", "", true, "itunes"};
  return lib;
}

std::vector<std::string> temp_leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("library.json.tmp")) out.push_back(name);
  }
  return out;
}

TEST(LibraryFile, SaveLoadSaveIsByteIdentical) {
  TempDir dir;
  const Library lib = rich_library();
  ASSERT_EQ(save_library(dir.path(), lib), std::nullopt);
  const std::string first = read_bytes(dir.path() / "library.json");

  LoadedLibrary loaded = load_library_checked(dir.path());
  EXPECT_FALSE(loaded.unreadable);
  EXPECT_EQ(loaded.library, lib);
  ASSERT_EQ(save_library(dir.path(), loaded.library), std::nullopt);
  EXPECT_EQ(read_bytes(dir.path() / "library.json"), first);
  EXPECT_TRUE(temp_leftovers(dir.path()).empty());
}

TEST(LibraryFile, SaveCreatesTheDataFolder) {
  TempDir dir;
  const fs::path data = dir.path() / "a" / "b";
  ASSERT_EQ(save_library(data, Library{}), std::nullopt);
  EXPECT_EQ(read_bytes(data / "library.json"),
            R"({"folders":[],"files":[],"songs":[],"fixed":{}})");
}

TEST(LibraryFile, FailedSaveLeavesThePreviousFile) {
  TempDir dir;
  // A file where the data folder should be.
  write_bytes(dir.path() / "data", "x");
  auto err = save_library(dir.path() / "data", Library{});
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->ends_with("(os error 20)")) << *err;

  // A folder that cannot be written to (root may write anyway).
  const fs::path data = dir.path() / "ro";
  ASSERT_EQ(save_library(data, rich_library()), std::nullopt);
  const std::string before = read_bytes(data / "library.json");
  ::chmod(data.c_str(), 0500);
  auto denied = save_library(data, Library{});
  ::chmod(data.c_str(), 0700);
  if (denied) {
    EXPECT_TRUE(denied->ends_with("(os error 13)")) << *denied;
    EXPECT_EQ(read_bytes(data / "library.json"), before);
    EXPECT_TRUE(temp_leftovers(data).empty());
  }
}

TEST(LibraryFile, UpdateSavesWhatTheChangeMade) {
  TempDir dir;
  LibraryUpdate up = update_library(dir.path(), [](Library& lib) {
    lib.folders.push_back("/music");
    return true;
  });
  EXPECT_EQ(up.error, std::nullopt);
  EXPECT_TRUE(up.saved);
  EXPECT_EQ(up.library.folders, std::vector<std::string>{"/music"});
  EXPECT_EQ(load_library(dir.path()), up.library);

  // A change that declines leaves the file untouched.
  write_bytes(dir.path() / "library.json", R"({"folders":["/kept"]})");
  up = update_library(dir.path(), [](Library& lib) {
    lib.folders.clear();
    return false;
  });
  EXPECT_FALSE(up.saved);
  EXPECT_EQ(up.error, std::nullopt);
  EXPECT_EQ(read_bytes(dir.path() / "library.json"), R"({"folders":["/kept"]})");
}

TEST(LibraryFile, NoChangeIsSavedOverAnUnreadableFile) {
  const std::string broken = R"({"songs":[{"path":"/a","title":"hand edited"}]})";
  TempDir dir;
  write_bytes(dir.path() / "library.json", broken);
  bool called = false;
  LibraryUpdate up = update_library(dir.path(), [&](Library&) {
    called = true;
    return true;
  });
  EXPECT_FALSE(called);
  EXPECT_FALSE(up.saved);
  EXPECT_EQ(up.error, "Can't read the library, so nothing was changed.");
  EXPECT_EQ(read_bytes(dir.path() / "library.json"), broken);

  // A folder under the file's name cannot be read either.
  TempDir other;
  fs::create_directory(other.path() / "library.json");
  up = update_library(other.path(), [](Library&) { return true; });
  EXPECT_EQ(up.error, "Can't read the library, so nothing was changed.");

  // Readers still get the empty library.
  EXPECT_EQ(load_library(dir.path()), Library{});
}

TEST(LibraryFile, ConcurrentChangesLoseNothing) {
  TempDir dir;
  constexpr int kWriters = 6;
  constexpr int kChangesEach = 20;
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kChangesEach; ++i) {
        const std::string path = "/w" + std::to_string(t) + "/" + std::to_string(i);
        LibraryUpdate up = update_library(dir.path(), [&](Library& lib) {
          lib.files.push_back(path);
          // The latest change also names the fix, so FIXED_INFO must end
          // up agreeing with the file.
          lib.fixed.clear();
          lib.fixed[path] = Fix{path, "", "", "", "", false, ""};
          return true;
        });
        if (!up.saved) ++failures;
      }
    });
  }
  // Plain readers alongside: their loads must not put back an older map.
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (writing.load()) {
        Library lib = load_library(dir.path());
        if (lib.files.size() > kWriters * kChangesEach) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  writing = false;
  for (auto& th : readers) th.join();

  EXPECT_EQ(failures.load(), 0);
  Library lib = load_library(dir.path());
  ASSERT_EQ(lib.files.size(), static_cast<std::size_t>(kWriters * kChangesEach));
  for (int t = 0; t < kWriters; ++t) {
    for (int i = 0; i < kChangesEach; ++i) {
      const std::string path = "/w" + std::to_string(t) + "/" + std::to_string(i);
      EXPECT_NE(std::find(lib.files.begin(), lib.files.end(), path), lib.files.end()) << path;
    }
  }
  ASSERT_EQ(lib.fixed.size(), 1u);
  const std::string& last = lib.fixed.begin()->first;
  auto names = find_fixed_info(last);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(names->title, last);
}

// The answer of the library's read command as it was always made: the
// library loaded and written afresh.
std::string built_answer(const fs::path& dir) {
  std::string out;
  write_library_json(load_library(dir), out);
  return out;
}

TEST(LibraryAnswer, IsWhatTheLoadedLibraryWritesBeforeAndAfterTheProgramWritesIt) {
  Library unicode;
  unicode.folders = {"/m\xC3\xBAsica", "/\xE6\x97\xA5\xE6\x9C\xAC"};
  unicode.songs = {Song{"/m\xC3\xBAsica/\xF0\x9F\x8E\xB5.mp3", "Caf\xC3\xA9 \xE2\x80\xA8", "\xC3\x98", "",
                        180.0, 5, "", false, false}};
  Library controls;
  controls.files = {std::string("/a\x01\x1f\x7f\0.mp3", 9)};
  controls.songs = {Song{controls.files[0], "\b\f\r\n\t", "\"q\"", "\\\\", 0.1, 0, "\x1b", true, true}};
  Library fixed_only;
  fixed_only.fixed["/gone \"x\".mp3"] = Fix{"T", "A", "\xC3\xA9", "1999", "https://c/\\", true, "zmi"};
  struct Case {
    const char* name;
    Library library;
  };
  const std::vector<Case> cases = {{"empty", Library{}},
                                   {"unicode", unicode},
                                   {"control characters", controls},
                                   {"escapes and numbers", rich_library()},
                                   {"fixed info only", fixed_only}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir.path() / "library.json";
    std::string compact;
    write_library_json(c.library, compact);

    // Written by someone else: in the program's own form, then spaced out
    // with a key of its own; each read twice.
    const std::string others[] = {
        compact, "{ \"extra\": 1,\n" + json::to_text(c.library, json::Layout::pretty).substr(1)};
    for (const std::string& text : others) {
      write_bytes(file, text);
      const std::string expected = built_answer(dir.path());
      EXPECT_EQ(library_json_text(dir.path()), expected);
      EXPECT_EQ(library_json_text(dir.path()), expected);
      EXPECT_EQ(json::from_file_text<Library>(expected), c.library);
    }

    ASSERT_EQ(save_library(dir.path(), c.library), std::nullopt);
    install_fixed_info(c.library);
    EXPECT_EQ(library_json_text(dir.path()), compact);
    EXPECT_EQ(library_json_text(dir.path()), built_answer(dir.path()));
    EXPECT_EQ(library_json_text(dir.path()), compact);
  }
}

TEST(LibraryAnswer, AFileChangedSinceTheProgramWroteItIsAnsweredFromItsContent) {
  TempDir dir;
  const fs::path file = dir.path() / "library.json";
  Library lib;
  lib.songs = {Song{"/a.mp3", "Alpha", "", "", 1.0, 1, "", true, false}};
  lib.fixed["/a.mp3"] = Fix{"Alpha", "", "", "", "", false, ""};
  ASSERT_EQ(update_library(dir.path(), [&](Library& l) { l = lib; return true; }).error, std::nullopt);
  const std::string saved = read_bytes(file);
  ASSERT_EQ(library_json_text(dir.path()), saved);

  // Edited in place to the same size: a fingerprint of size and times alone
  // could miss it. Its fixes are installed, as any load does.
  std::string edited = saved;
  for (std::size_t at = edited.find("Alpha"); at != std::string::npos; at = edited.find("Alpha", at)) {
    edited.replace(at, 5, "Omega");
  }
  write_bytes(file, edited);
  EXPECT_EQ(library_json_text(dir.path()), edited);
  EXPECT_EQ(find_fixed_info("/a.mp3"), (FixedNames{"Omega", "", ""}));

  // Put back to what the program wrote: the old fixes come back with it.
  write_bytes(file, saved);
  EXPECT_EQ(library_json_text(dir.path()), saved);
  EXPECT_EQ(find_fixed_info("/a.mp3"), (FixedNames{"Alpha", "", ""}));

  // Replaced by another file, broken, then missing.
  const fs::path other = dir.path() / "other.json";
  write_bytes(other, R"({"folders":["/new"],"songs":[]})");
  fs::rename(other, file);
  EXPECT_EQ(library_json_text(dir.path()), R"({"folders":["/new"],"files":[],"songs":[],"fixed":{}})");
  EXPECT_EQ(find_fixed_info("/a.mp3"), std::nullopt);
  write_bytes(file, saved.substr(0, saved.size() - 1));
  EXPECT_EQ(library_json_text(dir.path()), R"({"folders":[],"files":[],"songs":[],"fixed":{}})");
  fs::remove(file);
  EXPECT_EQ(library_json_text(dir.path()), R"({"folders":[],"files":[],"songs":[],"fixed":{}})");
}

// A save alone installs nothing, so what it wrote is not answered as it is
// until its library is installed: the read loads it, as before.
TEST(LibraryAnswer, ABareSaveStillLoadsAndInstalls) {
  TempDir dir;
  Library lib;
  lib.fixed["/z.mp3"] = Fix{"Zed", "", "", "", "", false, ""};
  install_fixed_info(Library{});
  ASSERT_EQ(save_library(dir.path(), lib), std::nullopt);
  EXPECT_EQ(find_fixed_info("/z.mp3"), std::nullopt);
  EXPECT_EQ(library_json_text(dir.path()), read_bytes(dir.path() / "library.json"));
  EXPECT_EQ(find_fixed_info("/z.mp3"), (FixedNames{"Zed", "", ""}));
}

TEST(LibraryFixedInfo, LoadsAndSavesReplaceTheMapWhole) {
  TempDir dir;
  Library lib;
  lib.fixed["/a.mp3"] = Fix{"Ta", "Aa", "", "2001", "cover", true, "src"};
  lib.fixed["/b.mp3"] = Fix{"Tb", "Ab", "Lb", "", "", false, ""};
  ASSERT_EQ(save_library(dir.path(), lib), std::nullopt);

  // A save alone does not install.
  EXPECT_EQ(find_fixed_info("/b.mp3"), std::nullopt);
  load_library(dir.path());
  EXPECT_EQ(find_fixed_info("/a.mp3"), (FixedNames{"Ta", "Aa", ""}));
  EXPECT_EQ(find_fixed_info("/b.mp3"), (FixedNames{"Tb", "Ab", "Lb"}));
  EXPECT_EQ(find_fixed_info("/A.mp3"), std::nullopt);

  // An undo through an update: the removed path is gone at once.
  update_library(dir.path(), [](Library& l) {
    l.fixed.erase("/a.mp3");
    return true;
  });
  EXPECT_EQ(find_fixed_info("/a.mp3"), std::nullopt);
  EXPECT_EQ(find_fixed_info("/b.mp3"), (FixedNames{"Tb", "Ab", "Lb"}));

  // A broken file installs the empty map.
  write_bytes(dir.path() / "library.json",
              R"({"songs":[{"path":"/a","title":"","artist":"","album":"","mtime":-1}]})");
  load_library(dir.path());
  EXPECT_EQ(find_fixed_info("/b.mp3"), std::nullopt);
}

TEST(LibraryFixedInfo, ReadersSeeWholeEntriesWhileItIsReplaced) {
  // Each version names one path with three texts of the same number; a
  // reader must never see texts of two versions in one entry.
  auto version = [](int v) {
    Library lib;
    const std::string n = std::to_string(v);
    for (int i = 0; i < 50; ++i) {
      lib.fixed["/s" + std::to_string(i)] = Fix{"t" + n, "a" + n, "b" + n, "", "", false, ""};
    }
    return lib;
  };
  std::vector<Library> versions;
  for (int v = 0; v < 8; ++v) versions.push_back(version(v));
  install_fixed_info(versions[0]);

  std::atomic<bool> running{true};
  std::atomic<long> torn{0};
  std::atomic<long> missing{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      int i = r;
      while (running.load(std::memory_order_relaxed)) {
        auto names = find_fixed_info("/s" + std::to_string(i++ % 50));
        if (!names) {
          ++missing;
          continue;
        }
        const std::string n = names->title.substr(1);
        if (names->artist != "a" + n || names->album != "b" + n) ++torn;
      }
    });
  }
  for (int round = 0; round < 3000; ++round) install_fixed_info(versions[round % 8]);
  running = false;
  for (auto& th : readers) th.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(missing.load(), 0);
}

}  // namespace
}  // namespace vade::library

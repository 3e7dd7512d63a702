// The library commands after their dialogs, called directly on a private
// data folder: adds and removes compared by exact text, the gone-song
// report with drives that are not mounted, the refusal over an unreadable
// library.json, changes saved by others meanwhile, and the song picker's
// cap. Tags do not matter here, so files are read by their names.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "library/library_commands.h"
#include "library/library_scan.h"
#include "library/song.h"
#include "library_test_util.h"

namespace vade::library {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

class LibraryCommands : public ::testing::Test {
 protected:
  // The music folder is made up front, but the data folder is not, so each command has to create
  // it before saving; the unreadable-file test makes it by hand before writing there.
  LibraryCommands() { fs::create_directories(music_); }

  // An empty file under the music folder (folders made as needed).
  std::string file(const std::string& relative) {
    // Files stay empty because the tag reader only looks at names: "other.mp3" becomes the title
    // "other" later in this file.
    const fs::path p = music_ / relative;
    fs::create_directories(p.parent_path());
    write_bytes(p, "");
    return p.string();
  }
  // Returns the folder's text with no trailing slash; tests add "/" themselves to get a second
  // spelling of the same folder.
  std::string folder(const std::string& relative) {
    fs::create_directories(music_ / relative);
    return (music_ / relative).string();
  }
  fs::path library_file() const { return data_ / "library.json"; }

  // Keeps the stored order, so comparing against an expected vector checks order as well as
  // content.
  static std::vector<std::string> paths_of(const Library& library) {
    std::vector<std::string> out;
    for (const Song& s : library.songs) out.push_back(s.path);
    return out;
  }

  // Members are set up in declaration order, and data_, music_ and context_ are built from the
  // ones above them, so root_ has to stay first.
  TempDir root_;
  fs::path data_ = root_ / "data";
  fs::path music_ = root_ / "music";
  LibraryContext context_{data_, names_only_tags};
};

// Worked case: "a.mp3" and "A.mp3" differ in text, so both are kept; the folders "music", "Music"
// and "music/" give three entries; and the songs come to 4.
TEST_F(LibraryCommands, AddsCompareExactTextAndAreSavedAsAnswered) {
  const std::string lower = file("a.mp3");
  const std::string upper = file("A.mp3");
  const std::string low_folder = folder("music");
  const std::string up_folder = folder("Music");
  file("music/x.mp3");
  file("Music/y.mp3");

  // Picked twice in one dialog: one entry.
  LibraryUpdate first = add_library_files(context_, {lower, lower});
  ASSERT_EQ(first.error, std::nullopt);
  EXPECT_EQ(first.library.files, std::vector<std::string>{lower});

  // Already held: no second entry, but rebuilt and saved again.
  fs::remove(library_file());
  LibraryUpdate again = add_library_files(context_, {lower, upper});
  ASSERT_TRUE(again.saved);
  EXPECT_EQ(again.library.files, (std::vector<std::string>{lower, upper}));

  // The third add repeats low_folder's exact text, so it adds no entry, but every call must still
  // succeed.
  for (const std::string& f : {low_folder, up_folder, low_folder}) {
    ASSERT_EQ(add_library_folder(context_, f).error, std::nullopt);
  }
  // The trailing slash makes the text different, so it becomes a third folder entry even though it
  // names the same place as low_folder.
  LibraryUpdate last = add_library_folder(context_, low_folder + "/");
  ASSERT_TRUE(last.saved);
  EXPECT_EQ(last.library.folders,
            (std::vector<std::string>{low_folder, up_folder, low_folder + "/"}));
  // The same file through two spellings of its folder is one song.
  EXPECT_EQ(paths_of(last.library).size(), 4u);

  // The answer is what was saved.
  EXPECT_EQ(load_library(data_), last.library);
}

// The saved start has no songs, so the song counts below come from the rebuild each remove does:
// k.mp3 and t.mp3 make 2.
TEST_F(LibraryCommands, RemoveFolderDropsEveryEqualEntryAndAlwaysSaves) {
  const std::string kept = folder("kept");
  const std::string twice = folder("twice");
  const std::string k = file("kept/k.mp3");
  file("twice/t.mp3");
  Library start;
  start.folders = {twice, kept, twice};
  ASSERT_EQ(save_library(data_, start), std::nullopt);

  // "twice/" equals no stored text, so nothing is dropped, yet the library is still rebuilt and
  // saved.
  LibraryUpdate missing_text = remove_library_folder(context_, twice + "/");
  ASSERT_TRUE(missing_text.saved);
  EXPECT_EQ(missing_text.library.folders, start.folders);
  EXPECT_EQ(missing_text.library.songs.size(), 2u);

  // Both copies of twice are dropped, and its song t.mp3 goes with them.
  LibraryUpdate removed = remove_library_folder(context_, twice);
  ASSERT_TRUE(removed.saved);
  EXPECT_EQ(removed.library.folders, std::vector<std::string>{kept});
  EXPECT_EQ(paths_of(removed.library), std::vector<std::string>{k});
}

TEST_F(LibraryCommands, FindMissingListsGonePathsInTheirOrder) {
  const std::string here = file("here.mp3");
  const std::string sub = folder("sub");
  const std::string gone = (music_ / "gone.mp3").string();
  // A link to an existing file is not listed, while a link that points nowhere is listed as
  // missing.
  fs::create_symlink(here, music_ / "link.mp3");
  fs::create_symlink(music_ / "nowhere.mp3", music_ / "dangling.mp3");
  const std::string link = (music_ / "link.mp3").string();
  const std::string dangling = (music_ / "dangling.mp3").string();
  // The scheme is in capitals and still counts as a link, so it is never listed.
  const std::string relay = "HTTPS://radio.example/live#vorell=30;Talk";

  struct Case {
    const char* what;
    std::vector<std::string> paths;
    std::vector<std::string> missing;
  };
  // A folder given where a song is expected counts as missing. Repeats of one gone path are listed
  // each time, in input order. In none of these cases is a drive reported.
  const Case cases[] = {
      {"nothing given", {}, {}},
      {"relay links are never listed", {relay, "http://x"}, {}},
      {"a folder is missing", {sub, here}, {sub}},
      {"repeats are listed again, in order", {gone, here, gone, dangling, link}, {gone, gone, dangling}},
      {"no file at all", {"", std::string("/tmp\0x", 6)}, {"", std::string("/tmp\0x", 6)}},
  };
  for (const Case& c : cases) {
    const MissingReport report = find_missing(c.paths);
    EXPECT_EQ(report.missing, c.missing) << c.what;
    EXPECT_TRUE(report.drives.empty()) << c.what;
  }
}

// Worked case: "/media/ana/USB STICK/Music/a.mp3" gives the first three parts, spaces kept. The
// path has to lie inside the drive folder; empty parts, "..", relative paths and a different
// letter case all give none.
TEST(Drives, TheRemovableMediaFolderAPathLiesIn) {
  struct Case {
    const char* path;
    std::optional<std::string> drive;
  };
  const Case cases[] = {
      {"/media/ana/USB STICK/Music/a.mp3", "/media/ana/USB STICK"},
      {"/run/media/ana/disk/a.mp3", "/run/media/ana/disk"},
      {"/mnt/backup/songs/a.mp3", "/mnt/backup"},
      {"/mnt/backup/", "/mnt/backup"},
      // The folder itself, or something beside the drives.
      {"/media/ana/disk", std::nullopt},
      {"/media/ana.mp3", std::nullopt},
      {"/mnt/a.mp3", std::nullopt},
      {"/media//disk/a.mp3", std::nullopt},
      {"/mnt/../etc/passwd", std::nullopt},
      {"/home/ana/media/x/y/a.mp3", std::nullopt},
      {"media/ana/disk/a.mp3", std::nullopt},
      {"/Media/ana/disk/a.mp3", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(drive_of(c.path), c.drive) << c.path;
}

// Folders of the drive form made for one test (not mount points) and
// removed after it, with the parents it had to make.
class FakeDrive {
 public:
  // Walks up from root until it meets a folder that exists, recording each missing one deepest
  // first. ok_ is false when the folders cannot be made, for example without write rights in /mnt.
  explicit FakeDrive(const fs::path& root) : root_(root) {
    for (fs::path p = root; !fs::exists(p); p = p.parent_path()) made_.push_back(p);
    std::error_code ec;
    fs::create_directories(root, ec);
    ok_ = !ec;
  }
  // Errors are ignored. fs::remove only deletes empty folders, so the recorded parents are removed
  // deepest first, after remove_all has cleared root.
  ~FakeDrive() {
    std::error_code ec;
    fs::remove_all(root_, ec);
    for (const fs::path& p : made_) fs::remove(p, ec);
  }
  bool ok() const { return ok_; }

 private:
  fs::path root_;
  std::vector<fs::path> made_;
  bool ok_ = false;
};

// Uses the real user id's name, falling back to "user" when there is no entry, because the
// /run/media form puts the user between /run/media and the drive.
std::string user_name() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr ? pw->pw_name : "user";
}

// The temp root's own name keeps these folders from clashing with other runs. The test is skipped
// when /run/media or /mnt cannot be written. drive_root_gone is true both for a plain made folder
// and for one that does not exist.
TEST_F(LibraryCommands, ADriveThatIsNotMountedIsReportedOnceAndNotLookedInto) {
  const std::string unique = root_.path().filename().string();
  const fs::path run_root = fs::path("/run/media") / user_name() / unique;
  const fs::path mnt_root = fs::path("/mnt") / unique;
  FakeDrive run_drive(run_root);
  FakeDrive mnt_drive(mnt_root);
  if (!run_drive.ok() || !mnt_drive.ok()) GTEST_SKIP() << "cannot make folders in /run/media or /mnt";
  EXPECT_TRUE(drive_root_gone(run_root.string()));
  EXPECT_TRUE(drive_root_gone((fs::path("/mnt") / (unique + "-absent")).string()));

  // The file is there, but its drive is not mounted: gone without a look.
  const std::string on_run = (run_root / "a.mp3").string();
  write_bytes(on_run, "");
  const std::string also_run = (run_root / "sub/b.mp3").string();
  const std::string on_mnt = (mnt_root / "c.mp3").string();
  const std::string here = file("here.mp3");

  // on_run exists, yet it is listed because its drive counts as gone. Missing keeps input order
  // and repeats, while drives lists each drive once in first-seen order: mnt_root, then run_root.
  const MissingReport report = find_missing({here, on_mnt, on_run, also_run, on_mnt});
  EXPECT_EQ(report.missing, (std::vector<std::string>{on_mnt, on_run, also_run, on_mnt}));
  EXPECT_EQ(report.drives, (std::vector<std::string>{mnt_root.string(), run_root.string()}));
}

// Only the data folder is passed and no tag reader, so c keeps its stored title "C", not "c".
// Folder and file entries that are gone, including a folder listed among files, are dropped; the
// relay stays.
TEST_F(LibraryCommands, RemoveMissingKeepsOrderAndFixesWithoutRebuilding) {
  const std::string a = file("folder/a.mp3");
  const std::string c = file("c.mp3");
  const std::string gone_file = (music_ / "gone-single.mp3").string();
  const std::string gone_folder = (music_ / "unplugged").string();
  const std::string relay = "http://radio.example/stream#vorell=15;R";
  Library start;
  start.folders = {gone_folder, folder("folder")};
  start.files = {gone_file, c, folder("folder")};
  // Not in the list's sort order, and one song not re-read: order and
  // stored names stay as they are.
  start.songs = {Song{c, "C", "", "", std::nullopt, 1, "", false, false},
                 Song{(music_ / "gone.mp3").string(), "G", "", "", 2.0, 1, "", true, false},
                 Song{relay, "R", "", "", 900.0, 0, "", false, false},
                 Song{a, "A", "", "", std::nullopt, 1, "", false, false}};
  // The fix for the dropped gone.mp3 survives, since fixed must equal start.fixed afterwards.
  start.fixed[(music_ / "gone.mp3").string()] = Fix{"G", "", "", "", "", false, "zmi"};
  ASSERT_EQ(save_library(data_, start), std::nullopt);

  LibraryUpdate out = remove_missing_songs(data_);
  ASSERT_TRUE(out.saved);
  EXPECT_EQ(paths_of(out.library), (std::vector<std::string>{c, relay, a}));
  EXPECT_EQ(out.library.songs[0].title, "C");
  EXPECT_EQ(out.library.files, std::vector<std::string>{c});
  EXPECT_EQ(out.library.folders, std::vector<std::string>{(music_ / "folder").string()});
  EXPECT_EQ(out.library.fixed, start.fixed);

  // Nothing missing: saved again byte for byte.
  const std::string before = read_bytes(library_file());
  ASSERT_TRUE(remove_missing_songs(data_).saved);
  EXPECT_EQ(read_bytes(library_file()), before);
}

TEST_F(LibraryCommands, NothingIsSavedOverAnUnreadableFileOrWhenTheSaveFails) {
  const std::string song = file("a.mp3");
  fs::create_directories(data_);
  const std::string broken = "{\"folders\":[";
  write_bytes(library_file(), broken);
  // Each command reads the same broken file and refuses it with kUnreadableLibraryText, and the
  // file's bytes stay as written.
  const LibraryUpdate refused[] = {
      add_library_files(context_, {song}), add_library_folder(context_, music_.string()),
      remove_library_folder(context_, "x"), scan_library(context_), remove_missing_songs(data_)};
  for (const LibraryUpdate& u : refused) {
    EXPECT_FALSE(u.saved);
    EXPECT_EQ(u.error, std::string(kUnreadableLibraryText));
  }
  EXPECT_EQ(read_bytes(library_file()), broken);

  // A data folder that cannot be made: the system's text.
  const fs::path blocked = root_ / "plain-file";
  // A plain file where a folder should be makes creating data fail, and the error carries the
  // system's own text.
  write_bytes(blocked, "");
  LibraryUpdate failed = scan_library({blocked / "data", names_only_tags});
  EXPECT_FALSE(failed.saved);
  ASSERT_TRUE(failed.error);
  EXPECT_NE(failed.error->find("(os error 20)"), std::string::npos) << *failed.error;
}

// Another command saves while the rebuild reads a new file.
fs::path g_meanwhile_dir;
bool g_meanwhile_done = false;

SongTags save_meanwhile(const fs::path& path) {
  // The flag makes the outside save happen on the first read only, so each later read does not
  // start another update.
  if (!g_meanwhile_done) {
    g_meanwhile_done = true;
    const LibraryUpdate other = update_library(g_meanwhile_dir, [&](Library& library) {
      library.fixed[path.string()] = Fix{"Fixed title", "Fixed artist", "", "2001", "", true, "zmi"};
      library.folders.push_back("/added/meanwhile");
      return true;
    });
    EXPECT_TRUE(other.saved);
  }
  return names_only_tags(path);
}

// The add must keep the change saved meanwhile: the stored folder "/added/meanwhile", and the
// fix's title on the new song, show up next to the added file.
TEST_F(LibraryCommands, AChangeSavedDuringTheRebuildIsKept) {
  const std::string song = file("new.mp3");
  g_meanwhile_dir = data_;
  g_meanwhile_done = false;
  LibraryUpdate out = add_library_files({data_, save_meanwhile}, {song});
  ASSERT_TRUE(out.saved);
  EXPECT_TRUE(g_meanwhile_done);
  EXPECT_EQ(out.library.files, std::vector<std::string>{song});
  EXPECT_EQ(out.library.folders, std::vector<std::string>{"/added/meanwhile"});
  ASSERT_EQ(out.library.songs.size(), 1u);
  EXPECT_EQ(out.library.songs[0].title, "Fixed title");
  EXPECT_TRUE(out.library.songs[0].fixed);
  EXPECT_TRUE(out.library.songs[0].live);
  EXPECT_EQ(load_library(data_), out.library);
}

// A held path gives the stored song whole, and other paths go through the tag reader. Repeats
// stay, and library.json is not rewritten.
TEST_F(LibraryCommands, PickedSongsComeFromTheLibraryWhereHeldAndStopAtTheCap) {
  const std::string held = file("held.mp3");
  const std::string other = file("other.mp3");
  Library start;
  start.songs = {Song{held, "Stored title", "Stored artist", "Stored album", 200.0, 5, "", true, false}};
  ASSERT_EQ(save_library(data_, start), std::nullopt);
  const std::string before = read_bytes(library_file());

  const std::vector<Song> three = songs_for_picked(data_, {other, held, other}, names_only_tags);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[1], start.songs[0]);
  EXPECT_EQ(three[0].title, "other");
  EXPECT_EQ(three[2], three[0]);
  EXPECT_EQ(read_bytes(library_file()), before);

  // 6000 files in sub-folders: the first 5000 in the walk's order.
  for (int f = 0; f < 6; ++f) {
    const fs::path sub = music_ / "many" / ("d" + std::to_string(f));
    fs::create_directories(sub);
    for (int i = 0; i < 1000; ++i) write_bytes(sub / (std::to_string(10000 + i) + ".mp3"), "");
  }
  std::vector<fs::path> found;
  scan_audio_folder(music_ / "many", found, 0);
  ASSERT_EQ(found.size(), 6000u);
  const std::vector<Song> capped = songs_for_picked(data_, found, names_only_tags);
  // Five folders of 1000 fill the cap, so the last song kept is d4/10999 and all of d5 is left
  // out.
  ASSERT_EQ(capped.size(), kMostPickedSongs);
  EXPECT_EQ(capped.front().path, (music_ / "many/d0/10000.mp3").string());
  EXPECT_EQ(capped.back().path, (music_ / "many/d4/10999.mp3").string());
}

}  // namespace
}  // namespace vade::library

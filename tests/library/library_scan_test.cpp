// The folder walk, the rebuild of the song list from folders and files,
// fixes put back on top and the display order, on real folder trees.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "../audio/fixtures.h"
#include "library/library_scan.h"
#include "library/song.h"
#include "library/song_paths.h"
#include "library_test_util.h"
#include "shell/library_audio.h"

namespace vade::library {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_bytes;

// The tag reader the shell would hand in, counting the files it opens.
std::atomic<int> g_reads{0};
SongTags counting_tags(const fs::path& path) {
  ++g_reads;
  return names_only_tags(path);
}

void touch(const fs::path& file) { write_bytes(file, "x"); }

std::vector<std::string> texts(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const fs::path& p : paths) out.push_back(p.string());
  return out;
}

std::vector<std::string> song_paths(const Library& library) {
  std::vector<std::string> out;
  for (const Song& s : library.songs) out.push_back(s.path);
  return out;
}

std::vector<fs::path> scan(const fs::path& folder) {
  std::vector<fs::path> out;
  scan_audio_folder(folder, out);
  return out;
}

TEST(AudioFile, ExtensionTable) {
  struct Case {
    std::string path;
    bool audio;
  };
  const Case cases[] = {
      {"/m/a.mp3", true},       {"/m/a.MP3", true},       {"/m/a.Flac", true},
      {"a.m4a", true},          {"a.aac", true},          {"a.mp4", true},
      {"a.wav", true},          {"a.ogg", true},          {"a.oga", true},
      {"a.tar.mp3", true},      {"..mp3", true},          {"/m/x.y/a.ogg", true},
      {".mp3", false},          {"/m/.mp3", false},       {"mp3", false},
      {"a.mp3.txt", false},     {"a.", false},            {"a.mp", false},
      {"a.mp3 ", false},        {"a.mpeg3", false},       {"/m/a.mp3/", false},
      {"/m.mp3/a", false},      {"a.\xFFmp3", false},     {"a.mp\xC3\xA9", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_audio_file(fs::path(c.path)), c.audio) << c.path;
}

TEST(FolderWalk, ByteOrderDepthFirstWithoutHiddenNamesLinksOrPipes) {
  TempDir dir;
  const fs::path root = dir / "music";
  const fs::path outside = dir / "outside";
  fs::create_directories(root / "m" / "deeper");
  fs::create_directories(root / ".hidden");
  fs::create_directories(outside);
  for (const char* name : {"b.mp3", "A.mp3", "a.MP3", ".hidden.mp3", "notes.txt", "n.wav",
                           "m/z.ogg", "m/deeper/y.flac", ".hidden/h.mp3"}) {
    touch(root / name);
  }
  touch(outside / "o.mp3");
  fs::create_symlink(root / "A.mp3", root / "link.mp3");
  fs::create_directory_symlink(outside, root / "linked");
  fs::create_directory(root / "folder.mp3");
  // Opening a FIFO for reading blocks until a writer comes: the walk must
  // neither open nor list it.
  ASSERT_EQ(::mkfifo((root / "x.mp3").c_str(), 0600), 0);

  const std::string r = root.string();
  EXPECT_EQ(texts(scan(root)), (std::vector<std::string>{r + "/A.mp3", r + "/a.MP3", r + "/b.mp3",
                                                         r + "/m/deeper/y.flac", r + "/m/z.ogg",
                                                         r + "/n.wav"}));

  // Appends to what the list holds; a folder written with a trailing "/"
  // gives the same paths; a missing folder or a file adds nothing.
  std::vector<fs::path> out{"/kept.mp3"};
  scan_audio_folder(r + "/m/", out);
  EXPECT_EQ(texts(out), (std::vector<std::string>{"/kept.mp3", r + "/m/deeper/y.flac", r + "/m/z.ogg"}));
  EXPECT_TRUE(scan(dir / "gone").empty());
  EXPECT_TRUE(scan(root / "b.mp3").empty());

  // The added folder itself may be a link; what lies below it still is not.
  const fs::path via = dir / "via";
  fs::create_directory_symlink(root / "m", via);
  EXPECT_EQ(texts(scan(via)), (std::vector<std::string>{via.string() + "/deeper/y.flac",
                                                        via.string() + "/z.ogg"}));
}

TEST(FolderWalk, TwelveLevelsBelowTheAddedFolder) {
  TempDir dir;
  fs::path folder = dir.path();
  std::vector<std::string> expected;
  for (int level = 0; level <= 13; ++level) {
    if (level > 0) folder /= "d" + std::to_string(level);
    fs::create_directories(folder);
    touch(folder / "a.mp3");
    if (level <= 12) expected.push_back((folder / "a.mp3").string());
  }
  // The file sorts before the subfolder ("a" < "d"), hence deepest last.
  EXPECT_EQ(texts(scan(dir.path())), expected);

  // A walk started deeper counts from the depth it is given.
  std::vector<fs::path> out;
  scan_audio_folder(dir / "d1", out, 12);
  EXPECT_EQ(texts(out), std::vector<std::string>{(dir / "d1" / "a.mp3").string()});
  out.clear();
  scan_audio_folder(dir / "d1", out, 13);
  EXPECT_TRUE(out.empty());
}

TEST(FolderWalk, NoFolderEnteredOnceTheListIsOverTheLimit) {
  TempDir dir;
  fs::create_directories(dir / "sub");
  touch(dir / "a.mp3");
  touch(dir / "b.mp3");
  touch(dir / "sub" / "c.mp3");

  struct Case {
    std::size_t before;
    std::size_t added;
  };
  // At the limit the folder is entered and every file of it appended, but
  // its subfolder, met once the list is over the limit, is not.
  const Case cases[] = {{0, 3}, {kWalkPathLimit - 2, 3}, {kWalkPathLimit - 1, 2},
                        {kWalkPathLimit, 2}, {kWalkPathLimit + 1, 0}};
  for (const Case& c : cases) {
    std::vector<fs::path> out(c.before, fs::path("/x.mp3"));
    scan_audio_folder(dir.path(), out);
    EXPECT_EQ(out.size() - c.before, c.added) << c.before;
  }
}

class Rebuild : public ::testing::Test {
 protected:
  void SetUp() override {
    g_reads = 0;
    fs::create_directories(root_);
  }
  std::string file(const std::string& name) {
    const fs::path p = root_ / name;
    fs::create_directories(p.parent_path());
    touch(p);
    return p.string();
  }
  static Song stored(const std::string& path) {
    Song s;
    s.path = path;
    s.title = "Stored title";
    s.artist = "Stored artist";
    s.album = "Stored album";
    s.duration = 123.25;
    s.mtime = file_mtime(path);
    s.year = "1999";
    s.fixed = true;
    s.live = true;
    return s;
  }

  TempDir dir_;
  fs::path root_ = dir_ / "music";
};

TEST_F(Rebuild, UnchangedFilesKeepTheirSongAndAreNotOpened) {
  const std::string a = file("a.mp3");
  const std::string b = file("b.mp3");
  Library lib;
  lib.folders = {root_.string()};
  Song old_a = stored(a);
  old_a.title = "Older copy";
  lib.songs = {old_a, stored(a), stored(b)};  // the later song of a path wins
  lib.songs[2].title = "Other";

  const Library out = rebuild_library(lib, counting_tags);
  EXPECT_EQ(g_reads.load(), 0);
  ASSERT_EQ(out.songs.size(), 2u);
  EXPECT_EQ(out.songs[0], lib.songs[2]);  // "other" < "stored title"
  EXPECT_EQ(out.songs[1], lib.songs[1]);
  EXPECT_EQ(out.folders, lib.folders);

  // Saved and loaded again, the kept songs are the same bytes.
  std::string first;
  std::string second;
  write_library_json(out, first);
  write_library_json(rebuild_library(out, counting_tags), second);
  EXPECT_EQ(first, second);
  EXPECT_EQ(g_reads.load(), 0);
}

TEST_F(Rebuild, ChangedFilesAreReadAgainAndOnlyAFixPutsNamesAndFlagsBack) {
  const std::string plain = file("plain.mp3");
  const std::string fixed = file("fixed.mp3");
  const std::string fresh = file("new.mp3");
  Library lib;
  lib.folders = {root_.string()};
  lib.songs = {stored(plain), stored(fixed)};
  lib.songs[0].mtime -= 5;
  lib.songs[1].mtime += 5;
  lib.fixed[fixed] = Fix{"Fixed title", "Fixed artist", "Fixed album", "1977", "", false, "itunes"};
  lib.fixed[root_.string() + "/gone.mp3"] = Fix{"Gone", "", "", "", "", true, ""};
  const FixMap fixes = lib.fixed;

  const Library out = rebuild_library(lib, counting_tags);
  EXPECT_EQ(g_reads.load(), 3);
  EXPECT_EQ(out.fixed, fixes);
  ASSERT_EQ(out.songs.size(), 3u);

  // Sorted before the fixes went on: empty artists first, then by title.
  Song want_fixed{fixed, "Fixed title", "Fixed artist", "Fixed album", std::nullopt,
                  file_mtime(fixed), "1977", true, false};
  Song want_fresh{fresh, "new", "", "", std::nullopt, file_mtime(fresh), "", false, false};
  Song want_plain{plain, "plain", "", "", std::nullopt, file_mtime(plain), "", false, false};
  EXPECT_EQ(out.songs[0], want_fixed);
  EXPECT_EQ(out.songs[1], want_fresh);
  EXPECT_EQ(out.songs[2], want_plain);
}

TEST_F(Rebuild, FoldersAndFilesDecideWhichSongsThereAre) {
  const std::string in_a = file("A/one.mp3");
  const std::string in_b = file("B/two.mp3");
  const std::string single = file("single/three.ogg");
  const std::string upper = file("single/THREE.ogg");
  fs::create_directories(root_ / "C");
  ASSERT_EQ(::mkfifo((root_ / "single" / "pipe.mp3").c_str(), 0600), 0);
  fs::create_symlink(single, root_ / "single" / "link.ogg");

  Library lib;
  lib.folders = {(root_ / "A").string()};  // B was removed: its songs go
  lib.files = {
      single,
      root_.string() + "/single/gone.mp3",
      (root_ / "C").string(),
      root_.string() + "/single/pipe.mp3",
      root_.string() + "/single/link.ogg",
      // The same files as the folder's and as `single`: repeated "/" makes
      // no difference; letter case does.
      root_.string() + "//A///one.mp3",
      root_.string() + "/single//three.ogg",
      upper,
  };
  lib.songs = {stored(in_a), stored(in_b), stored(single)};
  lib.songs[0].title = "a";
  lib.songs[2].title = "b";

  Library out = rebuild_library(lib, counting_tags);
  EXPECT_EQ(g_reads.load(), 1);  // only THREE.ogg is new
  // THREE has no artist and sorts first.
  EXPECT_EQ(song_paths(out), (std::vector<std::string>{upper, in_a, single}));
  EXPECT_EQ(out.files, (std::vector<std::string>{single, root_.string() + "//A///one.mp3",
                                                 root_.string() + "/single//three.ogg", upper}));

  // A single file that was gone does not come back with its file.
  touch(root_ / "single" / "gone.mp3");
  out = rebuild_library(out, counting_tags);
  EXPECT_EQ(g_reads.load(), 1);
  EXPECT_EQ(song_paths(out), (std::vector<std::string>{upper, in_a, single}));
}

TEST_F(Rebuild, EmptyFoldersAndFilesGiveNoSongsAndKeepTheFixes) {
  Library lib;
  lib.songs = {stored(file("a.mp3"))};
  lib.fixed["/x.mp3"] = Fix{"T", "A", "B", "2001", "https://c.example/x.jpg", true, "deezer"};
  const Library out = rebuild_library(lib, counting_tags);
  EXPECT_TRUE(out.songs.empty());
  EXPECT_TRUE(out.folders.empty());
  EXPECT_TRUE(out.files.empty());
  EXPECT_EQ(out.fixed, lib.fixed);
}

TEST_F(Rebuild, TaggedFilesReadThroughTheTrackOpener) {
  namespace fx = audio::testing;
  const fs::path cover = dir_ / "cover.jpg";
  ASSERT_TRUE(fx::make_picture(cover, 2000));
  fx::ToneOptions mp3;
  mp3.seconds = 2.0;
  mp3.tags = {{"title", "Zebra"}, {"artist", "\xC3\x89milie"}, {"album", "Stripes"}, {"date", "2004"}};
  mp3.cover = cover;
  mp3.extra = {"-id3v2_version", "3"};
  ASSERT_TRUE(fx::make_tone(root_ / "z.mp3", mp3));
  fs::create_directories(root_ / "sub");
  fx::ToneOptions flac;
  flac.seconds = 1.0;
  flac.tags = {{"title", "Ant"}, {"artist", "eve"}, {"album", "Hill"}};
  ASSERT_TRUE(fx::make_tone(root_ / "sub" / "a.flac", flac));
  touch(root_ / "broken.m4a");


  Library lib;
  lib.folders = {root_.string()};
  const Library out = rebuild_library(lib, shell::read_song_tags);
  ASSERT_EQ(out.songs.size(), 3u);
  // "broken" has no artist; "eve" sorts before "émilie" by bytes.
  EXPECT_EQ(out.songs[0].title, "broken");
  EXPECT_FALSE(out.songs[0].duration.has_value());
  EXPECT_EQ(out.songs[1].title, "Ant");
  EXPECT_EQ(out.songs[1].album, "Hill");
  ASSERT_TRUE(out.songs[1].duration.has_value());
  EXPECT_NEAR(*out.songs[1].duration, 1.0, 0.05);
  EXPECT_EQ(out.songs[2].title, "Zebra");
  EXPECT_EQ(out.songs[2].artist, "\xC3\x89milie");
  EXPECT_EQ(out.songs[2].album, "Stripes");
  EXPECT_EQ(out.songs[2].year, "");  // the year comes only from a fix
  EXPECT_EQ(out.songs[2].mtime, file_mtime(root_ / "z.mp3"));
  ASSERT_TRUE(out.songs[2].duration.has_value());
  EXPECT_NEAR(*out.songs[2].duration, 2.0, 0.1);
}

TEST(SongOrder, ArtistThenTitleAfterUnicodeLowerCasing) {
  struct Case {
    std::string artist_a, title_a, artist_b, title_b;
    bool a_first, b_first;
  };
  const Case cases[] = {
      {"Abba", "beta", "abba", "Alpha", false, true},
      {"abba", "x", "abbac", "a", true, false},  // a proper prefix is smaller
      {"ABBA", "Alpha", "abba", "ALPHA", false, false},
      // Non-ASCII letters are lower-cased too: É = é, Ω = ω, ẞ = ß.
      {"\xC3\x89milie", "2", "\xC3\xA9milie", "1", false, true},
      {"\xCE\xA9", "b", "\xCF\x89", "a", false, true},
      {"\xE1\xBA\x9E", "", "\xC3\x9F", "", false, false},
      // Then the bytes decide: "z" before "é", "Z" lower-cased first.
      {"Zed", "", "\xC3\xA9", "", true, false},
      {"", "b", "a", "a", true, false},
  };
  for (const Case& c : cases) {
    Song a;
    a.title = c.title_a;
    a.artist = c.artist_a;
    Song b;
    b.title = c.title_b;
    b.artist = c.artist_b;
    EXPECT_EQ(compare_songs(a, b), c.a_first) << c.artist_a << "/" << c.title_a;
    EXPECT_EQ(compare_songs(b, a), c.b_first) << c.artist_b << "/" << c.title_b;
  }
}

TEST_F(Rebuild, SortIsStableAndMatchesCompareSongs) {
  // Songs equal after lower-casing keep the walk's order; enough of them
  // that an unstable sort would show.
  const std::string titles[] = {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9", "b", "A"};
  Library lib;
  lib.folders = {root_.string()};
  std::vector<std::string> by_title[4];
  for (int i = 0; i < 60; ++i) {
    const std::string name = (i < 10 ? "0" : "") + std::to_string(i) + ".mp3";
    Song s = stored(file(name));
    s.title = titles[i % 4];
    s.artist = "";
    lib.songs.push_back(s);
    by_title[i % 4 < 2 ? 0 : i % 4 == 2 ? 1 : 2].push_back(s.path);
  }
  std::vector<std::string> expected = by_title[2];  // "a", "b", then "été" both ways
  expected.insert(expected.end(), by_title[1].begin(), by_title[1].end());
  expected.insert(expected.end(), by_title[0].begin(), by_title[0].end());

  const Library out = rebuild_library(lib, counting_tags);
  EXPECT_EQ(song_paths(out), expected);
  EXPECT_TRUE(std::is_sorted(out.songs.begin(), out.songs.end(), compare_songs));
}

TEST(ApplyFixes, FixedSongsTakeTheFixOthersKeepTheirFlags) {
  Library lib;
  lib.songs = {Song{"/a.mp3", "A", "Old", "Al", 3.0, 7, "", false, false},
               Song{"/b.mp3", "B", "Old", "Al", 4.0, 8, "1980", true, true}};
  const Library untouched = lib;
  apply_fixes(lib);
  EXPECT_EQ(lib, untouched);

  lib.fixed["/a.mp3"] = Fix{"New", "Artist", "Album", "2020", "https://c/x.jpg", true, "itunes"};
  lib.fixed["/A.mp3"] = Fix{"Case", "", "", "", "", false, ""};
  apply_fixes(lib);
  EXPECT_EQ(lib.songs[0], (Song{"/a.mp3", "New", "Artist", "Album", 3.0, 7, "2020", true, true}));
  EXPECT_EQ(lib.songs[1], untouched.songs[1]);
}

}  // namespace
}  // namespace vade::library

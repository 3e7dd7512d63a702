// Playlist names, reading M3U and PLS files, and the bytes of a saved M3U.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "library/playlist_file.h"
#include "library/song_paths.h"
#include "library_test_util.h"

namespace vade::library {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

std::string repeat(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// Each case pairs a raw name with what sanitize_playlist_name must return, so a change to the
// cleaning rules shows up as one labelled failure per name.
TEST(PlaylistName, Sanitised) {
  const std::string emoji = "\xF0\x9F\x8E\xB5";  // one 4-byte character
  struct Case {
    std::string name;
    std::string cleaned;
  };
  // Blank, dot-only and empty names fall back to "My playlist". Each of the nine characters
  // <>:"/\|?*, a tab and each control byte (C1 included) becomes one hyphen. Dots and white space
  // are then trimmed from both ends. So "../x" gives "..-x", then "-x", while inner dots as in
  // "a-..-..-b" stay. The cut keeps at most 80 characters and 250 bytes: 100 two-byte characters
  // give 80, and 100 four-byte ones give 62, since 63 would be 252 bytes.
  const Case cases[] = {
      {"   ", "My playlist"},
      {"...", "My playlist"},
      {"", "My playlist"},
      {"..", "My playlist"},
      {"../x", "-x"},
      {"a/../../b", "a-..-..-b"},
      {"a/b:c", "a-b-c"},
      {"<>:\"/\\|?*", "---------"},
      {". Rock .", "Rock"},
      {".hidden", "hidden"},
      {"tab\there", "tab-here"},
      {"nul\x01" "del\x7F" "c1\xC2\x85" "end", "nul-del-c1-end"},
      {"\xC2\xA0 Caf\xC3\xA9 \xE3\x80\x80", "Caf\xC3\xA9"},  // Unicode white space trimmed
      {" x. ", "x"},
      {repeat("\xC3\xA9", 100), repeat("\xC3\xA9", 80)},  // 80 characters, 160 bytes
      {repeat(emoji, 100), repeat(emoji, 62)},             // 248 bytes: 250 at most
      {repeat("a", 79) + " .b", repeat("a", 79) + " "},    // the cut may end in a space
  };
  // The raw name is streamed after a failure so the case can be found, because several expected
  // results look alike.
  for (const Case& c : cases) {
    EXPECT_EQ(sanitize_playlist_name(c.name), c.cleaned) << c.name;
  }
  // playlist_file_path puts the cleaned name, plus .m3u8, under the data folder's "playlists"
  // folder, so "a/b" cannot reach a subfolder.
  EXPECT_EQ(playlist_file_path("/data", "a/b"), fs::path("/data/playlists/a-b.m3u8"));
}

// A fixture that writes the given bytes into a file in its own temporary folder and parses that
// file back.
class PlaylistParse : public ::testing::Test {
 protected:
  // A parse error is reported as a test failure and turned into an empty list, so the rest of a
  // table still runs and each case reports alone.
  PlaylistEntries parse(const std::string& name, const std::string& bytes) {
    const fs::path file = dir.path() / name;
    write_bytes(file, bytes);
    auto result = parse_playlist(file);
    if (auto* error = std::get_if<std::string>(&result)) {
      ADD_FAILURE() << *error;
      return {};
    }
    return std::get<PlaylistEntries>(result);
  }
  std::string in_dir(const std::string& rest) const { return (dir.path() / rest).string(); }

  TempDir dir;
};

TEST_F(PlaylistParse, M3uTable) {
  struct Case {
    std::string label;
    std::string bytes;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {"utf8", "#EXTM3U\n#EXTINF:215,A - B\n/music/Ünïcode.mp3\n", {"/music/Ünïcode.mp3"}},
      {"bom", "\xEF\xBB\xBF#EXTM3U\n/music/a.mp3\n", {"/music/a.mp3"}},
      {"bom only line", "\xEF\xBB\xBF/music/a.mp3", {"/music/a.mp3"}},
      {"latin1", "#EXTM3U\n/music/caf\xE9.mp3\n", {"/music/caf\xC3\xA9.mp3"}},
      {"crlf", "#EXTM3U\r\n/music/a.mp3\r\n\r\n/music/b.mp3\r\n", {"/music/a.mp3", "/music/b.mp3"}},
      {"relative", "sub/b.mp3\n  c.mp3  \n", {"SUB/sub/b.mp3", "SUB/c.mp3"}},
      {"drive letters kept", "C:\\Music\\song.mp3\nC:a.mp3\n", {"C:\\Music\\song.mp3", "C:a.mp3"}},
      // A backslash is part of a name here, not a separator.
      {"backslash", "\\\\server\\share\\a.mp3\n", {"SUB/\\\\server\\share\\a.mp3"}},
      {"file url", "file:///music/My%20Music/a%C3%A9.mp3\n", {"/music/My Music/a%C3%A9.mp3"}},
      {"file url case", "FILE:///x.mp3\n", {"SUB/FILE:///x.mp3"}},
      {"comments", "#EXTM3U\n# a note\n#EXTVLCOPT:x\n\n/a.mp3\n", {"/a.mp3"}},
      {"link named", "#EXTINF:-1,Radio One\nhttp://r.example/live#x\n",
       {"http://r.example/live#vorell=60;Radio%20One"}},
      {"title encoding", "#EXTINF:-1, Caf\xC3\xA9 & Co \nHTTPS://r.example/a?b=1\n",
       {"HTTPS://r.example/a?b=1#vorell=60;Caf%C3%A9%20%26%20Co"}},
      {"no title", "#EXTINF:12\nhttp://r.example/\n", {"http://r.example/#vorell=60;"}},
      {"title used once", "#EXTINF:1,One\nhttp://a.example/\nhttp://b.example/\n",
       {"http://a.example/#vorell=60;One", "http://b.example/#vorell=60;"}},
      {"file clears title", "#EXTINF:1,One\n/a.mp3\nhttp://b.example/\n",
       {"/a.mp3", "http://b.example/#vorell=60;"}},
      {"relay link kept", "#EXTINF:1,Two\nhttp://a.example/#vorell=5;X\nhttp://b.example/\n",
       {"http://a.example/#vorell=5;X", "http://b.example/#vorell=60;Two"}},
      {"empty", "", {}},
      {"extension ignored", "/a.mp3\n", {"/a.mp3"}},
  };
  // Entries written with a "SUB/" prefix in the table stand for paths inside this folder, since
  // the temporary folder's name is only known at run time.
  const fs::path sub = dir.path() / "lists";
  fs::create_directories(sub);
  for (const Case& c : cases) {
    std::vector<std::string> expected;
    for (const std::string& e : c.entries) {
      // substr(4) drops the four characters of "SUB/", and the rest is joined to the lists folder.
      expected.push_back(e.starts_with("SUB/") ? (sub / e.substr(4)).string() : e);
    }
    EXPECT_EQ(parse("lists/x.m3u", c.bytes), expected) << c.label;
  }
  // A file with no extension is read by the M3U rules, so its relative line is joined to the
  // folder.
  EXPECT_EQ(parse("lists/noext", "a.mp3\n"), std::vector<std::string>{(sub / "a.mp3").string()});
}

// PLS keys are matched without regard to case (File1, FILE2, file3), and only FileN values become
// entries, in file order. Titles and lengths are skipped, so the link gets "#vorell=60;" with an
// empty title. An empty value resolves to the folder itself. A value starting with # is a path,
// not a comment.
TEST_F(PlaylistParse, PlsTable) {
  const std::string pls =
      "[playlist]\r\n"
      "NumberOfEntries=4\r\n"
      "File1=http://r.example/stream\r\n"
      "Title1=Ignored Title\r\n"
      "Length1=-1\r\n"
      "FILE2=/music/a.mp3\r\n"
      "file3=\r\n"
      "File4=#not a comment\r\n"
      "Version=2\r\n";
  const std::vector<std::string> expected = {
      "http://r.example/stream#vorell=60;",
      "/music/a.mp3",
      (dir.path() / "").string(),
      (dir.path() / "#not a comment").string(),
  };
  EXPECT_EQ(parse("radio.pls", pls), expected);
  EXPECT_EQ(parse("RADIO.PLS", pls), expected);
  // The .pls extension is also matched without regard to case. An #EXTINF line inside a PLS file
  // still names the link that follows it.
  EXPECT_EQ(parse("radio.Pls", "#EXTINF:0,Named\nFile1=http://x.example/\n"),
            std::vector<std::string>{"http://x.example/#vorell=60;Named"});
  // The same text read by the M3U rules.
  EXPECT_EQ(parse("radio.m3u", "File1=/a.mp3\n"),
            std::vector<std::string>{(dir.path() / "File1=").string() + "/a.mp3"});
}

// Open errors wrap the system's message, with its errno number, in "Can't open the playlist
// (...)". A folder with a playlist name is reported as an error rather than read as an empty list.
TEST_F(PlaylistParse, UnreadableFiles) {
  auto error_of = [](const fs::path& p) {
    auto r = parse_playlist(p);
    return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : std::string();
  };
  EXPECT_EQ(error_of(dir.path() / "missing.m3u"),
            "Can't open the playlist (No such file or directory (os error 2))");
  fs::create_directories(dir.path() / "folder.m3u");
  EXPECT_EQ(error_of(dir.path() / "folder.m3u"),
            "Can't open the playlist (Is a directory (os error 21))");
  // A FIFO is refused at once rather than waited on.
  const fs::path fifo = dir.path() / "pipe.m3u";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Only that some error comes back is checked, not its wording.
  EXPECT_NE(error_of(fifo), "");
}

// Sets only the four fields these tests read; every other Song field keeps its default.
Song song(std::string path, std::string title, std::string artist, std::optional<double> duration) {
  Song s;
  s.path = std::move(path);
  s.title = std::move(title);
  s.artist = std::move(artist);
  s.duration = duration;
  return s;
}

// Durations round half away from zero: 215.5 gives 216, 215.4 gives 215, and -2.5 gives -3. A
// missing duration writes -1, NaN writes 0, and values past the 64-bit integer range saturate, as
// 1e300 and minus infinity show. The label is "artist - title", or the title alone when there is
// no artist, with each \n turned into a space. A song whose path holds a newline is left out, and
// a link path is written unchanged.
TEST(M3uWrite, ExactBytes) {
  const std::vector<Song> songs = {
      song("/m/a.mp3", "Title", "Artist", 215.5),
      song("/m/b.mp3", "Only title", "", 215.4),
      song("/m/c.mp3", "", "", std::nullopt),
      song("/m/d.mp3", "Two\nlines\r", "A\nB", -2.5),
      song("/m/bad\nname.mp3", "left out", "", 1.0),
      song("http://r.example/#vorell=5;X", "X", "", 300.0),
      song("/m/nan.mp3", "n", "", std::numeric_limits<double>::quiet_NaN()),
      song("/m/big.mp3", "b", "", 1e300),
      song("/m/small.mp3", "s", "", -std::numeric_limits<double>::infinity()),
  };
  EXPECT_EQ(m3u_text(songs),
            "#EXTM3U\n"
            "#EXTINF:216,Artist - Title\n/m/a.mp3\n"
            "#EXTINF:215,Only title\n/m/b.mp3\n"
            "#EXTINF:-1,\n/m/c.mp3\n"
            "#EXTINF:-3,A B - Two lines\r\n/m/d.mp3\n"
            "#EXTINF:300,X\nhttp://r.example/#vorell=5;X\n"
            "#EXTINF:0,n\n/m/nan.mp3\n"
            "#EXTINF:9223372036854775807,b\n/m/big.mp3\n"
            "#EXTINF:-9223372036854775808,s\n/m/small.mp3\n");
  // With no songs the text is the header line alone.
  EXPECT_EQ(m3u_text({}), "#EXTM3U\n");
}

// write_m3u creates the missing "playlists" folder and writes exactly m3u_text's bytes. Reading
// them back gives the same paths, with the link untouched because it already carries its fragment.
TEST(M3uWrite, WritesThroughTheFolderAndReadsBack) {
  TempDir dir;
  const fs::path target = dir.path() / "playlists" / "Rock.m3u8";
  const std::vector<Song> songs = {song("/m/a b.mp3", "T", "A", 1.0),
                                   song("http://r.example/#vorell=5;X", "X", "", 300.0)};
  ASSERT_EQ(write_m3u(target, songs), std::nullopt);
  EXPECT_EQ(read_bytes(target), m3u_text(songs));
  auto parsed = parse_playlist(target);
  ASSERT_TRUE(std::holds_alternative<PlaylistEntries>(parsed));
  EXPECT_EQ(std::get<PlaylistEntries>(parsed),
            (std::vector<std::string>{"/m/a b.mp3", "http://r.example/#vorell=5;X"}));

  // An unrelated file named like the temporary stays as it was.
  write_bytes(dir.path() / "playlists" / "Rock.tmp", "mine");
  // A second save with no songs replaces the whole file and leaves Rock.tmp alone, so the
  // temporary is never "<stem>.tmp".
  ASSERT_EQ(write_m3u(target, {}), std::nullopt);
  EXPECT_EQ(read_bytes(dir.path() / "playlists" / "Rock.tmp"), "mine");
  EXPECT_EQ(read_bytes(target), "#EXTM3U\n");
}

// The two checks show how save errors are worded. A folder that cannot be created gives the bare
// system text. A failed final rename is wrapped in "Can't save the playlist (...)", and the folder
// already at the target keeps its contents.
TEST(M3uWrite, Failures) {
  TempDir dir;
  write_bytes(dir.path() / "file", "x");
  // The folder cannot be made: the system's text alone.
  EXPECT_EQ(write_m3u(dir.path() / "file" / "sub" / "a.m3u8", {}),
            "Not a directory (os error 20)");
  // The target is a folder: the rename fails with the save sentence, and
  // the folder stays.
  fs::create_directories(dir.path() / "taken.m3u8" / "inside");
  const auto error = write_m3u(dir.path() / "taken.m3u8", {});
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->starts_with("Can't save the playlist (")) << *error;
  EXPECT_TRUE(error->ends_with(")")) << *error;
  EXPECT_TRUE(fs::is_directory(dir.path() / "taken.m3u8" / "inside"));
}

// The library is saved first because songs_for_paths reads it from the data folder. The answer has
// one song per input path, in input order, with duplicates repeated. Library songs come back whole
// (album, mtime, year and fixed included), links come from link_song, and unknown paths get a song
// with that path and no duration.
TEST(SongsForPaths, OneSongPerPathFromTheLibraryLinksOrTheFile) {
  TempDir dir;
  Library library;
  Song known = song("/m/known.mp3", "Known", "K", 100.0);
  known.album = "Al";
  known.mtime = 5;
  known.year = "1999";
  known.fixed = true;
  library.songs = {known};
  ASSERT_EQ(save_library(dir.path(), library), std::nullopt);
  const std::string link = "http://r.example/#vorell=2;Two";
  const std::vector<Song> songs =
      songs_for_paths(dir.path(), {"/m/known.mp3", link, "/m/missing.mp3", "/m/known.mp3"},
                      &names_only_tags);
  ASSERT_EQ(songs.size(), 4u);
  EXPECT_EQ(songs[0], library.songs[0]);
  EXPECT_EQ(songs[1], link_song(link));
  EXPECT_EQ(songs[2].path, "/m/missing.mp3");
  EXPECT_EQ(songs[2].duration, std::nullopt);
  EXPECT_EQ(songs[3], library.songs[0]);
}

}  // namespace
}  // namespace vade::library

// Relay links, and the song a path becomes: a link's, the library's, or
// one read from the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "library/song.h"
#include "library/song_paths.h"
#include "library_test_util.h"

namespace vade::library {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_bytes;

// Tests relay links and song_for_path. A link is an http or https address, optionally followed by
// a "#vorell=MINUTES;NAME" tag. parse_relay_link gives back the url without the tag, a
// percent-decoded name that falls back to the host, and minutes limited to 1 to 1440, with 60 as
// the default. make_relay_link builds such a tag, and reading it back gives the same values.
// song_for_path turns a path into a link's song, the library's stored song, or one read through
// the reader it is given. fake_reader counts its calls so a test can tell whether a file was
// opened.
const std::string kRadio = "\xF0\x9F\x93\xBB";  // U+1F4FB
const std::string kBad = "\xEF\xBF\xBD";        // U+FFFD

TEST(RelayLink, IsLinkByScheme) {
  struct Case {
    std::string path;
    bool link;
  };
  // The scheme is matched ignoring case, must be followed by "//" and must start at the very first
  // byte. Bytes after the scheme are not checked.
  const Case cases[] = {
      {"http://radio.example/s", true},
      {"https://radio.example/s", true},
      {"HTTP://RADIO.EXAMPLE/S", true},
      {"hTtPs://r/s#vorell=5;x", true},
      {"http://\xFF\xFE", true},
      {"http:/radio.example", false},
      {"https:radio", false},
      {"ftp://radio.example", false},
      {" http://radio.example", false},
      {"/music/http://a.mp3", false},
      {"http", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_link(c.path), c.link) << c.path;
}

TEST(RelayLink, ParsingTable) {
  struct Case {
    std::string link;
    std::string url;
    std::string name;
    std::uint32_t minutes;
  };
  const std::string s = "http://radio.example:8000/stream";
  const std::string host = "radio.example:8000";
  // The tag is used only when the text after the first '#' starts with lowercase "vorell=" and has
  // a ';'; otherwise the whole fragment is ignored. White space around the link is trimmed, and a
  // link with no scheme still parses.
  const Case cases[] = {
      // No tag, or a tag that cannot be read: the host and 60 minutes.
      {s, s, host, 60},
      {"http://h?x=1/y", "http://h?x=1/y", "h", 60},
      {"http://user@h:1/a", "http://user@h:1/a", "user@h:1", 60},
      {"http://a://b/c", "http://a://b/c", "a", 60},
      {"radio.example/s#vorell=5;x", "radio.example/s", "x", 5},
      {s + "#vorell=30", s, host, 60},
      {s + "#VORELL=30;Name", s, host, 60},
      {s + "#x#vorell=30;Name", s, host, 60},
      {s + "#", s, host, 60},
      {"  " + s + "#vorell=30;Name \n", s, "Name", 30},
      // Minutes.
      {s + "#vorell=0;N", s, "N", 1},
      {s + "#vorell=1;N", s, "N", 1},
      {s + "#vorell=1440;N", s, "N", 1440},
      {s + "#vorell=1441;N", s, "N", 1440},
      {s + "#vorell=5000;N", s, "N", 1440},
      {s + "#vorell=4294967295;N", s, "N", 1440},
      {s + "#vorell=+30;N", s, "N", 30},
      {s + "#vorell=4294967296;N", s, "N", 60},
      {s + "#vorell=;N", s, "N", 60},
      {s + "#vorell=abc;N", s, "N", 60},
      {s + "#vorell= 5;N", s, "N", 60},
      {s + "#vorell=5 ;N", s, "N", 60},
      {s + "#vorell=-5;N", s, "N", 60},
      {s + "#vorell=+;N", s, "N", 60},
      {s + "#vorell=1.5;N", s, "N", 60},
      // Names.
      {s + "#vorell=5;Rock%20FM", s, "Rock FM", 5},
      {s + "#vorell=5;a;b", s, "a;b", 5},
      {s + "#vorell=5;Rock%3B%20Roll", s, "Rock; Roll", 5},
      {s + "#vorell=5;a+b", s, "a+b", 5},
      {s + "#vorell=5;100%", s, "100%", 5},
      {s + "#vorell=5;%4", s, "%4", 5},
      {s + "#vorell=5;%zz", s, "%zz", 5},
      {s + "#vorell=5;%4g", s, "%4g", 5},
      {s + "#vorell=5;%f0%9F%93%bb", s, kRadio, 5},
      {s + "#vorell=5;" + kRadio + " raw", s, kRadio + " raw", 5},
      {s + "#vorell=5;%FF", s, kBad, 5},
      {s + "#vorell=5;a%F0%9F", s, "a" + kBad, 5},
      {s + "#vorell=5;%20x%20", s, " x ", 5},
      {s + "#vorell=5;%20%20", s, host, 5},
      {s + "#vorell=5;%09%E3%80%80", s, host, 5},
      {s + "#vorell=5;", s, host, 5},
  };
  for (const Case& c : cases) {
    RelayLink got = parse_relay_link(c.link);
    EXPECT_EQ(got.url, c.url) << c.link;
    EXPECT_EQ(got.name, c.name) << c.link;
    EXPECT_EQ(got.minutes, c.minutes) << c.link;
  }
}

TEST(RelayLink, MakingAndReadingBack) {
  // The address is trimmed and its old fragment dropped; the name is trimmed, and spaces, '&', ';'
  // and non-ASCII bytes are percent-encoded.
  EXPECT_EQ(make_relay_link(" http://r.example/s#old ", 30, " Rock & Roll; " + kRadio + " "),
            "http://r.example/s#vorell=30;Rock%20%26%20Roll%3B%20%F0%9F%93%BB");
  // Letters, digits and -_.!~*'() are kept, while #, %, +, / and ? are encoded so the name reads
  // back as written.
  EXPECT_EQ(make_relay_link("http://r/s", 5, "-_.!~*'()az09#%+/?"),
            "http://r/s#vorell=5;-_.!~*'()az09%23%25%2B%2F%3F");

  struct Case {
    std::string address;
    std::int64_t minutes;
    std::string name;
    RelayLink expected;
  };
  // Minutes are limited when the link is made, with 0 and -3 giving 1. Everything from the first
  // '#' in the address is dropped. A blank name falls back to the host, and a newline or tab in a
  // name survives the round trip.
  const Case cases[] = {
      {"http://r/s", 0, "Zero", {"http://r/s", "Zero", 1}},
      {"http://r/s", -3, "Negative", {"http://r/s", "Negative", 1}},
      {"http://r/s", 1441, "Long", {"http://r/s", "Long", 1440}},
      {"HTTPS://R/S", 90, "a;b;c", {"HTTPS://R/S", "a;b;c", 90}},
      {"http://r/s?x=1#frag#more", 60, "50% off #1", {"http://r/s?x=1", "50% off #1", 60}},
      {"http://r:81/s", 45, kRadio + " Radio " + kRadio,
       {"http://r:81/s", kRadio + " Radio " + kRadio, 45}},
      {"http://r:81/s", 45, "   ", {"http://r:81/s", "r:81", 45}},
      {"http://r/s", 7, "line\nfeed\ttab", {"http://r/s", "line\nfeed\ttab", 7}},
  };
  for (const Case& c : cases) {
    const std::string link = make_relay_link(c.address, c.minutes, c.name);
    EXPECT_TRUE(is_link(link)) << link;
    EXPECT_EQ(parse_relay_link(link), c.expected) << link;
  }
}

TEST(RelayLink, LinkSong) {
  const std::string link = "HTTP://radio.example:8000/live?x=1";
  Song song = link_song(link);
  // The title is the host and the duration is the minutes in seconds: the default 60 gives 3600,
  // and the 90 below gives 5400.
  EXPECT_EQ(song, (Song{link, "radio.example:8000", "", "\xF0\x9F\x93\xA1 Relay", 3600.0, 0, "",
                        false, false}));
  EXPECT_EQ(link_song("http://r/s#vorell=90;N").duration, 5400.0);
}

// Counts calls and answers fixed tags, so a test can tell whether a file
// was opened.
std::atomic<int> g_reads{0};
SongTags fake_reader(const fs::path& path) {
  ++g_reads;
  SongTags tags;
  tags.title = "tag title of " + path.filename().string();
  tags.artist = "tag artist";
  tags.album = "tag album";
  tags.duration = 42.5;
  return tags;
}

class SongForPath : public ::testing::Test {
 protected:
  // g_reads is global, so it is reset before each test.
  void SetUp() override { g_reads = 0; }
  TempDir dir_;
};

// The stored song is returned even though the file on disk has changed, and the second entry with
// the same path is ignored. The link's title "r" comes from link_song, not from "Stored link".
TEST_F(SongForPath, LinksAndLibrarySongsOpenNoFile) {
  const std::string file = (dir_.path() / "a.mp3").string();
  write_bytes(file, "changed since");
  const std::vector<Song> songs = {
      Song{"/other.mp3", "Other", "", "", 1.0, 1, "", false, false},
      Song{file, "Stored", "Artist", "Album", 215.0, 7, "1999", true, true},
      Song{file, "Second copy", "", "", std::nullopt, 8, "", false, false},
      Song{"http://r/s", "Stored link", "", "", 1.0, 1, "", false, false},
  };
  // The first song with exactly this path, unchanged.
  EXPECT_EQ(song_for_path(songs, file, &fake_reader), songs[1]);
  // A link is never looked up in the library.
  EXPECT_EQ(song_for_path(songs, "http://r/s", &fake_reader).title, "r");
  EXPECT_EQ(g_reads.load(), 0);
}

TEST_F(SongForPath, OtherPathsAreReadFromTheFile) {
  const fs::path file = dir_.path() / "new.mp3";
  write_bytes(file, "not audio");
  // In utimensat the second entry is the modification time. Its fraction of a second is dropped,
  // so mtime comes out as 1600000000.
  const timespec times[2] = {{1600000000, 0}, {1600000000, 999999999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

  // The library entry's path differs by one trailing byte, so it does not match. The song is read
  // from the file, and year, fixed and live come out empty and false.
  Song song = song_for_path({Song{file.string() + "x", "", "", "", 1.0, 1, "", true, true}},
                            file.string(), &fake_reader);
  EXPECT_EQ(song, (Song{file.string(), "tag title of new.mp3", "tag artist", "tag album", 42.5,
                        1600000000, "", false, false}));
  EXPECT_EQ(g_reads.load(), 1);
}

TEST_F(SongForPath, WithoutTheTrackOpenerNamesComeFromTheFixOrTheFileName) {
  const fs::path missing = dir_.path() / "Artist - Title.mp3";
  // The file does not exist: the title comes from the file name without its extension, duration is
  // absent and mtime is 0.
  Song song = song_for_path({}, missing.string(), &names_only_tags);
  EXPECT_EQ(song.title, "Artist - Title");
  EXPECT_EQ(song.duration, std::nullopt);
  EXPECT_EQ(song.mtime, 0u);

  Library lib;
  lib.fixed[missing.string()] = Fix{"Fixed", "By", "", "", "", false, ""};
  // install_fixed_info changes what song_for_path uses for names in every later call, so the test
  // installs an empty Library again at its end.
  install_fixed_info(lib);
  song = song_for_path({}, missing.string(), &names_only_tags);
  EXPECT_EQ(song.title, "Fixed");
  EXPECT_EQ(song.artist, "By");
  EXPECT_EQ(song.album, "");
  install_fixed_info(Library{});
}

TEST_F(SongForPath, InvalidBytesInAPathAreReplacedInTheSong) {
  const std::string path = (dir_.path() / "bad\xFF.mp3").string();
  // The invalid byte is replaced with kBad in both the song's path and its title.
  Song song = song_for_path({}, path, &names_only_tags);
  EXPECT_EQ(song.path, (dir_.path() / ("bad" + kBad + ".mp3")).string());
  EXPECT_EQ(song.title, "bad" + kBad);
}

TEST(FileMtime, WholeUnixSecondsOrZero) {
  TempDir dir;
  const fs::path file = dir.path() / "f";
  write_bytes(file, "x");
  struct Case {
    timespec mtime;
    std::uint64_t expected;
  };
  // Only whole seconds are kept. A time before 1970 gives 0, and a file that is missing gives 0 as
  // well.
  const Case cases[] = {
      {{1700000000, 999999999}, 1700000000},
      {{0, 0}, 0},
      {{0, 500000000}, 0},
      {{-5, 0}, 0},
  };
  for (const Case& c : cases) {
    const timespec times[2] = {c.mtime, c.mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_EQ(file_mtime(file), c.expected) << c.mtime.tv_sec;
  }
  EXPECT_EQ(file_mtime(dir.path() / "missing"), 0u);
}

}  // namespace
}  // namespace vade::library

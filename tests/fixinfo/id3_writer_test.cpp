// The ID3 writer over small MP3 files written here: the frames it makes,
// what it keeps, and the faults that must leave the file as it was.
#include "fixinfo/id3_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"
#include "fixinfo/id3_bytes.h"
#include "fixinfo/id3_writer_internal.h"

namespace vade::fixinfo {
namespace {

namespace fs = std::filesystem;
using namespace vade::fixinfo::testing;
using vade::testing::read_bytes;
using vade::testing::TempDir;
using vade::testing::write_bytes;

// Drives write_id3_tags over small MP3 files built in a temporary folder from helper byte builders
// (mpeg_frames, v23_tag, v23_text, v23_picture), then parses the result back with read_id3,
// frame_text and frame_picture. Each test writes its input with write_bytes, calls the writer with
// a Fix from fix_of and an optional cover, and compares frame ids, text encodings, kept frames and
// the audio bytes after the tag. A null note means the write happened; any other note is the exact
// message returned, and in those cases the file must keep its old bytes. Folder listings check
// that no copy is left beside the file.
library::Fix fix_of(std::string title, std::string artist = "", std::string album = "", std::string year = "") {
  library::Fix f;
  f.title = std::move(title);
  f.artist = std::move(artist);
  f.album = std::move(album);
  f.year = std::move(year);
  return f;
}

// Sorted so the comparisons do not depend on the order the directory iterator yields entries in;
// any extra entry, such as a leftover copy, makes the expected vector differ.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A cover of n bytes that begins with the PNG signature, which decides the image/png label below;
// an n under eight would cut the signature short, so callers pass at least a thousand.
std::string png_bytes(std::size_t n) {
  std::string b = "\x89PNG\r\n\x1a\n";
  b.resize(n, 'p');
  return b;
}

// The bytes after the leading tag, which the writer must never change.
std::string audio_of(const std::string& bytes) { return bytes.substr(read_id3(bytes).size); }

// Only the last extension counts, in any letter case: a name that is only ".mp3", a trailing
// ".bak", a foreign extension or "mp3" without a dot each get the refusal note and keep the file
// byte for byte.
TEST(Id3Writer, OnlyMp3NamesAreWritten) {
  TempDir dir;
  const std::string audio = mpeg_frames(20);
  struct Case {
    const char* name;
    bool written;
  };
  const Case cases[] = {{"Song.MP3", true},  {"x.Mp3", true},        {"plain.mp3", true}, {"song.m4a", false},
                        {"song.mp3.bak", false}, {".mp3", false}, {"song", false},     {"songmp3", false}};
  for (const Case& c : cases) {
    const fs::path file = dir / c.name;
    write_bytes(file, audio);
    const std::optional<std::string> note = write_id3_tags(file, fix_of("T"), std::nullopt);
    if (c.written) {
      EXPECT_EQ(note, std::nullopt) << c.name;
      // A major version of 3 shows a version 2.3 tag was put in front of audio that had no tag at
      // all.
      EXPECT_EQ(read_id3(read_bytes(file)).major, 3) << c.name;
    } else {
      EXPECT_EQ(note, "Only MP3 files can be changed \u2014 saved in VORELL Vade only.") << c.name;
      EXPECT_EQ(read_bytes(file), audio) << c.name;
    }
  }
}

TEST(Id3Writer, EveryFrameItMakesIsUtf16InAVersion23Tag) {
  TempDir dir;
  const fs::path file = dir / "a.mp3";
  const std::string audio = mpeg_frames(30);
  write_bytes(file, audio);
  const std::string cover = png_bytes(1000);
  ASSERT_EQ(write_id3_tags(file, fix_of("Hello", "\u00dcn\u00efcode \u00c4rtist", "Album", "95"), cover),
            std::nullopt);

  const std::string bytes = read_bytes(file);
  const Id3Tag tag = read_id3(bytes);
  EXPECT_EQ(tag.major, 3);
  EXPECT_EQ(tag.revision, 0);
  EXPECT_EQ(tag.flags, 0);
  std::vector<std::string> ids;
  for (const Id3Frame& f : tag.frames) ids.push_back(f.id);
  // The frame order is fixed: title, artist, album and year, then the picture last.
  EXPECT_EQ(ids, (std::vector<std::string>{"TIT2", "TPE1", "TALB", "TYER", "APIC"}));
  expect_utf16(*tag.all("TIT2").at(0), "Hello");
  expect_utf16(*tag.all("TPE1").at(0), "\u00dcn\u00efcode \u00c4rtist");
  expect_utf16(*tag.all("TALB").at(0), "Album");
  // A two-character year is zero-padded to four, so "95" is stored as "0095".
  expect_utf16(*tag.all("TYER").at(0), "0095");
  const Id3Picture p = frame_picture(*tag.all("APIC").at(0));
  // Encoding 1 is UTF-16 with a byte-order mark; the test also requires that mark to be
  // little-endian and picture type 3, the front cover in ID3v2.
  EXPECT_EQ(p.encoding, 1);
  EXPECT_TRUE(p.description.bom_le);
  EXPECT_EQ(p.description.text, "Cover");
  EXPECT_EQ(p.mime, "image/png");
  EXPECT_EQ(p.type, 3);
  EXPECT_EQ(p.data, cover);
  EXPECT_EQ(audio_of(bytes), audio);
  // The folder holds only the file itself afterwards, so the write leaves no copy behind.
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"a.mp3"});
}

TEST(Id3Writer, TheYearIsOneTyerOfAtLeastFourCharacters) {
  TempDir dir;
  const fs::path file = dir / "y.mp3";
  // Every case starts again from the same file whose old TYER holds "1999", so a refused year
  // shows up as that frame kept.
  const std::string original = v23_tag(v23_text("TIT2", "Old") + v23_text("TYER", "1999")) + mpeg_frames(10);
  struct Case {
    const char* year;
    const char* tyer;
    bool ours;  // written by the writer (UTF-16), not the old frame kept
  };
  // An accepted year is an optional sign and digits, padded to four characters with zeros after
  // the sign: "-1" gives "-001", while "+7" loses its plus and gives "0007". Empty, lettered,
  // doubly signed or eleven-digit years keep the old frame.
  const Case cases[] = {{"95", "0095", true},  {"-1", "-001", true},  {"+7", "0007", true},
                        {"2021", "2021", true}, {"0", "0000", true},   {"abc", "1999", false},
                        {"", "1999", false},     {"12a", "1999", false}, {"+-5", "1999", false},
                        {"99999999999", "1999", false}};
  for (const Case& c : cases) {
    write_bytes(file, original);
    ASSERT_EQ(write_id3_tags(file, fix_of("New", "", "", c.year), std::nullopt), std::nullopt) << c.year;
    const Id3Tag tag = read_id3(read_bytes(file));
    ASSERT_EQ(tag.all("TYER").size(), 1u) << c.year;
    EXPECT_EQ(frame_text(*tag.all("TYER")[0]).text, c.tyer) << c.year;
    // Only a frame the writer made is required to be UTF-16; the kept one may stay in its old
    // encoding.
    if (c.ours) expect_utf16(*tag.all("TYER")[0], c.tyer);
    // No TDRC date frame is added next to TYER.
    EXPECT_TRUE(tag.all("TDRC").empty()) << c.year;
  }
}

TEST(Id3Writer, FramesItDoesNotSetStay) {
  TempDir dir;
  const fs::path file = dir / "k.mp3";
  const std::string audio = mpeg_frames(10);
  write_bytes(file, v23_tag(v23_text("TIT2", "Old title") + v23_text("TPE1", "Old Artist") +
                            v23_text("TALB", "Old Album") + v23_text("TCON", "Rock"), 200) +
                        audio);
  // Empty artist, album and year in the fix leave those frames alone: the old TPE1, TALB and TCON
  // survive, and TIT2 is replaced rather than doubled.
  ASSERT_EQ(write_id3_tags(file, fix_of("New title"), std::nullopt), std::nullopt);
  const std::string bytes = read_bytes(file);
  const Id3Tag tag = read_id3(bytes);
  ASSERT_EQ(tag.all("TIT2").size(), 1u);
  expect_utf16(*tag.all("TIT2")[0], "New title");
  ASSERT_EQ(tag.all("TPE1").size(), 1u);
  EXPECT_EQ(frame_text(*tag.all("TPE1")[0]).text, "Old Artist");
  EXPECT_EQ(frame_text(*tag.all("TALB").at(0)).text, "Old Album");
  EXPECT_EQ(frame_text(*tag.all("TCON").at(0)).text, "Rock");
  EXPECT_EQ(audio_of(bytes), audio);
}

TEST(Id3Writer, TheCoverReplacesOnlyTheFrontCover) {
  TempDir dir;
  const fs::path file = dir / "c.mp3";
  const std::string front(600, 'f'), back(700, 'b');
  // An APIC whose body is only two bytes cannot be read as a picture; the count of two below shows
  // it does not survive a write with a cover.
  const std::string unreadable = v23_frame("APIC", std::string("\0i", 2));
  const std::string original =
      v23_tag(v23_text("TIT2", "Old") + v23_picture(3, front) + v23_picture(4, back) + unreadable) + mpeg_frames(10);
  const std::string gif = "GIF89a" + std::string(994, 'g');
  const std::string webp = "RIFF\x10\0\0\0WEBPVP8 " + std::string(500, 'w');
  struct Case {
    std::string name;
    std::string cover;
    const char* mime;
  };
  // The MIME type follows the bytes, not the name: only data starting with the full PNG signature
  // is image/png, and anything else, a three-byte PNG prefix included, is labelled image/jpeg. A
  // cover of exactly kTagCoverCap bytes is still written.
  const Case cases[] = {{"png", png_bytes(1000), "image/png"},
                        {"gif", gif, "image/jpeg"},
                        {"webp", webp, "image/jpeg"},
                        {"three bytes of a png", "\x89PN", "image/jpeg"},
                        {"at the cap", png_bytes(kTagCoverCap), "image/png"}};
  for (const Case& c : cases) {
    write_bytes(file, original);
    ASSERT_EQ(write_id3_tags(file, fix_of("T"), c.cover), std::nullopt) << c.name;
    const Id3Tag tag = read_id3(read_bytes(file));
    const auto pics = tag.all("APIC");
    // The old front cover goes, the back cover (type 4) stays first, and the new front cover is
    // appended after it.
    ASSERT_EQ(pics.size(), 2u) << c.name;
    const Id3Picture kept = frame_picture(*pics[0]);
    EXPECT_EQ(kept.type, 4) << c.name;
    EXPECT_EQ(kept.data, back) << c.name;
    const Id3Picture added = frame_picture(*pics[1]);
    EXPECT_EQ(added.type, 3) << c.name;
    EXPECT_EQ(added.mime, c.mime) << c.name;
    EXPECT_EQ(added.data, c.cover) << c.name;
  }

  // No cover bytes, or a cover over the cap: the pictures stay as they are.
  const std::string readable = v23_tag(v23_text("TIT2", "Old") + v23_picture(3, front) + v23_picture(4, back)) +
                               mpeg_frames(10);
  // With no cover, or one a single byte over kTagCoverCap, the write still succeeds but both
  // pictures stay in their order, front first.
  for (const std::optional<std::string>& cover : {std::optional<std::string>(), std::optional(png_bytes(kTagCoverCap + 1))}) {
    write_bytes(file, readable);
    ASSERT_EQ(write_id3_tags(file, fix_of("T"), cover), std::nullopt);
    const Id3Tag tag = read_id3(read_bytes(file));
    const auto pics = tag.all("APIC");
    ASSERT_EQ(pics.size(), 2u);
    EXPECT_EQ(frame_picture(*pics[0]).data, front);
    EXPECT_EQ(frame_picture(*pics[0]).type, 3);
    EXPECT_EQ(frame_picture(*pics[1]).data, back);
  }
}

TEST(Id3Writer, TheFileKeepsItsModeAndALinkStaysALink) {
  TempDir dir;
  fs::create_directory(dir / "music");
  const fs::path target = dir / "music" / "target.mp3";
  const std::string audio = mpeg_frames(10);
  write_bytes(target, audio);
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  const fs::path link = dir / "link.mp3";
  // A relative link target, so the check below shows the link was neither resolved nor turned into
  // a regular file.
  fs::create_symlink("music/target.mp3", link);

  ASSERT_EQ(write_id3_tags(link, fix_of("Through a link"), std::nullopt), std::nullopt);
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "music/target.mp3");
  const std::string bytes = read_bytes(target);
  expect_utf16(*read_id3(bytes).all("TIT2").at(0), "Through a link");
  EXPECT_EQ(audio_of(bytes), audio);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The uncommon mode 0640 makes a replacement created with other permission bits fail this check.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(listing(dir / "music"), std::vector<std::string>{"target.mp3"});
  // Neither the target's folder nor the link's folder gains an entry.
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"link.mp3", "music"}));
}

TEST(Id3Writer, FaultsLeaveTheFileAsItWasAndNoCopyBehind) {
  TempDir dir;
  const std::string original = v23_tag(v23_text("TIT2", "Old")) + mpeg_frames(10);
  // Every fault note is the reason wrapped between these two fixed pieces.
  const std::string note_start = "Couldn't write into the file (";
  const std::string note_end = ") \u2014 saved in VORELL Vade only.";

  // A FIFO and a folder under an MP3 name: refused without hanging.
  ASSERT_EQ(::mkfifo((dir / "x.mp3").c_str(), 0644), 0);
  fs::create_directory(dir / "folder.mp3");
  for (const char* name : {"x.mp3", "folder.mp3"}) {
    EXPECT_EQ(write_id3_tags(dir / name, fix_of("T"), std::nullopt),
              note_start + "not a regular file" + note_end) << name;
  }
  // A missing file yields the system's error text with its error number inside the same wrapper.
  EXPECT_EQ(write_id3_tags(dir / "missing.mp3", fix_of("T"), std::nullopt),
            note_start + "No such file or directory (os error 2)" + note_end);

  // The file changes after its copy was made and checked: not replaced.
  const fs::path file = dir / "changed.mp3";
  write_bytes(file, original);
  const std::string touched = original + "more";
  bool called = false;
  // The hook gets the resolved path, not the name passed in; overwriting the file there stands in
  // for another program, and the writer must then give up instead of replacing it.
  const auto note = write_id3_tags(file, fix_of("New"), std::nullopt, [&](const fs::path& real) {
    called = true;
    EXPECT_EQ(real, fs::canonical(file));
    write_bytes(real, touched);
  });
  EXPECT_TRUE(called);
  EXPECT_EQ(note, note_start + "the file was changed by another program meanwhile" + note_end);
  // The other program's bytes stay, and the listing shows no copy left from the abandoned write.
  EXPECT_EQ(read_bytes(file), touched);
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"changed.mp3", "folder.mp3", "x.mp3"}));
}

TEST(Id3Writer, LeadingTagSize) {
  struct Case {
    std::string head;
    std::size_t size;
  };
  // The size is the four syncsafe bytes at offsets six to nine, seven bits each: 02 01 gives
  // 2*128+1 = 257, plus the ten-byte header. Flag 0x10 adds a ten-byte footer only at major
  // version 4. A size byte with its top bit set, a header not starting with "ID3", or fewer than
  // ten bytes give 0.
  const Case cases[] = {
      {std::string("ID3\x03\x00\x00\x00\x00\x02\x01", 10), 10 + 257},
      {std::string("ID3\x04\x00\x10\x00\x00\x00\x05", 10), 10 + 5 + 10},  // footer
      {std::string("ID3\x03\x00\x10\x00\x00\x00\x05", 10), 10 + 5},       // no footer before 2.4
      {std::string("ID3\x03\x00\x00\x00\x00\x80\x00", 10), 0},            // not syncsafe
      {std::string("TAG\x03\x00\x00\x00\x00\x00\x05", 10), 0},
      {"ID3", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(leading_id3v2_size(c.head), c.size);
}

}  // namespace
}  // namespace vade::fixinfo

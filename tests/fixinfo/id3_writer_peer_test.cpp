// The ID3 writer over files ffmpeg made: the audio ffmpeg decodes stays
// the same and ffprobe reads the new tag; and the faults only an
// unprivileged user or a full disk shows (run as such, never skipped).
#include "fixinfo/id3_writer.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/fixtures.h"
#include "common/files.h"
#include "fixinfo/id3_bytes.h"

namespace vade::fixinfo {
namespace {

namespace fs = std::filesystem;
using namespace vade::fixinfo::testing;
using vade::audio::testing::make_picture;
using vade::audio::testing::make_tone;
using vade::audio::testing::run_command;
using vade::audio::testing::shell_quote;
using vade::audio::testing::ToneOptions;
using vade::testing::command_output;
using vade::testing::read_bytes;
using vade::testing::TempDir;
using vade::testing::write_bytes;

// A failed write returns this note around the operating system's error text, and the tests compare
// it whole.
const std::string kNoteStart = "Couldn't write into the file (";
const std::string kNoteEnd = ") \u2014 saved in VORELL Vade only.";

// Sorted file names, used to show that a write leaves no extra file behind in the folder.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string audio_md5(const fs::path& file) {
  // ffmpeg decodes only the audio streams (-map 0:a) and hashes the samples. Tag changes leave the
  // hash alone, while any change to the audio alters it. The result is empty if ffmpeg fails.
  return run_command("ffmpeg -nostdin -v error -i " + shell_quote(file.string()) + " -map 0:a -f md5 -").value_or("");
}

std::string probe_tags(const fs::path& file) {
  // ffprobe prints one "TAG:name=value" line for each of the four tags that is present.
  return run_command("ffprobe -v error -show_entries format_tags=title,artist,album,date -of default=nw=1 " +
                     shell_quote(file.string()))
      .value_or("");
}

std::string png_file(const fs::path& file) {
  // A 32×32 blue PNG made by ffmpeg serves as a real image for the cover.
  EXPECT_TRUE(run_command("ffmpeg -nostdin -v error -y -f lavfi -i color=c=blue:s=32x32 -frames:v 1 " +
                          shell_quote(file.string()) + " 2>&1"));
  return read_bytes(file);
}

library::Fix fix_titled(std::string title) {
  library::Fix fix;
  fix.title = std::move(title);
  return fix;
}

TEST(Id3WriterPeer, FfmpegFilesKeepTheirAudioAndReadBack) {
  TempDir dir;
  const std::string cover = png_file(dir / "cover.png");
  ASSERT_TRUE(make_picture(dir / "front.jpg", 900));
  ASSERT_TRUE(make_picture(dir / "back.jpg", 1100));
  const std::string back = read_bytes(dir / "back.jpg");

  ToneOptions plain;
  // "-id3v2_version 0" makes a file with no ID3v2 tag at all.
  plain.seconds = 2;
  plain.extra = {"-id3v2_version", "0"};
  ToneOptions v24 = plain;
  v24.tags = {{"title", "Old"}, {"artist", "Old Artist"}, {"date", "2019-05-03"}, {"genre", "Rock"}};
  v24.extra = {"-id3v2_version", "4"};
  ToneOptions v1 = plain;
  v1.tags = {{"title", "V1 Title"}, {"artist", "V1 Artist"}, {"date", "1990"}};
  // ffmpeg writes ID3v1 only beside an ID3v2 tag: the test cuts that off.
  v1.extra = {"-write_id3v1", "1"};

  ASSERT_TRUE(make_tone(dir / "none.mp3", plain));
  ASSERT_TRUE(make_tone(dir / "v24.mp3", v24));
  ASSERT_TRUE(make_tone(dir / "v1.mp3", v1));
  {
    const std::string with_v2 = read_bytes(dir / "v1.mp3");
    // Drops the leading ID3v2 tag by its declared size, keeping the audio and the ID3v1 tag at the
    // end.
    write_bytes(dir / "v1.mp3", with_v2.substr(read_id3(with_v2).size));
  }
  // Two pictures: ffmpeg takes each one's type from its comment.
  ASSERT_TRUE(run_command(
      "ffmpeg -nostdin -v error -y -f lavfi -i sine=d=2 -i " + shell_quote((dir / "front.jpg").string()) + " -i " +
      shell_quote((dir / "back.jpg").string()) +
      " -map 0 -map 1 -map 2 -c:v copy -disposition:v attached_pic -metadata:s:v:0 'comment=Cover (front)'"
      " -metadata:s:v:1 'comment=Cover (back)' -id3v2_version 3 " +
      shell_quote((dir / "covers.mp3").string()) + " 2>&1"));
  {
    // These checks confirm the inputs: two APIC frames with the second a back cover (type 4), an
    // ID3v2.3 tag, and a v2.4 file carrying its date in TDRC.
    const Id3Tag before = read_id3(read_bytes(dir / "covers.mp3"));
    ASSERT_EQ(before.all("APIC").size(), 2u);
    ASSERT_EQ(frame_picture(*before.all("APIC")[1]).type, 4);
    ASSERT_EQ(before.major, 3);
    ASSERT_EQ(read_id3(read_bytes(dir / "v24.mp3")).major, 4);
    ASSERT_EQ(read_id3(read_bytes(dir / "v24.mp3")).all("TDRC").size(), 1u);
  }

  for (const char* name : {"none.mp3", "v24.mp3", "v1.mp3", "covers.mp3"}) {
    SCOPED_TRACE(name);
    const fs::path file = dir / name;
    const std::string original = read_bytes(file);
    const std::string md5 = audio_md5(file);
    ASSERT_FALSE(md5.empty());

    library::Fix fix;
    fix.title = "Plain ASCII";
    fix.album = "N\u00e9w Album";
    fix.year = "2021";
    // No note means the tag was written.
    ASSERT_EQ(write_id3_tags(file, fix, cover), std::nullopt);

    const std::string bytes = read_bytes(file);
    const Id3Tag tag = read_id3(bytes);
    // Every input comes out as ID3v2.3. The year goes into TYER, so the v2.4 file's TDRC date is
    // dropped.
    EXPECT_EQ(tag.major, 3);
    EXPECT_EQ(tag.revision, 0);
    expect_utf16(*tag.all("TIT2").at(0), "Plain ASCII");
    expect_utf16(*tag.all("TALB").at(0), "N\u00e9w Album");
    ASSERT_EQ(tag.all("TYER").size(), 1u);
    expect_utf16(*tag.all("TYER")[0], "2021");
    EXPECT_TRUE(tag.all("TDRC").empty());
    std::vector<Id3Picture> fronts, others;
    // Type 3 is the front cover, and exactly one must hold the new cover's bytes.
    for (const Id3Frame* f : tag.all("APIC")) (frame_picture(*f).type == 3 ? fronts : others).push_back(frame_picture(*f));
    ASSERT_EQ(fronts.size(), 1u);
    EXPECT_EQ(fronts[0].data, cover);
    // The MIME type follows the cover's bytes, which are PNG here.
    EXPECT_EQ(fronts[0].mime, "image/png");
    EXPECT_EQ(fronts[0].encoding, 1);
    EXPECT_TRUE(fronts[0].description.bom_le);

    EXPECT_EQ(audio_md5(file), md5);
    const std::string probed = probe_tags(file);
    EXPECT_NE(probed.find("TAG:title=Plain ASCII"), std::string::npos) << probed;
    EXPECT_NE(probed.find("TAG:album=N\u00e9w Album"), std::string::npos) << probed;
    EXPECT_NE(probed.find("TAG:date=2021"), std::string::npos) << probed;
    // The same seven names in every pass show that no temporary or backup file was left beside the
    // songs.
    EXPECT_EQ(listing(dir.path()),
              (std::vector<std::string>{"back.jpg", "cover.png", "covers.mp3", "front.jpg", "none.mp3", "v1.mp3",
                                        "v24.mp3"}));

    const std::string name_s = name;
    if (name_s == "v24.mp3") {
      // The old tag's other frames come back in the new one.
      EXPECT_EQ(frame_text(*tag.all("TPE1").at(0)).text, "Old Artist");
      EXPECT_EQ(frame_text(*tag.all("TCON").at(0)).text, "Rock");
    } else {
      EXPECT_TRUE(tag.all("TPE1").empty());
    }
    if (name_s == "covers.mp3") {
      ASSERT_EQ(others.size(), 1u);
      EXPECT_EQ(others[0].type, 4);
      EXPECT_EQ(others[0].data, back);
    } else {
      EXPECT_TRUE(others.empty());
    }
    if (name_s == "v1.mp3") {
      // The ID3v1 tag stays byte for byte and nothing of it moved up.
      ASSERT_GE(original.size(), 128u);
      EXPECT_EQ(original.substr(original.size() - 128, 3), "TAG");
      // The last 128 bytes of the result equal the original's ID3v1 tag.
      EXPECT_EQ(bytes.substr(bytes.size() - 128), original.substr(original.size() - 128));
    }
  }
}

// Runs the writer as nobody: as root, permissions would not bite.
struct ToolRun {
  int status = -1;
  std::string note;
};
// setpriv drops to the nobody user with no extra groups before running the tool. The tool prints
// the note on standard output, and the exit code tells whether the tag was written.
ToolRun write_as_nobody(const fs::path& file, const std::string& title) {
  int status = 0;
  ToolRun run;
  run.note = command_output("setpriv --reuid=nobody --regid=nogroup --clear-groups " + shell_quote(ID3_WRITE_TOOL) +
                                " " + shell_quote(file.string()) + " " + shell_quote(title),
                            &status);
  // A tool killed by a signal has no exit code and is reported as -1.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(Id3WriterPeer, WhatTheUserMayNotWriteStaysAsItWas) {
  TempDir dir;
  // The parent folder must be enterable by nobody. "open" is writable by everyone, while "closed"
  // is writable only by its owner.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ToneOptions tone;
  tone.extra = {"-id3v2_version", "3"};
  tone.tags = {{"title", "Old"}};
  fs::create_directory(dir / "open");
  fs::create_directory(dir / "closed");
  ASSERT_EQ(::chmod((dir / "open").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((dir / "closed").c_str(), 0755), 0);

  struct Case {
    const char* what;
    fs::path file;
    mode_t mode;
    const char* note;  // nullptr: written
  };
  // In the third case the file itself is writable by everyone, but the write is still refused, so
  // writing depends on the folder as well as the file.
  const Case cases[] = {
      {"a file nobody may write, in a folder anyone may", dir / "open" / "mine.mp3", 0666, nullptr},
      {"a read-only file", dir / "open" / "read-only.mp3", 0444, "Permission denied (os error 13)"},
      {"a file in a read-only folder", dir / "closed" / "song.mp3", 0666, "Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(make_tone(c.file, tone));
    ASSERT_EQ(::chmod(c.file.c_str(), c.mode), 0);
    const std::string original = read_bytes(c.file);
    const std::vector<std::string> names = listing(c.file.parent_path());
    const ToolRun run = write_as_nobody(c.file, "New");
    if (c.note == nullptr) {
      EXPECT_EQ(run.status, 0) << run.note;
      expect_utf16(*read_id3(read_bytes(c.file)).all("TIT2").at(0), "New");
    } else {
      EXPECT_EQ(run.status, 3);
      EXPECT_EQ(run.note, kNoteStart + c.note + kNoteEnd);
      // A refused write leaves the file's bytes untouched.
      EXPECT_EQ(read_bytes(c.file), original);
    }
    // No case, written or refused, adds a file to the folder.
    EXPECT_EQ(listing(c.file.parent_path()), names);
  }
}

// A small tmpfs, unmounted when the test ends.
class SmallDisk {
 public:
  // Mounting needs privilege. The command's output is kept for the failure message, and mounted_
  // records whether it worked.
  SmallDisk(const fs::path& dir, const std::string& size) : dir_(dir) {
    fs::create_directory(dir);
    int status = 0;
    out_ = command_output("mount -t tmpfs -o size=" + size + " tmpfs " + shell_quote(dir.string()) + " 2>&1", &status);
    mounted_ = status == 0;
  }
  // Unmounts only what was mounted, so a failed mount's error is not followed by another.
  ~SmallDisk() {
    if (mounted_) command_output("umount " + shell_quote(dir_.string()) + " 2>&1");
  }
  bool mounted() const { return mounted_; }
  const std::string& output() const { return out_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
  std::string out_;
};

TEST(Id3WriterPeer, AFullDiskLeavesTheFileAsItWas) {
  TempDir dir;
  const fs::path disk = dir / "disk";
  // The disk offers 512 KiB for the whole test.
  SmallDisk small(disk, "512k");
  ASSERT_TRUE(small.mounted()) << "mounting a tmpfs failed: " << small.output();

  // Room for the file and its copy, not for the copy with a big cover; and
  // a file too big to copy at all.
  ToneOptions tone;
  tone.seconds = 5;
  tone.extra = {"-id3v2_version", "3"};
  tone.tags = {{"title", "Old"}};
  const fs::path small_file = disk / "small.mp3";
  ASSERT_TRUE(make_tone(small_file, tone));
  // A 400000-byte cover starting with the PNG signature and padded with 'c'.
  std::string cover = "\x89PNG";
  cover.resize(400'000, 'c');
  const std::string small_original = read_bytes(small_file);
  // The file and one copy fit in 512 KiB, but a copy that also carries the 400000-byte cover does
  // not.
  ASSERT_LT(small_original.size() * 2, 400'000u);
  EXPECT_EQ(write_id3_tags(small_file, fix_titled("New"), cover),
            kNoteStart + "No space left on device (os error 28)" + kNoteEnd);
  EXPECT_EQ(read_bytes(small_file), small_original);
  EXPECT_EQ(listing(disk), std::vector<std::string>{"small.mp3"});

  tone.seconds = 20;
  const fs::path big_file = disk / "big.mp3";
  ASSERT_TRUE(make_tone(big_file, tone));
  const std::string big_original = read_bytes(big_file);
  // Together over 256000 bytes, so the disk cannot hold a copy of the big file beside both
  // originals.
  ASSERT_GT(big_original.size() + small_original.size(), 256'000u);
  // Even with no cover, the write fails for want of room and leaves both files as they were.
  EXPECT_EQ(write_id3_tags(big_file, fix_titled("New"), std::nullopt),
            kNoteStart + "No space left on device (os error 28)" + kNoteEnd);
  EXPECT_EQ(read_bytes(big_file), big_original);
  EXPECT_EQ(listing(disk), (std::vector<std::string>{"big.mp3", "small.mp3"}));
}

}  // namespace
}  // namespace vade::fixinfo

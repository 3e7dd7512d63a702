// fixinfo_apply and fixinfo_undo through the real program's bridge: a real
// library of ffmpeg-made MP3s, the real decks (no audio server, so the
// mixer runs on the wall clock), ffprobe reading the tags back, and a cover
// host that is an HTTPS fake.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "audio/fixtures.h"
#include "common/files.h"
#include "common/program.h"
#include "fixinfo/cover_cache.h"
#include "fixinfo/music_fakes.h"
#include "json/record.h"
#include "json/value.h"

namespace vade::fixinfo {
namespace {

namespace fs = std::filesystem;
using audio::testing::make_picture;
using audio::testing::make_tone;
using audio::testing::run_command;
using audio::testing::shell_quote;
using audio::testing::ToneOptions;
using testing::MusicFake;
using testing::Program;
using testing::read_bytes;
using testing::Reply;
using testing::write_bytes;

constexpr char kPlayingNote[] =
    "It's playing on a deck right now, so the file wasn't changed \u2014 saved in VORELL Vade only.";
constexpr char kRefusal[] = "Can't read the library, so nothing was changed.";

std::string quoted(const std::string& s) { return json::to_text(s, json::Layout::compact); }

std::string probe_tags(const fs::path& file) {
  return run_command("ffprobe -v error -show_entries format_tags=title,artist,album,date -of default=nw=1 " +
                     shell_quote(file.string()))
      .value_or("");
}

std::string text_of(const json::Value& object, const char* key) {
  const json::Value* v = object.find(key);
  return v != nullptr && v->is_string() ? v->text : "<none>";
}

bool flag_of(const json::Value& object, const char* key) {
  const json::Value* v = object.find(key);
  return v != nullptr && v->is_bool() && v->boolean;
}

class FixApplyProgram : public ::testing::Test {
 protected:
  FixApplyProgram()
      : program_(root_, {"CURL_CA_BUNDLE=" + testing::test_authority().ca_file().string(),
                         "XDG_CACHE_HOME=" + (root_ / "cache").string()}) {}

  // `name` in the music folder, tagged "Old <name>" by "Old Artist".
  fs::path song_file(const std::string& name, double seconds) {
    const fs::path file = music_ / name;
    ToneOptions options;
    options.seconds = seconds;
    options.tags = {{"title", "Old " + name}, {"artist", "Old Artist"}, {"album", "Old Album"}};
    EXPECT_TRUE(make_tone(file, options)) << name;
    return file;
  }

  // The program on a library of the music folder, scanned once.
  void start() {
    fs::create_directories(program_.data_dir());
    write_bytes(program_.data_dir() / "library.json",
                R"({"folders":[)" + quoted(music_.string()) + R"(],"files":[],"songs":[],"fixed":{}})");
    ASSERT_NO_FATAL_FAILURE(program_.start());
    const Reply r = program_.call("library_scan");
    ASSERT_EQ(r.status, 200) << r.body;
  }

  Reply apply(const fs::path& file, const std::string& fix, bool write_file) {
    return program_.call("fixinfo_apply", R"({"path":)" + quoted(file.string()) + R"(,"fix":)" + fix +
                                              R"(,"writeFile":)" + (write_file ? "true" : "false") + "}");
  }
  Reply undo(const fs::path& file) {
    return program_.call("fixinfo_undo", R"({"path":)" + quoted(file.string()) + "}");
  }

  Reply load(int deck, const fs::path& file) {
    return program_.call("deck_load",
                         R"({"deck":)" + std::to_string(deck) + R"(,"path":)" + quoted(file.string()) + "}");
  }

  json::Value deck(std::size_t index) {
    const Reply r = program_.call("mixer_status");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body).find("decks")->items.at(index);
  }

  // Polls mixer_status until the deck plays; generous for a busy machine.
  bool wait_playing(std::size_t index) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (flag_of(deck(index), "playing")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  json::Value library_file() { return json::parse(read_bytes(program_.data_dir() / "library.json")); }

  static void SetUpTestSuite() { testing::trust_test_authority(); }

  testing::TempDir root_;
  fs::path music_ = [this] {
    fs::create_directories(root_ / "music");
    return root_ / "music";
  }();
  MusicFake cover_host_;
  Program program_;
};

TEST_F(FixApplyProgram, APausedDeckShowsTheFixAndTheFileTakesItsTagsAndCover) {
  const fs::path a = song_file("a.mp3", 5.0);
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(load(0, a).status, 200);
  const fs::path picture_file = root_ / "cover.jpg";
  ASSERT_TRUE(make_picture(picture_file, 2000));
  const std::string picture = read_bytes(picture_file);
  cover_host_.answer({200, picture});

  const Reply r = apply(a,
                        R"({"title":"  Hello ","artist":"Adele","album":"25","year":" 2015-10-23",)"
                        R"("cover":)" + quoted(cover_host_.base_url() + "/25.jpg") +
                            R"(,"live":false,"source":"iTunes","unknown":1})",
                        true);
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value answer = json::parse(r.body);
  ASSERT_EQ(answer.members.size(), 2u);
  EXPECT_EQ(answer.members[0].key, "song");
  EXPECT_EQ(answer.members[1].key, "note");
  EXPECT_EQ(text_of(answer, "note"), "");
  const json::Value& song = *answer.find("song");
  EXPECT_EQ(text_of(song, "title"), "Hello");
  EXPECT_EQ(text_of(song, "year"), "2015");
  EXPECT_TRUE(flag_of(song, "fixed"));

  const json::Value track = *deck(0).find("track");
  EXPECT_EQ(text_of(track, "title"), "Hello");
  EXPECT_EQ(text_of(track, "artist"), "Adele");
  EXPECT_EQ(text_of(track, "album"), "25");

  EXPECT_EQ(probe_tags(a), "TAG:title=Hello\nTAG:artist=Adele\nTAG:album=25\nTAG:date=2015\n");
  const CoverFiles cached(root_ / "cache" / "dar.uduri.vozadazi" / "covers", "Adele", "Hello");
  EXPECT_EQ(read_bytes(cached.hit), picture);
  const json::Value fixed = *library_file().find("fixed")->find(a.string());
  EXPECT_EQ(text_of(fixed, "source"), "iTunes");
  EXPECT_EQ(text_of(fixed, "cover"), cover_host_.base_url() + "/25.jpg");

  // The file's own tags are now the fix's; undo reads them, not the fix.
  const Reply u = undo(a);
  ASSERT_EQ(u.status, 200) << u.body;
  const json::Value undone = json::parse(u.body);
  EXPECT_EQ(text_of(undone, "title"), "Hello");
  EXPECT_FALSE(flag_of(undone, "fixed"));
  EXPECT_TRUE(library_file().find("fixed")->members.empty());
}

TEST_F(FixApplyProgram, APlayingFileStaysAsItIsAndUndoPutsItsOwnTagsBack) {
  const fs::path b = song_file("b.mp3", 120.0);
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string bytes = read_bytes(b);
  ASSERT_EQ(load(1, b).status, 200);
  ASSERT_EQ(program_.call("deck_cmd", R"({"deck":1,"cmd":"play"})").status, 200);
  ASSERT_TRUE(wait_playing(1));

  const Reply r = apply(b, R"({"title":"Hello","artist":"Adele","album":"25"})", true);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text_of(json::parse(r.body), "note"), kPlayingNote);
  EXPECT_EQ(read_bytes(b), bytes);
  const json::Value track = *deck(1).find("track");
  EXPECT_EQ(text_of(track, "title"), "Hello");
  EXPECT_EQ(text_of(track, "artist"), "Adele");
  EXPECT_TRUE(flag_of(deck(1), "playing"));

  const Reply u = undo(b);
  ASSERT_EQ(u.status, 200) << u.body;
  const json::Value undone = json::parse(u.body);
  EXPECT_EQ(text_of(undone, "title"), "Old b.mp3");
  EXPECT_EQ(text_of(undone, "artist"), "Old Artist");
  EXPECT_EQ(text_of(undone, "album"), "Old Album");
  EXPECT_FALSE(flag_of(undone, "fixed"));
  const json::Value listed = library_file().find("songs")->items.at(0);
  EXPECT_EQ(text_of(listed, "title"), "Old b.mp3");
  EXPECT_EQ(read_bytes(b), bytes);

  // A title of spaces changes nothing anywhere.
  const Reply blank = apply(b, R"({"title":"   "})", false);
  EXPECT_EQ(blank.body, "The title can't be empty.");
  EXPECT_TRUE(library_file().find("fixed")->members.empty());
}

TEST_F(FixApplyProgram, ADamagedLibraryIsNeverSavedOver) {
  const fs::path a = song_file("a.mp3", 1.0);
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string bytes = read_bytes(a);
  write_bytes(program_.data_dir() / "library.json", R"({"songs":[{"path":)");

  const Reply r = apply(a, R"({"title":"Hello"})", true);
  EXPECT_NE(r.status, 200);
  EXPECT_EQ(r.body, kRefusal);
  const Reply u = undo(a);
  EXPECT_NE(u.status, 200);
  EXPECT_EQ(u.body, kRefusal);
  EXPECT_EQ(read_bytes(program_.data_dir() / "library.json"), R"({"songs":[{"path":)");
  EXPECT_EQ(read_bytes(a), bytes);
}

TEST_F(FixApplyProgram, FixesAndScansAtOnceLoseNeithersChange) {
  constexpr int kSongs = 8;
  constexpr int kNewFiles = 4;
  std::vector<fs::path> songs;
  for (int i = 0; i < kSongs; ++i) songs.push_back(song_file("s" + std::to_string(i) + ".mp3", 0.5));
  std::vector<fs::path> new_files;
  for (int i = 0; i < kNewFiles; ++i) {
    const fs::path scratch = root_ / ("n" + std::to_string(i) + ".mp3");
    ToneOptions options;
    options.seconds = 0.5;
    ASSERT_TRUE(make_tone(scratch, options));
    new_files.push_back(scratch);
  }
  ASSERT_NO_FATAL_FAILURE(start());

  // A fix-all run on one thread, scans finding new files on another.
  std::thread scans([&] {
    for (const fs::path& file : new_files) {
      fs::rename(file, music_ / file.filename());
      const Reply r = program_.call("library_scan");
      EXPECT_EQ(r.status, 200) << r.body;
    }
  });
  for (int i = 0; i < kSongs; ++i) {
    const Reply r = apply(songs[i], R"({"title":"Fixed )" + std::to_string(i) + R"(","source":"you"})", false);
    EXPECT_EQ(r.status, 200) << r.body;
  }
  scans.join();

  const json::Value library = library_file();
  EXPECT_EQ(library.find("fixed")->members.size(), static_cast<std::size_t>(kSongs));
  std::vector<std::string> listed;
  for (const json::Value& song : library.find("songs")->items) {
    listed.push_back(text_of(song, "path"));
    if (fs::path(text_of(song, "path")).filename().string().starts_with("s")) {
      EXPECT_TRUE(flag_of(song, "fixed")) << text_of(song, "path");
      EXPECT_EQ(text_of(song, "title").rfind("Fixed ", 0), 0u) << text_of(song, "title");
    }
  }
  for (const fs::path& file : new_files) {
    const std::string path = (music_ / file.filename()).string();
    EXPECT_NE(std::find(listed.begin(), listed.end(), path), listed.end()) << path;
  }
  EXPECT_EQ(listed.size(), static_cast<std::size_t>(kSongs + kNewFiles));
}

}  // namespace
}  // namespace vade::fixinfo

// fixinfo_apply and fixinfo_undo through the real program's bridge: a real
// library of ffmpeg-made MP3s, the real decks (no audio server, so the
// mixer runs on the wall clock), ffprobe reading the tags back, and a cover
// host that is an HTTPS fake.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "audio/fixtures.h"
#include "common/files.h"
#include "common/program.h"
#include "fixinfo/cover_cache.h"
#include "fixinfo/music_service_fake.h"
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
using testing::MusicServiceFake;
using testing::Program;
using testing::read_bytes;
using testing::Reply;
using testing::write_bytes;

// The exact note an apply call returns when the file is loaded on a playing deck. It is compared
// in full, so any change in wording fails the test.
constexpr char kPlayingNote[] =
    "It's playing on a deck right now, so the file wasn't changed \u2014 saved in VORELL Vade only.";
// One body shared by apply and undo when library.json can't be parsed.
constexpr char kRefusal[] = "Can't read the library, so nothing was changed.";

// Compact JSON text of the string, quoted and escaped, so paths and URLs can be spliced into
// request bodies built by hand.
std::string as_quoted(const std::string& s) { return json::to_text(s, json::Layout::compact); }

// nw=1 drops ffprobe's section wrappers, leaving one "TAG:key=value" line for each of the four
// asked-for tags. A failed command gives "" and the comparison fails.
std::string probe_tags(const fs::path& file) {
  return run_command("ffprobe -v error -show_entries format_tags=title,artist,album,date -of default=nw=1 " +
                     shell_quote(file.string()))
      .value_or("");
}

std::string text_of(const json::Value& object, const char* key) {
  const json::Value* v = object.find(key);
  return v != nullptr && v->is_string() ? v->text : "<none>";
}

// A missing or non-bool value counts as false, so EXPECT_FALSE on "fixed" also passes when the key
// is absent.
bool flag_of(const json::Value& object, const char* key) {
  const json::Value* v = object.find(key);
  return v != nullptr && v->is_bool() && v->boolean;
}

// Sorted so that comparisons don't depend on the order the directory happens to list in.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Whether `file` is exactly `head` followed by zero bytes up to `size`,
// read a piece at a time.
bool is_head_then_zeros(const fs::path& file, const std::string& head, std::uintmax_t size) {
  std::error_code ec;
  // A size mismatch or a stat error fails the check before any reading. With ec set, file_size
  // returns -1, which is unequal to any size used here.
  if (fs::file_size(file, ec) != size || ec) return false;
  std::ifstream in(file, std::ios::binary);
  std::string got(head.size(), '\0');
  if (!in.read(got.data(), static_cast<std::streamsize>(got.size())) || got != head) return false;
  // Reading in 1 MiB pieces keeps the 64 MiB file from being held in memory at once.
  std::vector<char> piece(1 << 20);
  // The last short read sets failbit but still leaves gcount() above zero, so the tail is checked
  // too. The loop ends only on a read of zero bytes.
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
    const auto n = static_cast<std::size_t>(in.gcount());
    const auto end = piece.begin() + static_cast<std::ptrdiff_t>(n);
    if (std::any_of(piece.begin(), end, [](char c) { return c != 0; })) return false;
  }
  return true;
}

// Waits (up to `limit`) for a name starting with `prefix` to be made in
// the folder `fd` watches; true when one was.
bool wait_created(int fd, const std::string& prefix, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  alignas(inotify_event) char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // The 50 ms poll lets the deadline be checked even when no events arrive.
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // Events have variable length: a fixed header followed by ev->len name bytes. The walk steps
    // by both and stops at the bytes actually read.
    for (char* at = buf; n > 0 && at < buf + n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(at);
      // Events with len 0 carry no name and are skipped.
      if (ev->len > 0 && std::string(ev->name).starts_with(prefix)) return true;
      at += sizeof(inotify_event) + ev->len;
    }
  }
  return false;
}

// Members are built in declaration order, so root_ exists before music_ creates its folder and
// before program_ is given root_. The program's environment points curl at the fake's CA file and
// puts its cache under root_/cache.
class FixApplyProgram : public ::testing::Test {
 protected:
  FixApplyProgram()
      : program_(root_, {"CURL_CA_BUNDLE=" + testing::MusicServiceFake::ca_file().string(),
                         "XDG_CACHE_HOME=" + (root_ / "cache").string()}) {}

  // `name` in the music folder, tagged "Old <name>" by "Old Artist".
  fs::path song_file(const std::string& name, double seconds) {
    const fs::path file = music_ / name;
    ToneOptions options;
    options.seconds = seconds;
    // These tags are what undo is later expected to bring back, as in "Old b.mp3".
    options.tags = {{"title", "Old " + name}, {"artist", "Old Artist"}, {"album", "Old Album"}};
    EXPECT_TRUE(make_tone(file, options)) << name;
    return file;
  }

  // The program on a library of the music folder, scanned once.
  void start() {
    fs::create_directories(program_.data_dir());
    // The library is seeded with only the music folder and empty lists, so the first scan is what
    // fills "songs".
    write_bytes(program_.data_dir() / "library.json",
                R"({"folders":[)" + as_quoted(music_.string()) + R"(],"files":[],"songs":[],"fixed":{}})");
    ASSERT_NO_FATAL_FAILURE(program_.start());
    const Reply r = program_.call("library_scan");
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // `fix` is raw JSON text spliced in as is, so tests can send malformed or extra fields exactly
  // as written.
  Reply apply(const fs::path& file, const std::string& fix, bool write_file) {
    return program_.call("fixinfo_apply", R"({"path":)" + as_quoted(file.string()) + R"(,"fix":)" + fix +
                                              R"(,"writeFile":)" + (write_file ? "true" : "false") + "}");
  }
  Reply undo(const fs::path& file) {
    return program_.call("fixinfo_undo", R"({"path":)" + as_quoted(file.string()) + "}");
  }

  Reply load(int deck, const fs::path& file) {
    return program_.call("deck_load",
                         R"({"deck":)" + std::to_string(deck) + R"(,"path":)" + as_quoted(file.string()) + "}");
  }

  json::Value deck(std::size_t index) {
    const Reply r = program_.call("mixer_status");
    EXPECT_EQ(r.status, 200) << r.body;
    // at() throws if the deck index is past the list. "decks" is taken to be present in any 200
    // reply.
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

  // Reads the file on disk rather than asking the program, so the checks see what was actually
  // saved.
  json::Value library_file() { return json::parse(read_bytes(program_.data_dir() / "library.json")); }

  // setenv with overwrite 1 sets the variable in this test process too, once for the suite, and
  // child processes inherit it.
  static void SetUpTestSuite() { setenv("CURL_CA_BUNDLE", testing::MusicServiceFake::ca_file().c_str(), 1); }

  testing::TempDir root_;
  // The folder is created during member construction, which is why root_ must be declared first.
  fs::path music_ = [this] {
    fs::create_directories(root_ / "music");
    return root_ / "music";
  }();
  MusicServiceFake cover_host_;
  Program program_;
};

TEST_F(FixApplyProgram, APausedDeckShowsTheFixAndTheFileTakesItsTagsAndCover) {
  const fs::path a = song_file("a.mp3", 5.0);
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(load(0, a).status, 200);
  const fs::path picture_file = root_ / "cover.jpg";
  // 2000 is passed to make_picture for the cover the fake will serve.
  ASSERT_TRUE(make_picture(picture_file, 2000));
  const std::string picture = read_bytes(picture_file);
  // The fake answers the cover request with these bytes and status 200.
  cover_host_.answer({200, picture});

  // The padded title, the full date with a leading space and the unknown key test input cleanup:
  // the reply shows "Hello" and "2015", and the extra key doesn't cause a refusal.
  const Reply r = apply(a,
                        R"({"title":"  Hello ","artist":"Adele","album":"25","year":" 2015-10-23",)"
                        R"("cover":)" + as_quoted(cover_host_.url("") + "/25.jpg") +
                            R"(,"live":false,"source":"iTunes","unknown":1})",
                        true);
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value answer = json::parse(r.body);
  // The reply holds exactly "song" then "note". An empty note means the file itself was written.
  ASSERT_EQ(answer.members.size(), 2u);
  EXPECT_EQ(answer.members[0].key, "song");
  EXPECT_EQ(answer.members[1].key, "note");
  EXPECT_EQ(text_of(answer, "note"), "");
  const json::Value& song = *answer.find("song");
  EXPECT_EQ(text_of(song, "title"), "Hello");
  EXPECT_EQ(text_of(song, "year"), "2015");
  EXPECT_TRUE(flag_of(song, "fixed"));

  // A loaded but paused deck shows the fixed tags at once.
  const json::Value track = *deck(0).find("track");
  EXPECT_EQ(text_of(track, "title"), "Hello");
  EXPECT_EQ(text_of(track, "artist"), "Adele");
  EXPECT_EQ(text_of(track, "album"), "25");

  // The date tag holds the year only, not the full date that was sent.
  EXPECT_EQ(probe_tags(a), "TAG:title=Hello\nTAG:artist=Adele\nTAG:album=25\nTAG:date=2015\n");
  // The cover is cached under the cache home, keyed by the fixed artist and title, and holds the
  // served bytes unchanged.
  const CoverFiles cached(root_ / "cache" / "dar.uduri.vozadazi" / "covers", "Adele", "Hello");
  EXPECT_EQ(read_bytes(cached.hit), picture);
  // The fix is stored under the file's path with its source and cover URL.
  const json::Value fixed = *library_file().find("fixed")->find(a.string());
  EXPECT_EQ(text_of(fixed, "source"), "iTunes");
  EXPECT_EQ(text_of(fixed, "cover"), cover_host_.url("") + "/25.jpg");

  // The file's own tags are now the fix's; undo reads them, not the fix.
  const Reply u = undo(a);
  ASSERT_EQ(u.status, 200) << u.body;
  const json::Value undone = json::parse(u.body);
  EXPECT_EQ(text_of(undone, "title"), "Hello");
  EXPECT_FALSE(flag_of(undone, "fixed"));
  EXPECT_TRUE(library_file().find("fixed")->members.empty());
}

TEST_F(FixApplyProgram, APlayingFileStaysAsItIsAndUndoPutsItsOwnTagsBack) {
  // 120 seconds keeps the deck playing for the whole test.
  const fs::path b = song_file("b.mp3", 120.0);
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string bytes = read_bytes(b);
  ASSERT_EQ(load(1, b).status, 200);
  ASSERT_EQ(program_.call("deck_cmd", R"({"deck":1,"cmd":"play"})").status, 200);
  ASSERT_TRUE(wait_playing(1));

  // writeFile is true, but the file is playing, so the fix is stored only in the library and the
  // note says so.
  const Reply r = apply(b, R"({"title":"Hello","artist":"Adele","album":"25"})", true);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text_of(json::parse(r.body), "note"), kPlayingNote);
  EXPECT_EQ(read_bytes(b), bytes);
  const json::Value track = *deck(1).find("track");
  EXPECT_EQ(text_of(track, "title"), "Hello");
  EXPECT_EQ(text_of(track, "artist"), "Adele");
  // Applying the fix neither stops nor reloads the deck.
  EXPECT_TRUE(flag_of(deck(1), "playing"));

  // The file was never written, so undo brings back its original tags and the listed song follows.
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
  // The library is truncated mid-object after the scan, standing for a damaged library file.
  write_bytes(program_.data_dir() / "library.json", R"({"songs":[{"path":)");

  const Reply r = apply(a, R"({"title":"Hello"})", true);
  EXPECT_NE(r.status, 200);
  EXPECT_EQ(r.body, kRefusal);
  const Reply u = undo(a);
  EXPECT_NE(u.status, 200);
  EXPECT_EQ(u.body, kRefusal);
  // Neither call rewrote the damaged file or touched the song.
  EXPECT_EQ(read_bytes(program_.data_dir() / "library.json"), R"({"songs":[{"path":)");
  EXPECT_EQ(read_bytes(a), bytes);
}

TEST_F(FixApplyProgram, WhateverHappensToTheFoldersNameDuringTheWriteNoCopyStays) {
  ASSERT_NO_FATAL_FAILURE(start());
  // A real tone made large with a sparse tail: its copy and check take long
  // enough for the folder to be moved while the copy is being written.
  constexpr std::uintmax_t kSize = 64ull << 20;
  const fs::path tone = song_file("tone.mp3", 1.0);
  // The whole small tone becomes the head of the big file.
  const std::string head = read_bytes(tone);
  const std::string note_start = "Couldn't write into the file (";
  const std::string note_end = ") \u2014 saved in VORELL Vade only.";

  struct Case {
    const char* what;
    // Runs the moment the hidden copy appears in `folder`.
    std::function<void(const fs::path& folder)> meddle;
    std::string note;  // empty: written
  };
  const fs::path moved = root_ / "moved";
  const Case cases[] = {
      {"nothing happens", nullptr, ""},
      {"the folder is renamed", [&](const fs::path& folder) { fs::rename(folder, moved); },
       note_start + "No such file or directory (os error 2)" + note_end},
      {"the folder is renamed and another made in its place",
       [&](const fs::path& folder) {
         fs::rename(folder, moved);
         fs::create_directory(folder);
         write_bytes(folder / "big.mp3", "another file");
       },
       note_start + "the file was changed by another program meanwhile" + note_end},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = root_ / "album";
    // Clears whatever the previous case left behind.
    fs::remove_all(folder);
    fs::remove_all(moved);
    fs::create_directory(folder);
    const fs::path big = folder / "big.mp3";
    write_bytes(big, head);
    // Extends the file with zeros up to kSize, which is what is_head_then_zeros later expects.
    fs::resize_file(big, kSize);

    // Non-blocking, so the read in wait_created never stalls past its poll.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_CREATE), 0);
    Reply r;
    // The apply call blocks until done, so it runs on its own thread while this one watches for
    // the copy.
    std::thread applying([&] { r = apply(big, R"({"title":"New title","artist":"New artist"})", true); });
    // The hidden copy is named from a dot, the file name and ".tmp.", so it is seen the moment it
    // is created.
    const bool seen = wait_created(watch, ".big.mp3.tmp.", std::chrono::seconds(30));
    if (seen && c.meddle) c.meddle(folder);
    applying.join();
    ::close(watch);
    // Asserted only after the join and close, so a failure leaves no thread running and no
    // descriptor open.
    ASSERT_TRUE(seen) << "no hidden copy was made";

    // Every case still answers 200. Failures are reported through the note, not the status.
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(text_of(json::parse(r.body), "note"), c.note);
    // In the untouched case only big.mp3 remains, so the temporary copy was renamed into place.
    if (!c.meddle) {
      EXPECT_EQ(listing(folder), std::vector<std::string>{"big.mp3"});
      // The new title, UTF-16 with a byte-order mark, in the tag at the start.
      std::string title = "\xff\xfe";
      for (char ch : std::string("New title")) title += {ch, '\0'};
      std::ifstream in(big, std::ios::binary);
      std::string start(4096, '\0');
      in.read(start.data(), static_cast<std::streamsize>(start.size()));
      EXPECT_NE(start.find(title), std::string::npos);
      continue;
    }
    // The original is as it was, wherever its folder went, and no copy is
    // left beside it.
    EXPECT_EQ(listing(moved), std::vector<std::string>{"big.mp3"});
    EXPECT_TRUE(is_head_then_zeros(moved / "big.mp3", head, kSize));
    // Only the third case makes a new folder, and its other file must survive unchanged.
    if (fs::exists(folder)) {
      EXPECT_EQ(listing(folder), std::vector<std::string>{"big.mp3"});
      EXPECT_EQ(read_bytes(folder / "big.mp3"), "another file");
    }
  }
}

TEST_F(FixApplyProgram, FixesAndScansAtOnceLoseNeithersChange) {
  constexpr int kSongs = 8;
  constexpr int kNewFiles = 4;
  std::vector<fs::path> songs;
  for (int i = 0; i < kSongs; ++i) songs.push_back(song_file("s" + std::to_string(i) + ".mp3", 0.5));
  std::vector<fs::path> new_files;
  for (int i = 0; i < kNewFiles; ++i) {
    // The new files are made outside the music folder and moved in one at a time, so each scan
    // finds one more.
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
  // writeFile false makes every fix a change to library.json alone, racing the scans' saves.
  for (int i = 0; i < kSongs; ++i) {
    const Reply r = apply(songs[i], R"({"title":"Fixed )" + std::to_string(i) + R"(","source":"you"})", false);
    EXPECT_EQ(r.status, 200) << r.body;
  }
  scans.join();

  const json::Value library = library_file();
  // All eight fixes must survive the concurrent scans.
  EXPECT_EQ(library.find("fixed")->members.size(), static_cast<std::size_t>(kSongs));
  std::vector<std::string> listed;
  for (const json::Value& song : library.find("songs")->items) {
    listed.push_back(text_of(song, "path"));
    // Only the fixed songs' names start with "s". The moved files start with "n".
    if (fs::path(text_of(song, "path")).filename().string().starts_with("s")) {
      EXPECT_TRUE(flag_of(song, "fixed")) << text_of(song, "path");
      EXPECT_EQ(text_of(song, "title").rfind("Fixed ", 0), 0u) << text_of(song, "title");
    }
  }
  for (const fs::path& file : new_files) {
    const std::string path = (music_ / file.filename()).string();
    EXPECT_NE(std::find(listed.begin(), listed.end(), path), listed.end()) << path;
  }
  // Twelve entries: each song listed once, with nothing duplicated or lost.
  EXPECT_EQ(listed.size(), static_cast<std::size_t>(kSongs + kNewFiles));
}

}  // namespace
}  // namespace vade::fixinfo

// The archive card's commands end to end: the program in browser mode,
// its dialogs answered from a file, called over the bridge; recorded files
// played back through the asset route the page loads them from, and only
// from the archive folders the program records into.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "broadcast/archive/archive_manifest.h"
#include "common/archive_fixture.h"
#include "common/files.h"
#include "common/program.h"
#include "json/value.h"
#include "json/writer.h"

namespace {

namespace fs = std::filesystem;
using vade::broadcast::ArchiveEntry;
using vade::testing::ArchiveFixture;
using vade::testing::command_output;
using vade::testing::Program;
using vade::testing::read_bytes;
using vade::testing::Reply;
using vade::testing::TempDir;
using vade::testing::write_bytes;

// The tail of the refusal text that pick_archive_folder returns; the test builds the expected body
// around it.
const std::string kNoWrite = "). Pick another folder, like Music or a folder on another drive.";

// Gives the text as a JSON string literal, so it can be spliced into bridge arguments and compared
// with reply bodies.
std::string quoted(const std::string& text) {
  std::string out;
  vade::json::append_escaped(out, text);
  return out;
}

// What the page's convertFileSrc does to a path: encodeURIComponent.
std::string encode_uri_component(const std::string& text) {
  // Besides ASCII letters and digits, these are the only characters encodeURIComponent leaves
  // unescaped.
  static const std::string kKept = "-_.!~*'()";
  std::string out;
  char buf[4];
  for (unsigned char c : text) {
    // The c < 0x80 check escapes bytes that a locale might count as letters, so every byte of a
    // multi-byte character is encoded.
    if (std::isalnum(c) != 0 && c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (kKept.find(static_cast<char>(c)) != std::string::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      // Each byte becomes %XX, for example a space becomes %20 and '/' becomes %2F, so the whole
      // path travels as one URL segment; buf holds the three characters plus the NUL.
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

class ArchiveBridge : public ::testing::Test {
 protected:
  // The answers file is emptied before start, so no dialog answer is left over; then the fixture's
  // folder is saved as the archive folder, and a body of "null" means the save succeeded.
  void SetUp() override {
    write_bytes(answers_, "");
    ASSERT_NO_FATAL_FAILURE(program_.start());
    const Reply saved = program_.call(
        "save_settings", R"({"settings":{"archive":{"folder":)" + quoted(folder()) + "}}}");
    ASSERT_EQ(saved.body, "null");
  }

  std::string folder() const { return archive_.folder(); }

  // A short MP3 made by ffmpeg, listed in the manifest.
  ArchiveEntry plant(const std::string& name, std::int64_t created) {
    // The file goes into the fixture's month folder, the one listed in the manifest that the
    // archive commands check.
    const fs::path file = archive_.month() / name;
    fs::create_directories(file.parent_path());
    // ffmpeg always writes to this fixed name, so planted names with spaces or symbols never pass
    // through the shell; the rename then gives the file its real name.
    const fs::path made = root_ / "made.mp3";
    int status = -1;
    command_output(
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:duration=1 "
        "-c:a libmp3lame -b:a 64k '" +
            made.string() + "'",
        &status);
    EXPECT_EQ(status, 0) << "ffmpeg failed";
    fs::rename(made, file);
    // The entry takes its size from disk and records 64 kbps, the bitrate passed to ffmpeg.
    return archive_.list(ArchiveEntry{file.string(), created, fs::file_size(file), false, 64});
  }

  // Lists a path in the manifest as it is written, whatever it names.
  void list(const std::string& path) { archive_.list(ArchiveEntry{path, 1, 4, false, 64}); }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", program_.port());
    // With URL encoding off, the percent-encoded path from encode_uri_component is sent as it is
    // and not encoded a second time.
    c.set_url_encode(false);
    c.set_read_timeout(30, 0);
    return c;
  }

  std::string asset_prefix() const { return program_.media_prefix("asset"); }

  // The asset route's status for a path, as the page would ask for it.
  int asset_status(const std::string& prefix, const std::string& path) const {
    auto res = client().Get(prefix + encode_uri_component(path));
    // A status of 0 means no response arrived.
    return res ? res->status : 0;
  }

  Reply play(const std::string& folder, const std::string& path) {
    return program_.call("archive_play",
                         R"({"folder":)" + quoted(folder) + R"(,"path":)" + quoted(path) + "}");
  }
  Reply keep(const std::string& folder, const std::string& path) {
    return program_.call("set_keep", R"({"folder":)" + quoted(folder) + R"(,"path":)" +
                                         quoted(path) + R"(,"keep":true})");
  }

  // Members are initialised in declaration order: answers_ and base_ need root_, archive_ needs
  // base_, and program_ needs answers_, so this order must stay.
  TempDir root_;
  const fs::path answers_ = root_ / "dialogs";
  const fs::path base_ = root_ / "Radio Archives";
  ArchiveFixture archive_{base_, 64};
  // The environment variable makes the program answer its dialogs from answers_, one line per
  // dialog, and log each request to answers_ with ".log" appended.
  Program program_{root_, {"VORELL_TEST_DIALOGS=" + answers_.string()}};
};

TEST_F(ArchiveBridge, PickArchiveFolderProbesTheChosenFolder) {
  const fs::path chosen = root_ / "Shows";
  fs::create_directories(chosen);
  write_bytes(root_ / "a file", "x");
  // The three answer lines are read in order: a real folder, a cancel (null), and a path that
  // names a regular file.
  write_bytes(answers_,
              quoted(chosen.string()) + "\nnull\n" + quoted((root_ / "a file").string()) + "\n");

  const Reply ok = program_.call("pick_archive_folder");
  EXPECT_EQ(ok.status, 200);
  // The chosen folder comes back with the {year}/{month} template appended.
  EXPECT_EQ(ok.body, quoted(chosen.string() + "/{year}/{month}"));
  EXPECT_TRUE(fs::is_empty(chosen)) << "the probe file was left behind";

  const Reply cancelled = program_.call("pick_archive_folder");
  EXPECT_EQ(cancelled.status, 200);
  EXPECT_EQ(cancelled.body, "null");

  const Reply refused = program_.call("pick_archive_folder");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "The system won't let VORELL save in " + (root_ / "a file").string() +
                              " (Not a directory (os error 20)" + kNoWrite);

  const std::string line =
      R"({"kind":"pick_folder","title":"Where should VORELL save your archives?"})";
  // Each of the three calls logs the same request line, including the cancelled one and the
  // refused one.
  EXPECT_EQ(read_bytes(answers_.string() + ".log"), line + "\n" + line + "\n" + line + "\n");
}

TEST_F(ArchiveBridge, KeepMarkShowsInTheList) {
  const ArchiveEntry older = plant("older.mp3", 1'700'000'000);
  const ArchiveEntry newer = plant("newer.mp3", 1'700'000'600);

  const Reply keep = program_.call("set_keep", R"({"folder":)" + quoted(folder()) + R"(,"path":)" +
                                                   quoted(older.path) + R"(,"keep":true})");
  EXPECT_EQ(keep.status, 200);
  EXPECT_EQ(keep.body, "null");

  const auto entry_text = [](const ArchiveEntry& e, bool keep) {
    return R"({"path":)" + quoted(e.path) + R"(,"created":)" + std::to_string(e.created) +
           R"(,"bytes":)" + std::to_string(e.bytes) + R"(,"keep":)" + (keep ? "true" : "false") +
           R"(,"kbps":64})";
  };
  const Reply list = program_.call("list_archives", R"({"folder":)" + quoted(folder()) + "}");
  EXPECT_EQ(list.status, 200);
  // The list puts the newer entry first, and only the older one carries keep:true.
  EXPECT_EQ(list.body, "[" + entry_text(newer, false) + "," + entry_text(older, true) + "]");

  // This path is not listed in the manifest, so set_keep refuses it even though the folder is
  // right.
  const Reply missing = program_.call(
      "set_keep", R"({"folder":)" + quoted(folder()) + R"(,"path":)" +
                      quoted((base_ / "2026" / "03" / "Older.mp3").string()) + R"(,"keep":true})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "Archive not found");
}

// The page loads a played file from convertFileSrc(path); the names hold
// what encodeURIComponent must carry through.
TEST_F(ArchiveBridge, PlayedFilesAreServedInRangesAtThePagesAddress) {
  const std::string prefix = asset_prefix();
  ASSERT_FALSE(prefix.empty());
  // These names hold a space, non-ASCII letters, '#', '?', '%', '&' and '+', each of which would
  // change the URL if it were not escaped.
  const std::vector<std::string> names = {"Morning Show.mp3", "Café Ünïcode 夜.mp3", "Hits #1.mp3",
                                          "Why?.mp3", "100% & more+1.mp3"};
  std::int64_t created = 1'700'000'000;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const ArchiveEntry e = plant(name, created++);
    const Reply play = program_.call(
        "archive_play", R"({"folder":)" + quoted(folder()) + R"(,"path":)" + quoted(e.path) + "}");
    EXPECT_EQ(play.status, 200);
    EXPECT_EQ(play.body, "null");

    // The range 100-299 is inclusive, so it covers 200 bytes; that is why the expected body is
    // substr(100, 200) and the status is 206.
    auto res = client().Get(prefix + encode_uri_component(e.path), {{"Range", "bytes=100-299"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 206);
    EXPECT_EQ(res->get_header_value("Content-Range"), "bytes 100-299/" + std::to_string(e.bytes));
    EXPECT_EQ(res->body, read_bytes(e.path).substr(100, 200));
  }
}

TEST_F(ArchiveBridge, RefusalsOfPlayAndOpenAreThePagesSentences) {
  const ArchiveEntry gone = plant("gone.mp3", 1);
  const ArchiveEntry here = plant("here.mp3", 2);
  fs::remove(gone.path);
  write_bytes(root_ / "a file", "x");
  struct Case {
    const char* command;
    std::string body;
    std::string text;
  };
  // The four refusals are: the same file spelled with a doubled slash, a file deleted from disk, a
  // folder that is only a template, and a folder under a regular file.
  const std::vector<Case> cases = {
      {"archive_play",
       R"({"folder":)" + quoted(folder()) + R"(,"path":)" +
           quoted(fs::path(here.path).parent_path().string() + "//here.mp3") + "}",
       "That file is not in your archives."},
      {"archive_play", R"({"folder":)" + quoted(folder()) + R"(,"path":)" + quoted(gone.path) + "}",
       "That file is not on this PC any more."},
      {"open_archive_folder", R"({"folder":"{year}/{month}"})", "Pick a folder first."},
      {"open_archive_folder",
       R"({"folder":)" + quoted((root_ / "a file" / "Archives" / "{year}").string()) + "}",
       "Can't open " + (root_ / "a file" / "Archives").string() +
           ": Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    const Reply r = program_.call(c.command, c.body);
    EXPECT_EQ(r.status, 400) << c.command << " " << c.body;
    EXPECT_EQ(r.body, c.text) << c.command << " " << c.body;
  }
}

// A manifest planted in a folder the program does not record into is not
// read: neither its files nor its own bytes are reached through the bridge.
TEST_F(ArchiveBridge, PlantedManifestsOutsideTheArchivesReachNothing) {
  const std::string prefix = asset_prefix();
  ASSERT_FALSE(prefix.empty());
  const fs::path secret = root_ / "shadow";
  write_bytes(secret, "root:secret\n");
  const fs::path foreign = root_ / "Downloads";
  const fs::path tune = foreign / "tune.mp3";
  fs::create_directories(foreign);
  write_bytes(tune, std::string(64, 'x'));
  // The foreign manifest lists both a file that is not audio and a real tune, so the test checks
  // that neither is reached.
  vade::broadcast::write_manifest(foreign, {ArchiveEntry{secret.string(), 1, 12, false, 64},
                                            ArchiveEntry{tune.string(), 2, 64, false, 64}});
  const fs::path manifest = foreign / vade::broadcast::kManifestFileName;
  const std::string before = read_bytes(manifest);

  for (const std::string& folder :
       {(foreign / "{year}").string(), foreign.string(), (foreign / "x" / ".." / "{y}").string()}) {
    for (const fs::path& file : {secret, tune}) {
      SCOPED_TRACE(folder + " " + file.string());
      const Reply p = play(folder, file.string());
      EXPECT_EQ(p.status, 400);
      EXPECT_EQ(p.body, "That file is not in your archives.");
      EXPECT_EQ(asset_status(prefix, file.string()), 404);
      const Reply k = keep(folder, file.string());
      EXPECT_EQ(k.status, 400);
      EXPECT_EQ(k.body, "Archive not found");
    }
  }
  // The manifest bytes are unchanged, so no set_keep call wrote to it.
  EXPECT_EQ(read_bytes(manifest), before);
}

// In a real archive only a regular MP3 file under its base is played.
TEST_F(ArchiveBridge, OnlyRegularMp3FilesUnderTheBaseArePlayed) {
  const std::string prefix = asset_prefix();
  ASSERT_FALSE(prefix.empty());
  const ArchiveEntry real = plant("real.mp3", 1);
  const fs::path shows = fs::path(real.path).parent_path();
  const fs::path outside = root_ / "outside.mp3";
  write_bytes(outside, std::string(64, 'y'));
  fs::create_symlink(outside, shows / "link.mp3");
  fs::create_symlink(real.path, shows / "inner link.mp3");
  write_bytes(shows / "notes.txt", "x");
  // The refused paths are: a symlink out of the archive, a symlink to a file inside it, a file
  // that is not MP3, a path that climbs out with "..", and a path already outside.
  const std::vector<std::string> refused = {
      (shows / "link.mp3").string(),
      (shows / "inner link.mp3").string(),
      (shows / "notes.txt").string(),
      (shows / ".." / ".." / ".." / "outside.mp3").string(),
      outside.string(),
  };
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    // Each path is first listed in the real manifest, so a refusal cannot come from a missing
    // entry.
    list(path);
    const Reply p = play(folder(), path);
    EXPECT_EQ(p.status, 400);
    EXPECT_EQ(p.body, "That file is not in your archives.");
    EXPECT_EQ(asset_status(prefix, path), 404);
  }
  // The real file of the same manifest still plays.
  EXPECT_EQ(play(folder(), real.path).body, "null");
  EXPECT_EQ(asset_status(prefix, real.path), 200);
}

// Where the saved folder failed, the engine records into a fallback folder;
// the page then plays and keeps files there.
TEST_F(ArchiveBridge, TheDataFoldersFallbackArchiveIsAnArchiveToo) {
  const std::string prefix = asset_prefix();
  ASSERT_FALSE(prefix.empty());
  // The fallback archive lives under the program's data folder, in Archives, with the same
  // {year}/{month} layout.
  const fs::path fallback = program_.data_dir() / "Archives";
  const std::string fallback_folder = (fallback / "{year}" / "{month}").string();
  const fs::path file = fallback / "2026" / "03" / "saved.mp3";
  fs::create_directories(file.parent_path());
  write_bytes(file, std::string(64, 'z'));
  vade::broadcast::write_manifest(fallback, {ArchiveEntry{file.string(), 5, 64, false, 64}});

  EXPECT_EQ(play(fallback_folder, file.string()).body, "null");
  EXPECT_EQ(asset_status(prefix, file.string()), 200);
  EXPECT_EQ(keep(fallback_folder, file.string()).body, "null");
  // The keep mark is written back to the fallback folder's manifest.
  EXPECT_TRUE(vade::broadcast::load_manifest(fallback).at(0).keep);
}

}  // namespace

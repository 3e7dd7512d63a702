// The archive card's commands on real folders and manifests: what the list
// and the summary answer, how paths are matched, which folders and files
// play and keep reach, and the refusals of the folder commands.
#include "broadcast/archive_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "broadcast/archive/archive_manifest.h"
#include "common/archive_fixture.h"
#include "common/files.h"
#include "json/value.h"
#include "platform/state_file.h"
#include "settings/settings.h"

namespace {

namespace fs = std::filesystem;
using vade::broadcast::ArchiveContext;
using vade::broadcast::ArchiveEntry;
using vade::json::Answer;
using vade::testing::ArchiveFixture;
using vade::testing::command_output;
using vade::testing::read_bytes;
using vade::testing::TempDir;
using vade::testing::write_bytes;
namespace archive = vade::broadcast;

// Strips trailing newlines and spaces from shell output so it can be compared with the command's
// JSON text.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A context whose saved settings record into `folder`.
ArchiveContext recording_into(const fs::path& data_dir, const std::string& folder) {
  // The archive commands read the saved folder from the settings file in data_dir, so this must be
  // saved before any command runs. The EXPECT checks that saving reported no error.
  vade::settings::Settings s;
  s.archive.folder = folder;
  EXPECT_EQ(vade::settings::save_settings_file(data_dir, s), std::nullopt);
  ArchiveContext context;
  context.data_dir = data_dir;
  return context;
}

std::vector<std::string> listed_paths(const Answer& a) {
  std::vector<std::string> out;
  // Parses the answer's JSON array and takes each item's "path". Every item is assumed to have
  // one.
  for (const auto& item : vade::json::parse(a.body).items) out.push_back(item.find("path")->text);
  return out;
}

// ---- list_archives --------------------------------------------------------

TEST(ListArchives, AnswersTheHundredNewestFilesStillOnDisk) {
  TempDir dir;
  ArchiveFixture a(dir / "Archives");
  // Two files per second, so equal times must keep the manifest's order.
  std::vector<ArchiveEntry> all;
  // Created times are 1'700'000'000 + i / 2, so each pair of files shares a second. Every tenth
  // file from index 3 is then deleted (15 of 150), leaving 135 on disk to cut down to 100.
  for (int i = 0; i < 150; ++i)
    all.push_back(a.add("show-" + std::to_string(i) + ".mp3", 1'700'000'000 + i / 2));
  std::vector<ArchiveEntry> present;
  for (int i = 0; i < 150; ++i) {
    if (i % 10 == 3) {
      fs::remove(all[i].path);
    } else {
      present.push_back(all[i]);
    }
  }
  const std::string manifest_before = read_bytes(a.manifest());

  const Answer answer = archive::list_archives(a.folder());
  ASSERT_EQ(answer.kind, Answer::Kind::json);
  // A stable sort, newest first, keeps manifest order on ties. The list therefore starts with
  // index 148, then 149, both at 1700000074.
  std::stable_sort(present.begin(), present.end(),
                   [](const auto& x, const auto& y) { return x.created > y.created; });
  present.resize(100);
  std::vector<std::string> expected;
  for (const auto& e : present) expected.push_back(e.path);
  EXPECT_EQ(listed_paths(answer), expected);
  // The first item also pins the field order and the values a.add gives: 4 bytes, keep false, 128
  // kbps.
  EXPECT_TRUE(
      answer.body.starts_with(R"([{"path":")" + all[148].path +
                              R"(","created":1700000074,"bytes":4,"keep":false,"kbps":128},)"))
      << answer.body.substr(0, 200);
  // The hand-deleted files stay listed in the manifest.
  EXPECT_EQ(read_bytes(a.manifest()), manifest_before);
}

TEST(ListArchives, MissingOrUnreadableManifestGivesAnEmptyList) {
  TempDir dir;
  ArchiveFixture a(dir / "Archives");
  EXPECT_EQ(archive::list_archives(a.folder()).body, "[]");
  fs::create_directories(a.base());
  // An entry without "bytes" makes the whole manifest unreadable, so the list is empty rather than
  // partial.
  write_bytes(a.manifest(), R"({"files":[{"path":"/x.mp3","created":1}]})");  // no "bytes"
  EXPECT_EQ(archive::list_archives(a.folder()).body, "[]");
}

// ---- archive_info ---------------------------------------------------------

TEST(ArchiveInfo, CountsFilesOnDiskAndNamesTheOldestNotKept) {
  TempDir dir;
  struct Planted {
    const char* name;
    std::int64_t created;
    bool keep;
    bool deleted;
  };
  struct Case {
    const char* what;
    std::vector<Planted> files;
    std::uint64_t bytes, count;
    const char* next;  // nullptr: null
  };
  // Each listed file that is still on disk counts with its 100 bytes; deleted ones count for
  // neither bytes nor count. "next" is the oldest entry that is not kept and still on disk, and on
  // equal times it is the first in the manifest.
  const std::vector<Case> cases = {
      {"no manifest", {}, 0, 0, nullptr},
      {"only kept entries",
       {{"a.mp3", 10, true, false}, {"b.mp3", 20, true, false}},
       200,
       2,
       nullptr},
      {"equal times: the first in the manifest",
       {{"late.mp3", 30, false, false},
        {"first.mp3", 20, false, false},
        {"second.mp3", 20, false, false}},
       300,
       3,
       "first.mp3"},
      {"kept and deleted files are passed over",
       {{"kept.mp3", 5, true, false}, {"gone.mp3", 6, false, true}, {"next.mp3", 7, false, false}},
       200,
       2,
       "next.mp3"},
  };
  // The mount point from stat %m is what "drive" must equal.
  const std::string mount = trimmed(command_output("stat -c %m '" + dir.path().string() + "'"));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own caseN folder so manifests from earlier cases never mix.
    ArchiveFixture a(dir / ("case" + std::to_string(n++)) / "Archives");
    std::string next_path;
    for (const Planted& p : c.files) {
      const ArchiveEntry e = a.add(p.name, p.created, 100, p.keep);
      if (p.deleted) fs::remove(e.path);
      if (c.next != nullptr && std::string(p.name) == c.next) next_path = e.path;
    }
    const vade::json::Value info = vade::json::parse(archive::archive_info(a.folder()).body);
    std::vector<std::string> keys;
    for (const auto& m : info.members) keys.push_back(m.key);
    // Both the key order and the key set are fixed.
    EXPECT_EQ(keys, (std::vector<std::string>{"base", "drive", "free", "total", "archive_bytes",
                                              "count", "next"}));
    EXPECT_EQ(info.find("base")->text, a.base().string());
    EXPECT_EQ(info.find("drive")->text, mount);
    EXPECT_TRUE(info.find("free")->is_number());
    EXPECT_TRUE(info.find("total")->is_number());
    EXPECT_EQ(info.find("archive_bytes")->text, std::to_string(c.bytes));
    EXPECT_EQ(info.find("count")->text, std::to_string(c.count));
    const vade::json::Value* next = info.find("next");
    if (c.next == nullptr) {
      EXPECT_TRUE(next->is_null());
    } else {
      ASSERT_TRUE(next->is_object());
      EXPECT_EQ(next->find("path")->text, next_path);
    }
  }
}

// A folder on a drive that is not connected: the figures are those of the
// nearest folder that exists, and "drive" is where that one is mounted.
TEST(ArchiveInfo, WalksUpFromAMissingBaseToTheNearestFolderThatExists) {
  const fs::path unmounted =
      fs::path("/mnt") / ("vorell-archive-test-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::create_directories(unmounted, ec);
  if (ec) GTEST_SKIP() << "cannot make " << unmounted << ": " << ec.message();
  // The destructor removes the folder on every exit path, including an ASSERT that returns early.
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{unmounted};

  // The base is the text before the first placeholder, Radio/Archives, which does not exist. The
  // figures must therefore come from the nearest existing ancestor, the pid folder.
  const std::string template_text = (unmounted / "Radio" / "Archives" / "{year}").string();
  const std::string answer = archive::archive_info(template_text).body;
  const std::string mount = trimmed(command_output("stat -c %m '" + unmounted.string() + "'"));
  // Total size is the filesystem's block count times its block size, computed in the shell and
  // compared as exact text.
  const std::string total =
      trimmed(command_output("echo $(( $(stat -f -c '%b * %S' '" + unmounted.string() + "') ))"));
  const vade::json::Value info = vade::json::parse(answer);
  EXPECT_EQ(info.find("base")->text, (unmounted / "Radio" / "Archives").string());
  EXPECT_EQ(info.find("drive")->text, mount) << answer;
  EXPECT_EQ(info.find("total")->text, total);
  EXPECT_TRUE(info.find("free")->is_number());
  EXPECT_FALSE(fs::exists(unmounted / "Radio")) << "the summary made the missing folder";
}

// ---- exact path matching --------------------------------------------------

TEST(ArchivePaths, MatchTheManifestTextExactly) {
  TempDir dir;
  ArchiveFixture a(dir / "Archives");
  const ArchiveEntry entry = a.add("Morning Show.mp3", 100);
  const fs::path file = entry.path;
  const std::string parent = file.parent_path().string();
  struct Case {
    const char* what;
    std::string path;
    bool found;
  };
  // Only the exact manifest text matches. The double-separator and dot spellings name the same
  // file on disk, yet they are refused. The other-case name is a separate file written next, also
  // refused.
  const std::vector<Case> cases = {
      {"as written", entry.path, true},
      {"other letter case", parent + "/morning show.mp3", false},
      {"double separator", parent + "//Morning Show.mp3", false},
      {"dot component", parent + "/./Morning Show.mp3", false},
  };
  // The other spellings name the same file on disk, except the letter case.
  write_bytes(parent + "/morning show.mp3", "xx");

  std::vector<fs::path> admitted;
  ArchiveContext context = recording_into(dir / "data", a.folder());
  context.admit_asset = [&](const fs::path& p) -> std::optional<std::string> {
    admitted.push_back(p);
    return std::nullopt;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    admitted.clear();
    const Answer play = archive::archive_play(context, a.folder(), c.path);
    const Answer keep = archive::set_keep(context, a.folder(), c.path, true);
    if (c.found) {
      EXPECT_EQ(play.body, "null");
      EXPECT_EQ(admitted, std::vector<fs::path>{c.path});
      EXPECT_EQ(keep.body, "null");
    } else {
      EXPECT_EQ(play.kind, Answer::Kind::error);
      EXPECT_EQ(play.body, "That file is not in your archives.");
      EXPECT_TRUE(admitted.empty());
      EXPECT_EQ(keep.kind, Answer::Kind::error);
      EXPECT_EQ(keep.body, "Archive not found");
    }
    // The keep mark must be set only when the path matched. The following set_keep with the listed
    // path clears it again so each case starts unmarked.
    EXPECT_EQ(archive::load_manifest(a.base()).front().keep, c.found);
    // Undo the mark for the next case.
    ASSERT_EQ(archive::set_keep(context, a.folder(), entry.path, false).body, "null");
  }
}

// ---- which folders and files play and keep reach --------------------------

// A manifest is read only where the program records: the saved folder's
// base (under any placeholders) or a fallback's. Elsewhere its entries
// name nothing and the file is not written.
TEST(ArchiveFolders, OnlyTheSavedAndFallbackBasesAreArchives) {
  TempDir dir;
  const fs::path data = dir / "data";
  const std::string saved = (dir / "Radio" / "{year}" / "{month}").string();
  struct Case {
    const char* what;
    fs::path base;
    std::string folder;
    bool data_dir;
    bool archive;
  };
  // The saved folder's base is dir/Radio. A template with other placeholders but the same base
  // still counts, and so does the data folder's Archives fallback. Another folder, a folder below
  // the base, and the base spelled through ".." do not. Without a data folder no settings can be
  // read, so nothing is an archive.
  const std::vector<Case> cases = {
      {"the saved folder", dir / "Radio", saved, true, true},
      {"the saved base, other placeholders", dir / "Radio",
       (dir / "Radio" / "{show}").string(), true, true},
      {"the data folder's fallback", data / "Archives",
       (data / "Archives" / "{year}" / "{month}").string(), true, true},
      {"a folder the program never records into", dir / "Downloads",
       (dir / "Downloads" / "{year}").string(), true, false},
      {"below the saved base", dir / "Radio" / "2026", (dir / "Radio" / "2026" / "{m}").string(),
       true, false},
      {"the saved base spelled with ..", dir / "Radio",
       (dir / "Radio" / "x" / ".." / "{year}").string(), true, false},
      {"no data folder", dir / "Radio", saved, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = c.base / ("show-" + std::to_string(n++) + ".mp3");
    ArchiveFixture planted(c.base);
    planted.list(planted.file(file, 1));
    // The manifest bytes are kept so refused cases can prove set_keep wrote nothing.
    const std::string before = read_bytes(c.base / archive::kManifestFileName);

    ArchiveContext context = recording_into(data, saved);
    // Clearing data_dir leaves the context with no settings to read.
    if (!c.data_dir) context.data_dir.clear();
    std::vector<fs::path> admitted;
    context.admit_asset = [&](const fs::path& p) -> std::optional<std::string> {
      admitted.push_back(p);
      return std::nullopt;
    };
    const Answer play = archive::archive_play(context, c.folder, file.string());
    const Answer keep = archive::set_keep(context, c.folder, file.string(), true);
    if (c.archive) {
      EXPECT_EQ(play.body, "null");
      EXPECT_EQ(admitted, std::vector<fs::path>{file});
      EXPECT_EQ(keep.body, "null");
      EXPECT_TRUE(archive::load_manifest(c.base).at(0).keep);
    } else {
      EXPECT_EQ(play.body, "That file is not in your archives.");
      EXPECT_TRUE(admitted.empty());
      EXPECT_EQ(keep.kind, Answer::Kind::error);
      EXPECT_EQ(keep.body, "Archive not found");
      EXPECT_EQ(read_bytes(c.base / archive::kManifestFileName), before);
    }
  }
}

// In an archive, only a regular ".mp3" file under the base is played:
// retention's own test of what it may delete.
TEST(ArchivePlay, AdmitsOnlyRegularMp3FilesUnderTheBase) {
  TempDir dir;
  ArchiveFixture a(dir / "Archives");
  const ArchiveEntry real = a.add("real.mp3", 1);
  const fs::path month = fs::path(real.path).parent_path();
  write_bytes(dir / "secret.mp3", "s");
  write_bytes(month / "notes.txt", "n");
  fs::create_symlink(dir / "secret.mp3", month / "link.mp3");
  fs::create_symlink(month / "real.mp3", month / "inner.mp3");
  fs::create_directories(dir / "Elsewhere");
  write_bytes(dir / "Elsewhere" / "song.mp3", "e");
  fs::create_directory_symlink(dir / "Elsewhere", month / "away");
  // Refused paths are a symlink leading out, a symlink to the real file, a non-mp3 file, a ".."
  // path climbing out of the base, a path through a directory symlink, and a file outside the
  // base. All of them are listed in the manifest, so the refusal comes from the file checks, not
  // from being absent.
  const std::vector<std::string> refused = {
      (month / "link.mp3").string(),
      (month / "inner.mp3").string(),
      (month / "notes.txt").string(),
      (month / ".." / ".." / ".." / "secret.mp3").string(),
      (month / "away" / "song.mp3").string(),
      (dir / "secret.mp3").string(),
  };
  for (const std::string& path : refused) a.list(ArchiveEntry{path, 2, 1, false, 128});

  std::vector<fs::path> admitted;
  ArchiveContext context = recording_into(dir / "data", a.folder());
  context.admit_asset = [&](const fs::path& p) -> std::optional<std::string> {
    admitted.push_back(p);
    return std::nullopt;
  };
  for (const std::string& path : refused) {
    const Answer play = archive::archive_play(context, a.folder(), path);
    EXPECT_EQ(play.kind, Answer::Kind::error) << path;
    EXPECT_EQ(play.body, "That file is not in your archives.") << path;
  }
  // The asset route is never asked for a refused path.
  EXPECT_TRUE(admitted.empty());
  EXPECT_EQ(archive::archive_play(context, a.folder(), real.path).body, "null");
  EXPECT_EQ(admitted, std::vector<fs::path>{real.path});
}

TEST(ArchivePlay, RefusesListedPathsThatAreNoFileAnyMore) {
  TempDir dir;
  ArchiveFixture a(dir / "Archives");
  const ArchiveEntry gone = a.add("gone.mp3", 1);
  const ArchiveEntry folder = a.add("folder.mp3", 2);
  fs::remove(gone.path);
  fs::remove(folder.path);
  // "folder.mp3" becomes a directory. Both it and the deleted file get the not-on-this-PC text,
  // before admit_asset is asked.
  fs::create_directory(folder.path);
  bool asked = false;
  ArchiveContext context = recording_into(dir / "data", a.folder());
  context.admit_asset = [&](const fs::path&) -> std::optional<std::string> {
    asked = true;
    return std::nullopt;
  };
  for (const ArchiveEntry& e : {gone, folder}) {
    const Answer a_play = archive::archive_play(context, a.folder(), e.path);
    EXPECT_EQ(a_play.kind, Answer::Kind::error) << e.path;
    EXPECT_EQ(a_play.body, "That file is not on this PC any more.") << e.path;
  }
  EXPECT_FALSE(asked);

  // A refusal of the asset route is the answer.
  const ArchiveEntry here = a.add("here.mp3", 3);
  // The copy keeps the saved data folder but replaces admit_asset. Its refusal text is returned as
  // the answer body.
  ArchiveContext refusing = context;
  refusing.admit_asset = [](const fs::path&) -> std::optional<std::string> {
    return "No room for more files.";
  };
  EXPECT_EQ(archive::archive_play(refusing, a.folder(), here.path).body, "No room for more files.");
}

// ---- open_archive_folder and the folder probe -----------------------------

TEST(OpenArchiveFolder, MakesTheBaseAndOpensIt) {
  TempDir dir;
  std::vector<fs::path> opened;
  ArchiveContext context;
  // The first open succeeds and the second reports a failure, so both outcomes are covered with
  // one folder.
  context.open_folder = [&](const fs::path& p) -> std::optional<std::string> {
    opened.push_back(p);
    return opened.size() == 1 ? std::nullopt : std::optional<std::string>("No file manager.");
  };
  const std::string folder = (dir / "New" / "Archives" / "{show}" / "{year}").string();
  EXPECT_EQ(archive::open_archive_folder(context, folder).body, "null");
  // Only the base before the first placeholder is created; the {show} folder is not.
  EXPECT_TRUE(fs::is_directory(dir / "New" / "Archives"));
  EXPECT_FALSE(fs::exists(dir / "New" / "Archives" / "{show}"));
  // The file manager's failure is the answer.
  EXPECT_EQ(archive::open_archive_folder(context, folder).body, "No file manager.");
  // Both calls open the same base, even though the second fails.
  EXPECT_EQ(opened, (std::vector<fs::path>(2, dir / "New" / "Archives")));
}

TEST(OpenArchiveFolder, RefusesTemplatesWithoutABaseAndBasesThatCannotBeMade) {
  TempDir dir;
  write_bytes(dir / "file.txt", "x");
  bool asked = false;
  ArchiveContext context;
  context.open_folder = [&](const fs::path&) -> std::optional<std::string> {
    asked = true;
    return std::nullopt;
  };
  struct Case {
    std::string folder;
    std::string text;
  };
  // An empty template, or one that starts with a placeholder, has no base and gives "Pick a folder
  // first.". A base under a regular file cannot be created, and its error uses the platform's
  // ENOTDIR text.
  const std::vector<Case> cases = {
      {"{year}/{month}", "Pick a folder first."},
      {"", "Pick a folder first."},
      {(dir / "file.txt" / "Archives" / "{year}").string(),
       "Can't open " + (dir / "file.txt" / "Archives").string() + ": " +
           vade::platform::os_error_text(ENOTDIR)},
  };
  for (const Case& c : cases) {
    const Answer answer = archive::open_archive_folder(context, c.folder);
    EXPECT_EQ(answer.kind, Answer::Kind::error) << c.folder;
    EXPECT_EQ(answer.body, c.text) << c.folder;
  }
  // No refusal reaches the file manager.
  EXPECT_FALSE(asked);
}

TEST(ArchiveFolderProbe, LeavesNothingBehindAndNamesTheFolderItCannotUse) {
  TempDir dir;
  fs::create_directory(dir / "ok");
  // A usable folder gives no message and is left empty, so any file written to test it is removed.
  EXPECT_EQ(archive::probe_archive_folder(dir / "ok"), std::nullopt);
  EXPECT_TRUE(fs::is_empty(dir / "ok"));

  write_bytes(dir / "file.txt", "x");
  const std::string tail = "). Pick another folder, like Music or a folder on another drive.";
  struct Case {
    fs::path folder;
    int err;
  };
  // A regular file and a missing folder each give a message that names the folder and the system's
  // error text for that case.
  for (const Case& c : {Case{dir / "file.txt", ENOTDIR}, Case{dir / "missing", ENOENT}}) {
    EXPECT_EQ(archive::probe_archive_folder(c.folder),
              "The system won't let VORELL save in " + c.folder.string() + " (" +
                  vade::platform::os_error_text(c.err) + tail);
  }
}

}  // namespace

// The archive manifest: its file text, the strict reading rules, the base
// folder of a template, and the recorder's write that keeps the user's keep
// marks.
#include "broadcast/archive/archive_manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/files.h"

namespace vade::broadcast {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// The three entries cover a plain path, a path whose backslash and double quotes must be escaped,
// a negative creation time with keep set and zero bytes, and a non-ASCII path with the largest
// unsigned 64-bit byte count and 32-bit kbps. Both the golden text and the round trip use them.
std::vector<ArchiveEntry> sample_entries() {
  return {
      {"/srv/Radio/2026/03/My-Radio_Vade_2026-03-05_1407.mp3", 1772719620, 57600000, false, 128},
      {"/srv/Radio/back\\slash \"quoted\".mp3", -5, 0, true, 0},
      {"/srv/Radio/Café Ünïcode 日本.mp3", 1772719620, 18446744073709551615u, false, 4294967295u},
  };
}

// The exact text manifest_text must give for sample_entries(): two-space indent, one key per line
// in the order path, created, bytes, keep, kbps, and no newline after the closing brace. Non-ASCII
// text stays as raw UTF-8 and only the backslash and quotes are escaped, so any change to the
// layout breaks this comparison.
constexpr const char* kGolden = R"({
  "files": [
    {
      "path": "/srv/Radio/2026/03/My-Radio_Vade_2026-03-05_1407.mp3",
      "created": 1772719620,
      "bytes": 57600000,
      "keep": false,
      "kbps": 128
    },
    {
      "path": "/srv/Radio/back\\slash \"quoted\".mp3",
      "created": -5,
      "bytes": 0,
      "keep": true,
      "kbps": 0
    },
    {
      "path": "/srv/Radio/Café Ünïcode 日本.mp3",
      "created": 1772719620,
      "bytes": 18446744073709551615,
      "keep": false,
      "kbps": 4294967295
    }
  ]
})";

TEST(ArchiveManifest, FileTextIsThePrettyLayout) {
  EXPECT_EQ(manifest_text(sample_entries()), kGolden);
  // An empty list keeps the brackets on the key's own line rather than opening an indented block.
  EXPECT_EQ(manifest_text({}), "{\n  \"files\": []\n}");
}

TEST(ArchiveManifest, WriteThenLoadGivesTheEntriesBack) {
  TempDir dir;
  // Neither folder exists yet, so write_manifest has to create the whole chain before it writes.
  const fs::path base = dir / "Archives" / "deep";
  write_manifest(base, sample_entries());
  // The manifest's name under the base folder is fixed, and the loader looks for the same name.
  const fs::path file = base / ".vorell-archives.json";
  EXPECT_EQ(read_bytes(file), kGolden);
  EXPECT_EQ(load_manifest(base), sample_entries());

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits from st_mode, so only the permission bits are
  // compared.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Only the manifest is left: the temporary was renamed over it.
  std::vector<std::string> names;
  // Every name in the folder is gathered, so a leftover temporary file would show up beside the
  // manifest.
  for (const auto& e : fs::directory_iterator(base)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{".vorell-archives.json"});

  // An empty list replaces the earlier content instead of leaving the old entries in place.
  write_manifest(base, {});
  EXPECT_TRUE(load_manifest(base).empty());
}

TEST(ArchiveManifest, WriteFailuresAreSwallowed) {
  TempDir dir;
  write_bytes(dir / "plain", "x");
  // The base is a file: neither the folder nor the manifest can be made.
  EXPECT_NO_THROW(write_manifest(dir / "plain", sample_entries()));
  // A base below a regular file fails one step earlier, when the parent folders are created.
  EXPECT_NO_THROW(write_manifest(dir / "plain" / "below", sample_entries()));
  // The file's bytes stay unchanged, so the failed write did not replace it.
  EXPECT_EQ(read_bytes(dir / "plain"), "x");
  // Loading with a regular file as the base gives the same empty result as a missing manifest.
  EXPECT_TRUE(load_manifest(dir / "plain").empty());
}

TEST(ArchiveManifest, ReadingRules) {
  // entry_a holds only the three keys a reader requires; the accepted cases build on it.
  const std::string entry_a = R"({"path": "/a.mp3", "created": 10, "bytes": 5})";
  struct Case {
    const char* what;
    std::string text;
    std::vector<ArchiveEntry> want;  // empty: refused (or truly empty)
  };
  // Accepted cases come first, then refused ones. A refusal of any single entry or key gives an
  // empty list, exactly as a missing file does, so the caller cannot tell the two apart.
  const std::vector<Case> cases = {
      // Accepted.
      {"keep and kbps missing", R"({"files": [)" + entry_a + "]}", {{"/a.mp3", 10, 5, false, 0}}},
      {"unknown keys skipped",
       R"({"version": 2, "files": [{"kbps": 192, "x": [1, {"y": null}], "path": "/b.mp3",
           "keep": true, "bytes": 0, "created": -1}]})",
       {{"/b.mp3", -1, 0, true, 192}}},
      {"white space around", " \n" R"({"files": []})" "\n\t ", {}},
      {"largest values",
       R"({"files": [{"path": "", "created": -9223372036854775808,
           "bytes": 18446744073709551615, "kbps": 4294967295}]})",
       {{"", INT64_MIN, UINT64_MAX, false, UINT32_MAX}}},
      // Refused: the whole file counts as empty.
      {"bytes missing", R"({"files": [)" + entry_a + R"(, {"path": "/b.mp3", "created": 1}]})", {}},
      {"path missing", R"({"files": [{"created": 1, "bytes": 1}]})", {}},
      {"created missing", R"({"files": [{"path": "/b.mp3", "bytes": 1}]})", {}},
      {"files missing", R"({"entries": [)" + entry_a + "]}", {}},
      {"duplicate key in an entry",
       R"({"files": [{"path": "/a.mp3", "created": 1, "bytes": 1, "bytes": 2}]})", {}},
      {"duplicate files", R"({"files": [)" + entry_a + R"(], "files": []})", {}},
      {"trailing text", R"({"files": [)" + entry_a + "]} x", {}},
      {"second document", R"({"files": [)" + entry_a + R"(]}{"files": []})", {}},
      {"negative bytes", R"({"files": [{"path": "/a.mp3", "created": 1, "bytes": -1}]})", {}},
      {"bytes beyond u64",
       R"({"files": [{"path": "/a.mp3", "created": 1, "bytes": 18446744073709551616}]})", {}},
      {"fractional bytes", R"({"files": [{"path": "/a.mp3", "created": 1, "bytes": 1.0}]})", {}},
      {"kbps beyond u32",
       R"({"files": [{"path": "/a.mp3", "created": 1, "bytes": 1, "kbps": 4294967296}]})", {}},
      {"created beyond i64",
       R"({"files": [{"path": "/a.mp3", "created": 9223372036854775808, "bytes": 1}]})", {}},
      {"path a number", R"({"files": [{"path": 5, "created": 1, "bytes": 1}]})", {}},
      {"created a string", R"({"files": [{"path": "/a.mp3", "created": "1", "bytes": 1}]})", {}},
      {"keep a number", R"({"files": [{"path": "/a.mp3", "created": 1, "bytes": 1, "keep": 1}]})",
       {}},
      {"keep null", R"({"files": [{"path": "/a.mp3", "created": 1, "bytes": 1, "keep": null}]})",
       {}},
      {"files an object", R"({"files": {"a": 1}})", {}},
      {"files null", R"({"files": null})", {}},
      {"entry as an array", R"({"files": [["/a.mp3", 1, 1]]})", {}},
      {"top-level array", "[[" + entry_a + "]]", {}},
      {"top-level list of entries", "[" + entry_a + "]", {}},
      {"not JSON", "{\"files\": [", {}},
      {"byte-order mark", "\xEF\xBB\xBF{\"files\": []}", {}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case overwrites the same manifest file, so no text is left over from the case before.
    write_bytes(dir / ".vorell-archives.json", c.text);
    EXPECT_EQ(load_manifest(dir.path()), c.want);
  }
  // Nothing there, or a folder under the manifest's name: empty as well.
  EXPECT_TRUE(load_manifest(dir / "missing").empty());
  // A folder standing at the manifest's own path cannot be read as a file and counts as empty.
  fs::create_directories(dir / "odd" / ".vorell-archives.json");
  EXPECT_TRUE(load_manifest(dir / "odd").empty());
}

TEST(ArchiveManifest, BaseFolderOfATemplate) {
  // Only the last component is checked, because the folder above it depends on the environment.
  const fs::path root = default_archive_root();
  ASSERT_TRUE(root.is_absolute());
  EXPECT_EQ(root.filename(), "VORELL Archives");
  EXPECT_EQ(default_archive_folder_template(), (root / "{year}" / "{month}").string());

  struct Case {
    const char* folder_template;
    fs::path literal;
    fs::path base;
  };
  // literal is the path before the first component that holds a placeholder, with doubled and
  // trailing slashes dropped while "." and ".." stay. base keeps an absolute literal and puts a
  // relative one under the default root. For example, "Shows/{year}" gives literal "Shows" and
  // base root/"Shows", and an empty literal gives the root itself.
  const std::vector<Case> cases = {
      {"/home/dj/Documents/VORELL Archives/{year}/{month}", "/home/dj/Documents/VORELL Archives",
       "/home/dj/Documents/VORELL Archives"},
      {"/srv/Shows", "/srv/Shows", "/srv/Shows"},
      {"/srv/Shows/", "/srv/Shows", "/srv/Shows"},
      {"/srv//Shows/x{station}y/{year}", "/srv/Shows", "/srv/Shows"},
      {"/srv/a\\b/{year}", "/srv/a\\b", "/srv/a\\b"},
      {"/srv/../up/./here/{show}", "/srv/../up/./here", "/srv/../up/./here"},
      {"/{year}/{month}", "/", "/"},
      {"{year}/{month}", "", root},
      {"Shows/{year}", "Shows", root / "Shows"},
      {"./Shows", "./Shows", root / "./Shows"},
      {"", "", root},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder_template);
    EXPECT_EQ(literal_base_folder(c.folder_template), c.literal);
    EXPECT_EQ(archive_base_folder(c.folder_template), c.base);
  }
  // Absolute templates come back unchanged; relative ones are prefixed with the default root,
  // placeholders included.
  EXPECT_EQ(absolute_archive_template("/srv/{year}"), "/srv/{year}");
  EXPECT_EQ(absolute_archive_template("{year}/{month}"), (root / "{year}/{month}").string());
  EXPECT_EQ(absolute_archive_template("Shows/{year}"), (root / "Shows/{year}").string());
}

TEST(ArchiveManifest, RecorderWriteTakesTheKeepMarksFromDisk) {
  TempDir dir;
  const fs::path base = dir.path();
  // On disk the user kept A and released B meanwhile; D is not the recorder's.
  write_manifest(base, {{"/a.mp3", 1, 10, true, 128},
                        {"/b.mp3", 2, 20, false, 128},
                        {"/d.mp3", 4, 40, true, 128}});

  // The recorder's copy disagrees with the disk on both keep marks and on both sizes, and it adds
  // C, which the disk does not list.
  std::vector<ArchiveEntry> mine = {{"/a.mp3", 1, 11, false, 128},
                                    {"/b.mp3", 2, 22, true, 128},
                                    {"/c.mp3", 3, 0, true, 128}};
  {
    // The lock for this base is held around the save, as callers are expected to hold it.
    std::lock_guard hold(manifest_lock(base));
    // Keep marks are taken from the disk for paths listed there and written back into mine. Every
    // other field comes from mine, and D does not appear in the result.
    save_recorder_manifest(base, mine);
  }
  // A and B get the disk's marks and the recorder's sizes. C is not on disk, so its own mark
  // stays.
  const std::vector<ArchiveEntry> want = {{"/a.mp3", 1, 11, true, 128},
                                          {"/b.mp3", 2, 22, false, 128},
                                          {"/c.mp3", 3, 0, true, 128}};
  EXPECT_EQ(mine, want);
  EXPECT_EQ(load_manifest(base), want);

  // An unreadable file on disk leaves the recorder's own marks.
  write_bytes(base / ".vorell-archives.json", "{");
  // The unreadable manifest loads as empty, so no mark is taken and mine stays as it was.
  take_keep_marks(base, mine);
  EXPECT_EQ(mine, want);

  // One lock per manifest, however the base is spelled.
  EXPECT_EQ(&manifest_lock(base), &manifest_lock(base / "." / ""));
  EXPECT_NE(&manifest_lock(base), &manifest_lock(base / "other"));
}

}  // namespace
}  // namespace vade::broadcast

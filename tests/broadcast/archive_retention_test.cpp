// Retention: which entries the age and size rules take, and the deletion
// guards on real folders with links, folders and foreign files planted in
// the manifest.
#include "broadcast/archive/archive_retention.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/archive_fixture.h"
#include "common/files.h"

namespace vade::broadcast {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveFixture;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Gigabytes here are binary: 1 GB is 2^30 = 1,073,741,824 bytes, so 1.5 maps to kGb + kGb / 2.
constexpr std::uint64_t kGb = std::uint64_t{1} << 30;
constexpr std::int64_t kDay = 86400;
// kNow sits 100 days after the epoch, so every entry created up to 100 days earlier keeps a
// positive creation time.
constexpr std::int64_t kNow = 100 * kDay;

// retention_cap_bytes turns a GB figure into bytes. Zero, negative and NaN give 0, fractions of a
// byte round down, and anything past the 64-bit range saturates. For example, 1e10 GB is about
// 1.07e19 bytes, still under the maximum of about 1.84e19, while 2e10 GB is about 2.15e19 and so
// clamps to kMax.
TEST(ArchiveRetention, SizeCap) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double gb;
    std::uint64_t want;
  } cases[] = {
      {0, 0},
      {-1, 0},
      {-inf, 0},
      {std::nan(""), 0},
      {1, kGb},
      {1.5, kGb + kGb / 2},
      {1e-9, 1},  // 1.07 bytes, rounded down
      {1e-10, 0},
      {1e10, 10'737'418'240'000'000'000u},
      {2e10, kMax},
      {inf, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gb);
    EXPECT_EQ(retention_cap_bytes(c.gb), c.want);
  }
}

// Each case lists the indices retention_victims should return, in ascending manifest order rather
// than deletion order: "kept files alone above the cap" expects {0, 1, 3, 4}, not oldest-first {1,
// 3, 0, 4}. RetentionRules is {keep_days, max_total_gb}. A keep_days of 0 leaves the age rule off,
// and a cap of 0, below 0 or NaN leaves the size rule off.
TEST(ArchiveRetention, AgeAndSizeRules) {
  // Created in days before kNow: a is 10 days old, e is brand new.
  auto entry = [](const char* path, std::int64_t days_old, std::uint64_t gb, bool keep = false) {
    return ArchiveEntry{path, kNow - days_old * kDay, gb * kGb, keep, 128};
  };
  // mixed totals 7 GB, 3 of them in the kept k. A cap of 5.5 therefore takes a (10 days old), then
  // b (8 days old), and stops at 5 GB.
  const std::vector<ArchiveEntry> mixed = {
      entry("/A/c.mp3", 5, 1),       // 0
      entry("/A/a.mp3", 10, 1),      // 1
      entry("/A/k.mp3", 20, 3, true),  // 2: kept
      entry("/A/b.mp3", 8, 1),       // 3
      entry("/A/e.mp3", 0, 1),       // 4
  };
  // twins share one creation time, so only manifest order breaks the tie: a 2 GB cap on their 3 GB
  // takes the first entry, and a 1 GB cap takes the first two.
  const std::vector<ArchiveEntry> twins = {
      entry("/A/first.mp3", 3, 1), entry("/A/second.mp3", 3, 1), entry("/A/third.mp3", 3, 1)};
  const std::optional<OpenArchive> none;
  // Being open shields a from the age rule: with keep_days 1 the rule takes c and b but passes
  // over a, although a is the oldest unkept file.
  const OpenArchive open_a{"/A/a.mp3", 7 * kGb};
  const OpenArchive open_e{"/A/e.mp3", 0};
  const double nan = std::nan("");

  struct Case {
    const char* what;
    const std::vector<ArchiveEntry>* entries;
    std::optional<OpenArchive> open;
    RetentionRules rules;
    std::vector<std::size_t> want;
  };
  // b is exactly 8 days old and survives a cutoff of 8, so age takes only entries strictly older.
  // In "size counts what age left", keep_days 9 first removes a, which leaves 6 GB over the 5 GB
  // cap, so b, the oldest remaining unkept entry, goes too.
  const std::vector<Case> cases = {
      {"no rules", &mixed, none, {0, 0}, {}},
      {"keep_days 0 takes nothing by age", &mixed, none, {0, -5}, {}},
      {"a cap of NaN is no cap", &mixed, none, {0, nan}, {}},
      {"older than 7 days, kept one stays", &mixed, none, {7, 0}, {1, 3}},
      {"exactly at the cutoff stays", &mixed, none, {8, 0}, {1}},
      {"the open file is never old", &mixed, open_a, {1, 0}, {0, 3}},
      {"keep_days beyond any clock", &mixed, none, {std::numeric_limits<std::uint32_t>::max(), 0},
       {}},
      {"huge cap", &mixed, none, {0, 1e300}, {}},
      {"cap met exactly", &mixed, none, {0, 7}, {}},
      {"size: oldest unkept first", &mixed, none, {0, 5.5}, {1, 3}},
      {"size counts what age left", &mixed, none, {9, 5}, {1, 3}},
      {"kept files alone above the cap", &mixed, none, {0, 2}, {0, 1, 3, 4}},
      {"the open file counts but stays", &mixed, open_e, {0, 0.5}, {0, 1, 3}},
      {"the open file counts toward the total", &mixed, open_a, {0, 5}, {0, 3}},
      {"equal created: earlier entry first", &twins, none, {0, 2}, {0}},
      {"equal created: in manifest order", &twins, none, {0, 1}, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(retention_victims(*c.entries, c.open, c.rules, kNow), c.want);
  }
}

// A base folder with its archive, next to a folder retention must never
// touch.
class RetentionOnDisk : public ::testing::Test {
 protected:
  // Builds the year/month folder the archive files live in, plus a sibling folder outside the base
  // for files that must survive.
  void SetUp() override {
    fs::create_directories(base_ / "2026" / "03");
    fs::create_directories(outside_);
  }

  // A file of `size` bytes; its entry is `days_old` days old.
  ArchiveEntry file(const fs::path& path, std::int64_t days_old, std::size_t size = 4) {
    return archive_.file(path, kNow - days_old * kDay, size);
  }

  static std::vector<std::string> paths(const std::vector<ArchiveEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.path);
    return out;
  }

  // dir_ comes first because base_, outside_ and archive_ are built from it in declaration order.
  // Moving it below them would use dir_ before it exists.
  TempDir dir_;
  fs::path base_ = dir_ / "Archives";
  fs::path outside_ = dir_ / "Elsewhere";
  ArchiveFixture archive_{base_};
};

// Only old.mp3, resolved.mp3 and recent.mp3 pass is_archive_file. Every other entry resolves
// outside the base, names a link, a folder or a non-mp3 file, or is relative.
TEST_F(RetentionOnDisk, DeletesOnlyRegularMp3FilesUnderTheBase) {
  const fs::path month = base_ / "2026" / "03";
  std::vector<ArchiveEntry> entries = {
      file(month / "old.mp3", 30),
      file(outside_ / "abs.mp3", 30),
      file(outside_ / "dotdot.mp3", 30),
      file(month / "notes.txt", 30),
      file(month / "resolved.mp3", 30),
      file(outside_ / "target.mp3", 30),
      file(outside_ / "deep.mp3", 30),
      file(month / "recent.mp3", 1),
  };
  // Planted entries that lead out of the base or name no regular file.
  entries[2].path = (base_ / ".." / "Elsewhere" / "dotdot.mp3").string();
  // The "." and ".." steps here stay inside the base, so this path is still accepted and its file
  // deleted.
  entries[4].path = (base_ / "2026" / ".." / "2026" / "." / "03" / "resolved.mp3").string();
  fs::create_symlink(outside_ / "target.mp3", month / "link.mp3");
  entries[5].path = (month / "link.mp3").string();
  // This directory link inside the base points at outside_, so through/deep.mp3 lies under the
  // base by spelling but not once resolved.
  fs::create_directory_symlink(outside_, base_ / "through");
  entries[6].path = (base_ / "through" / "deep.mp3").string();
  fs::create_directories(month / "folder.mp3");
  write_bytes(month / "folder.mp3" / "inside.mp3", "x");
  // folder.mp3 is a directory holding an mp3, so its entry is pushed by hand rather than through
  // the fixture's file().
  entries.push_back({(month / "folder.mp3").string(), kNow - 30 * kDay, 0, false, 128});
  entries.push_back({"relative/old.mp3", kNow - 30 * kDay, 0, false, 128});
  // A sibling whose name merely starts with the base's.
  fs::create_directories(dir_ / "Archives-old");
  // Archives-old begins with the same characters as Archives, so a bare string-prefix test would
  // accept it.
  entries.push_back(file(dir_ / "Archives-old" / "prefix.mp3", 30));

  for (const auto& e : entries) {
    SCOPED_TRACE(e.path);
    const bool allowed = e.path == (month / "old.mp3").string() ||
                         e.path == entries[4].path || e.path == (month / "recent.mp3").string();
    EXPECT_EQ(is_archive_file(base_, e.path), allowed);
  }

  // With keep_days 7 every entry but recent.mp3 is old. apply_retention drops them all from the
  // list and the manifest, yet deletes only the files is_archive_file accepted.
  apply_retention(base_, entries, std::nullopt, {7, 0}, kNow);

  // Every old entry left the list; only the two real archive files went.
  EXPECT_EQ(paths(entries), std::vector<std::string>{(month / "recent.mp3").string()});
  EXPECT_EQ(load_manifest(base_), entries);
  EXPECT_FALSE(fs::exists(month / "old.mp3"));
  EXPECT_FALSE(fs::exists(month / "resolved.mp3"));
  for (const fs::path& stays :
       {outside_ / "abs.mp3", outside_ / "dotdot.mp3", month / "notes.txt", outside_ / "target.mp3",
        outside_ / "deep.mp3", month / "folder.mp3" / "inside.mp3",
        dir_ / "Archives-old" / "prefix.mp3"}) {
    EXPECT_TRUE(fs::exists(stays)) << stays;
  }
  // The link itself stays too, not only its target.
  EXPECT_TRUE(fs::is_symlink(month / "link.mp3"));
}

TEST_F(RetentionOnDisk, ForgetsGoneFilesAndKeepsMarksSetOnDisk) {
  const fs::path month = base_ / "2026" / "03";
  std::vector<ArchiveEntry> entries = {
      file(month / "gone.mp3", 1),
      file(month / "kept-meanwhile.mp3", 30, 100),
      file(month / "released.mp3", 20, 100),
      file(month / "open.mp3", 40, 0),
  };
  entries[2].keep = true;
  // gone.mp3 is young enough to survive by age, so it leaves the list only because its file no
  // longer exists.
  fs::remove(month / "gone.mp3");
  // The user kept one file and released another while recording.
  std::vector<ArchiveEntry> on_disk = entries;
  // The in-memory list and the manifest disagree on keep marks, and the marks on disk win:
  // kept-meanwhile survives at 30 days old, while released, 20 days old, is deleted.
  on_disk[1].keep = true;
  on_disk[2].keep = false;
  write_manifest(base_, on_disk);

  const OpenArchive open{(month / "open.mp3").string(), 12345};
  // open.mp3 is 40 days old but open, so it stays, and its bytes become the open size 12345, as
  // want shows.
  apply_retention(base_, entries, open, {7, 0}, kNow);

  const std::vector<ArchiveEntry> want = {
      {(month / "kept-meanwhile.mp3").string(), kNow - 30 * kDay, 100, true, 128},
      {(month / "open.mp3").string(), kNow - 40 * kDay, 12345, false, 128},
  };
  EXPECT_EQ(entries, want);
  EXPECT_EQ(load_manifest(base_), want);
  EXPECT_TRUE(fs::exists(month / "kept-meanwhile.mp3"));
  EXPECT_FALSE(fs::exists(month / "released.mp3"));
  EXPECT_TRUE(fs::exists(month / "open.mp3"));

  // Nothing to do: the manifest is written all the same.
  fs::remove(base_ / ".vorell-archives.json");
  apply_retention(base_, entries, open, {0, 0}, kNow);
  EXPECT_EQ(load_manifest(base_), want);
}

// A root base disables retention entirely, whether written as "/", "/tmp/.." or "//". Rules of 1
// day and a 1-byte cap, which would take everything elsewhere, leave the list unchanged and the
// file in place.
TEST_F(RetentionOnDisk, NothingHappensWhereTheBaseIsTheRoot) {
  std::vector<ArchiveEntry> entries = {file(base_ / "old.mp3", 30)};
  // missing.mp3 names no file, so under any other base it would be forgotten. Its staying in the
  // list shows that this cleanup is skipped too.
  entries.push_back({(base_ / "missing.mp3").string(), 0, 0, false, 0});
  const auto before = entries;
  EXPECT_FALSE(is_archive_file("/", entries[0].path));
  for (const fs::path& root : {fs::path("/"), fs::path("/tmp/.."), fs::path("//")}) {
    SCOPED_TRACE(root);
    apply_retention(root, entries, std::nullopt, {1, 1e-9}, kNow);
    EXPECT_EQ(entries, before);
    EXPECT_TRUE(fs::exists(base_ / "old.mp3"));
  }
}

}  // namespace
}  // namespace vade::broadcast

// The show recorder on a real folder, with the time of each block and the
// free space of the volume given by the test.
#include "broadcast/archive/archive_recorder.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/archive_fixture.h"
#include "common/files.h"

namespace vade::broadcast {
namespace {

namespace fs = std::filesystem;
using vade::testing::ArchiveFixture;
using vade::testing::read_bytes;
using vade::testing::TempDir;
using vade::testing::write_bytes;

// One GB here is 2^30 bytes. Free-space figures and messages use this unit, so 9.96 * 2^30 bytes
// is shown as "10.0 GB".
constexpr std::uint64_t kRecorderGb = 1073741824;

ArchiveClock at(int year, int month, int day, int hour, int min, int sec = 0) {
  return testing::archive_moment(year, month, day, hour, min, sec);
}

// The local time is rebuilt from the new Unix time with gmtime_r, so it reads as UTC, which
// matches at(). The monotonic clock moves by the same amount so both clocks agree.
ArchiveClock later(const ArchiveClock& c, int seconds) {
  const std::time_t x = c.unix_seconds + seconds;
  ArchiveClock n;
  ::gmtime_r(&x, &n.local);
  n.unix_seconds = x;
  n.monotonic = c.monotonic + std::chrono::seconds(seconds);
  return n;
}

std::vector<std::uint8_t> block(std::size_t n, std::uint8_t fill = 0xAB) {
  return std::vector<std::uint8_t>(n, fill);
}

class ArchiveRecorder : public ::testing::Test {
 protected:
  // The retention limits are zeroed, and the retention test sets keep_days itself. A 10 GB minimum
  // against the default 100 GB free keeps recording running.
  settings::ArchiveSettings archive() const {
    settings::ArchiveSettings a;
    a.enabled = true;
    a.folder = (dir_.path() / "arch" / "{year}").string();
    a.keep_days = 0;
    a.max_total_gb = 0;
    a.min_free_gb = 10;
    return a;
  }

  // The bitrate of 128 becomes the kbps of every entry. free_space is replaced by a lambda that
  // reads free_ through this on every call, so a test can change the free space between ticks.
  Recorder make(settings::ArchiveSettings a, std::string station = "My Radio") {
    Recorder r = new_recorder(std::move(a), std::move(station), 128);
    r.free_space = [this](const fs::path&) { return free_; };
    return r;
  }

  fs::path base() const { return dir_.path() / "arch"; }
  fs::path in_year(const std::string& name) const { return base() / "2026" / name; }

  // The manifest on disk matches the files: one entry per file, in order,
  // with the file's size.
  void expect_manifest_matches_files(const fs::path& folder) {
    // Each manifest entry must name a file that exists and carry that file's size, and there must
    // be as many entries as mp3 files.
    const std::vector<ArchiveEntry> entries = load_manifest(folder);
    const std::vector<fs::path> files = testing::mp3_files(folder);
    ASSERT_EQ(entries.size(), files.size());
    for (const ArchiveEntry& e : entries) {
      ASSERT_TRUE(fs::exists(e.path)) << e.path;
      EXPECT_EQ(e.bytes, fs::file_size(e.path)) << e.path;
    }
  }

  TempDir dir_;
  // nullopt stands for a free-space query that fails.
  std::optional<std::uint64_t> free_ = 100 * kRecorderGb;
};

TEST_F(ArchiveRecorder, RecordsBlocksIntoTheNamedFileAndListsIt) {
  Recorder r = make(archive());
  EXPECT_EQ(r.status.state, "waiting");
  EXPECT_EQ(r.base, base());
  const ArchiveClock t = at(2026, 3, 5, 14, 7, 30);
  // The first tick opens the file named after its local time. At 14:07:30 the name uses "1407",
  // because the template has no {sec}.
  archive_tick(r, block(100, 1), t);
  const std::string path = in_year("My-Radio_Vade_2026-03-05_1407.mp3").string();
  EXPECT_EQ(r.status.state, "recording");
  EXPECT_EQ(r.status.message, "");
  EXPECT_EQ(r.status.current_file, path);
  EXPECT_EQ(r.status.current_bytes, 100u);
  EXPECT_EQ(r.status.free_bytes, 100 * kRecorderGb);
  EXPECT_EQ(r.status.file_count, 1u);
  // The new file is readable by everyone and writable only by its owner, which is mode 0644.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  // Listed from the moment it is created, bytes 0 until it closes.
  std::vector<ArchiveEntry> listed = load_manifest(base());
  ASSERT_EQ(listed.size(), 1u);
  // The entry carries the tick's Unix time and 0 bytes while the file is still open.
  EXPECT_EQ(listed[0], (ArchiveEntry{path, t.unix_seconds, 0, false, 128}));

  archive_tick(r, block(50, 2), later(t, 1));
  EXPECT_EQ(r.status.current_bytes, 150u);
  EXPECT_EQ(read_bytes(path), std::string(100, '\x01') + std::string(50, '\x02'));

  // Closing writes the final size into the manifest and adds it to total_bytes.
  close_archive_file(r);
  EXPECT_EQ(r.status.current_file, std::nullopt);
  EXPECT_EQ(r.status.current_bytes, 0u);
  EXPECT_EQ(r.status.total_bytes, 150u);
  EXPECT_EQ(r.status.file_count, 1u);
  listed = load_manifest(base());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].bytes, 150u);

  // A new recorder starts from the manifest's figures.
  const Recorder again = make(archive());
  EXPECT_EQ(again.status.total_bytes, 150u);
  EXPECT_EQ(again.status.file_count, 1u);
}

TEST_F(ArchiveRecorder, SameMinuteGetsCounterNames) {
  Recorder r = make(archive());
  const ArchiveClock t = at(2026, 3, 5, 14, 7);
  // Every tick falls within 14:07, so each new file gets the same base name and then a counter.
  for (int i = 0; i < 3; ++i) {
    archive_tick(r, block(10), later(t, i));
    close_archive_file(r);
  }
  EXPECT_EQ(testing::mp3_files(base()), (std::vector<fs::path>{
                                   in_year("My-Radio_Vade_2026-03-05_1407 (2).mp3").string(),
                                   in_year("My-Radio_Vade_2026-03-05_1407 (3).mp3").string(),
                                   in_year("My-Radio_Vade_2026-03-05_1407.mp3").string(),
                               }));
  expect_manifest_matches_files(base());
  // Something else at the name (even a link to elsewhere) is never opened.
  fs::create_directory_symlink(dir_.path(), in_year("Other_Vade_2026-03-05_1407.mp3"));
  Recorder other = make(archive(), "Other");
  archive_tick(other, block(10), t);
  EXPECT_EQ(other.status.current_file, in_year("Other_Vade_2026-03-05_1407 (2).mp3").string());
}

TEST_F(ArchiveRecorder, ModesOffAndBlankFolderRecordNothing) {
  settings::ArchiveSettings off = archive();
  off.enabled = false;
  settings::ArchiveSettings blank = archive();
  blank.folder = " \t ";
  // A folder of only whitespace counts as no folder, just as enabled = false does. Neither case
  // queries free space.
  for (const auto& a : {off, blank}) {
    Recorder r = make(a);
    archive_tick(r, block(10), at(2026, 3, 5, 14, 7));
    EXPECT_EQ(r.status.state, "off");
    EXPECT_EQ(r.status.free_bytes, std::nullopt);
  }
  // Neither of the two recorders created the base folder.
  EXPECT_FALSE(fs::exists(base()));

  settings::ArchiveSettings always = archive();
  always.mode = settings::ArchiveMode::always;
  Recorder r = make(always);
  archive_tick(r, block(10), at(2026, 3, 5, 14, 7));
  // Mode "always" names the show "Logger".
  EXPECT_EQ(r.status.current_file, in_year("My-Radio_Logger_2026-03-05_1407.mp3").string());
}

// Ticks once a second from `from` for `seconds`; answers the distinct files
// in the order they were opened.
std::vector<std::string> run(Recorder& r, const ArchiveClock& from, int seconds, int step = 1) {
  // The loop includes `seconds`, so 3600 with step 1 gives 3601 ticks, the last at from + 3600. A
  // file is added only when it differs from the last one added.
  std::vector<std::string> files;
  for (int s = 0; s <= seconds; s += step) {
    archive_tick(r, block(4), later(from, s));
    const auto& f = r.status.current_file;
    if (f && (files.empty() || files.back() != *f)) files.push_back(*f);
  }
  return files;
}

TEST_F(ArchiveRecorder, TimeSlicesStartNewFiles) {
  struct Case {
    const char* what;
    std::uint32_t split;
    bool align;
    ArchiveClock from;
    int seconds;
    std::vector<std::string> names;
  };
  // Aligned from 10:20, the 11:00 slot starts a new file. Unaligned, the next file starts 60
  // minutes after the first, at 11:20, on the last tick. With a 50-minute split, 23:10 is minute
  // 1390, slot 27; 23:20 starts slot 28; midnight starts a new day.
  const Case cases[] = {
      {"aligned hour from 10:20",
       60,
       true,
       at(2026, 3, 5, 10, 20),
       3600,
       {"x_2026-03-05_1020.mp3", "x_2026-03-05_1100.mp3"}},
      {"unaligned hour from 10:20",
       60,
       false,
       at(2026, 3, 5, 10, 20),
       3600,
       {"x_2026-03-05_1020.mp3", "x_2026-03-05_1120.mp3"}},
      {"50 minutes over midnight",
       50,
       true,
       at(2026, 3, 5, 23, 10),
       3600,
       {"x_2026-03-05_2310.mp3", "x_2026-03-05_2320.mp3", "x_2026-03-06_0000.mp3"}},
      {"no split", 0, true, at(2026, 3, 5, 10, 20), 2 * 86400, {"x_2026-03-05_1020.mp3"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    settings::ArchiveSettings a = archive();
    // Each case gets its own folder, so names from an earlier case never force a counter.
    a.folder = (dir.path() / "{year}").string();
    a.filename = "x_{year}-{month}-{day}_{hour}{min}";
    a.split_minutes = c.split;
    a.align_to_clock = c.align;
    Recorder r = make(a);
    std::vector<std::string> want;
    for (const std::string& n : c.names) {
      want.push_back((dir.path() / "2026" / n).string());
    }
    // Without a split, one tick per minute is enough and keeps the two-day run short.
    EXPECT_EQ(run(r, c.from, c.seconds, c.split == 0 ? 60 : 1), want) << c.what;
    close_archive_file(r);
    expect_manifest_matches_files(dir.path());
  }
}

TEST_F(ArchiveRecorder, ScheduledShowsShareOrSplitFilesAndWaitBetween) {
  settings::ArchiveSettings a = archive();
  a.mode = settings::ArchiveMode::schedule;
  a.split_minutes = 0;
  a.filename = "{show}_{hour}{min}";
  // Friday 6 March 2026: one show in two back-to-back windows, then another
  // show straight after, then a gap.
  a.windows = {
      settings::TimeWindow{"Morning", {4}, "06:00", "07:00"},
      settings::TimeWindow{"Morning", {4}, "07:00", "08:00"},
      settings::TimeWindow{"Talk", {4}, "08:00", "08:30"},
  };
  Recorder r = make(a);
  // From 05:59, 9100 s in steps of 5 ends at 08:30:40, after the last window has closed.
  const std::vector<std::string> files = run(r, at(2026, 3, 6, 5, 59), 9100, 5);
  EXPECT_EQ(files, (std::vector<std::string>{in_year("Morning_0600.mp3").string(),
                                             in_year("Talk_0800.mp3").string()}));
  EXPECT_EQ(r.status.state, "waiting");
  EXPECT_EQ(r.status.message, "Waiting for the next scheduled show");
  EXPECT_EQ(r.status.current_file, std::nullopt);
  expect_manifest_matches_files(base());
}

TEST_F(ArchiveRecorder, LowSpacePausesAndResumesAboveTheMarginOnly) {
  Recorder r = make(archive());
  ArchiveClock t = at(2026, 3, 5, 14, 0);
  archive_tick(r, block(10), t);
  ASSERT_EQ(r.status.state, "recording");

  struct Step {
    std::optional<double> free_gb;  // none: the query fails
    int after;                      // seconds since the last step
    const char* state;
    const char* message;
    bool open;
  };
  const char* paused10 = "Recording paused: only 10.0 GB free. The broadcast keeps going.";
  const char* paused97 = "Recording paused: only 9.7 GB free. The broadcast keeps going.";
  // Free space is read every 30 s. At 29 s the drop is not seen yet; at 30 s it pauses. 10.5 and
  // 11.0 GB do not resume, but 11.01 does, so with a 10 GB minimum resuming needs more than 11 GB.
  // A failed query keeps the pause and its last message.
  const Step steps[] = {
      // Between checks the new figure is not seen.
      {9.96, 29, "recording", "", true},       {9.96, 1, "low_disk", paused10, false},
      {9.7, 30, "low_disk", paused97, false},  {10.5, 30, "low_disk", paused97, false},
      {11.0, 30, "low_disk", paused97, false}, {std::nullopt, 30, "low_disk", paused97, false},
      {11.01, 30, "recording", "", true},
  };
  for (const Step& s : steps) {
    // The GB figure is multiplied by 2^30 and cut to whole bytes.
    free_ = s.free_gb ? std::optional<std::uint64_t>(*s.free_gb * kRecorderGb) : std::nullopt;
    t = later(t, s.after);
    archive_tick(r, block(10), t);
    EXPECT_EQ(r.status.state, s.state) << s.after << " " << s.free_gb.value_or(-1);
    EXPECT_EQ(r.status.message, s.message);
    EXPECT_EQ(r.status.current_file.has_value(), s.open);
  }
  EXPECT_EQ(r.status.free_bytes, std::uint64_t(11.01 * kRecorderGb));
  // The paused stretch closed the first file; recording resumed in a new one.
  close_archive_file(r);
  // Two entries: the file closed by the pause and the one opened when recording resumed.
  EXPECT_EQ(load_manifest(base()).size(), 2u);
  expect_manifest_matches_files(base());

  // Without a minimum nothing pauses, and the figure is still kept.
  settings::ArchiveSettings no_min = archive();
  no_min.min_free_gb = 0;
  Recorder free_for_all = make(no_min);
  // With no minimum, one free byte still records, and the figure is kept in free_bytes.
  free_ = 1;
  archive_tick(free_for_all, block(10), later(t, 60));
  EXPECT_EQ(free_for_all.status.state, "recording");
  EXPECT_EQ(free_for_all.status.free_bytes, 1u);
}

TEST_F(ArchiveRecorder, FallbacksTakeOverWhenTheFolderCannotBeMade) {
  write_bytes(dir_.path() / "file", "not a folder");
  const std::string blocked = (dir_.path() / "file" / "{year}").string();
  const std::string also_blocked = (dir_.path() / "file" / "b" / "{month}").string();
  const std::string good = (dir_.path() / "good" / "{year}").string();
  settings::ArchiveSettings a = archive();
  a.folder = blocked;
  // The list repeats the blocked folder and adds another blocked one. The first folder that can be
  // made, good, is used.
  a.fallbacks = {blocked, also_blocked, good};
  Recorder r = make(a);
  const ArchiveClock t = at(2026, 3, 5, 14, 7);
  archive_tick(r, block(10), t);
  EXPECT_EQ(r.status.state, "recording");
  EXPECT_EQ(r.status.moved_to, good);
  // The message names the configured folder with the year filled in, and the fallback's base
  // folder rather than its template.
  EXPECT_EQ(r.status.message, "The system blocked " + (dir_.path() / "file" / "2026").string() +
                                  ", so archives are saved in " + (dir_.path() / "good").string() +
                                  " instead.");
  EXPECT_EQ(r.base, dir_.path() / "good");
  const std::string moved = r.status.message;
  // The message stays while recording goes on in the fallback, and comes
  // back after a pause.
  archive_tick(r, block(10), later(t, 1));
  EXPECT_EQ(r.status.message, moved);
  free_ = 1;
  // Thirty seconds on, the free space is read again and the one byte left causes a pause.
  archive_tick(r, block(10), later(t, 30));
  EXPECT_EQ(r.status.state, "low_disk");
  free_ = 100 * kRecorderGb;
  archive_tick(r, block(10), later(t, 60));
  EXPECT_EQ(r.status.state, "recording");
  EXPECT_EQ(r.status.message, moved);
  close_archive_file(r);
  // The pause closed the first file, so the fallback folder holds two files.
  EXPECT_EQ(testing::mp3_files(dir_.path() / "good").size(), 2u);
  expect_manifest_matches_files(dir_.path() / "good");
}

TEST_F(ArchiveRecorder, AllFoldersFailingRetriesEveryFiveSecondsInTheFolderInUse) {
  write_bytes(dir_.path() / "file", "not a folder");
  const fs::path blocked = dir_.path() / "file";
  settings::ArchiveSettings a = archive();
  a.folder = (blocked / "{year}").string();
  a.fallbacks = {(blocked / "fb" / "{year}").string()};
  Recorder r = make(a);
  const ArchiveClock t = at(2026, 3, 5, 14, 7);
  archive_tick(r, block(10), t);
  EXPECT_EQ(r.status.state, "error");
  // With every folder failing, the error names the configured folder and moved_to stays empty.
  EXPECT_EQ(r.status.message, "Can't save archives in " + (blocked / "2026").string() +
                                  ": Not a directory (os error 20). Press Browse… and pick "
                                  "another folder.");
  EXPECT_EQ(r.status.moved_to, std::nullopt);

  // The way is clear again, but a new try waits five seconds.
  fs::remove(blocked);
  // The path is clear again, but 4 s after the failure no new try is made, so nothing is created
  // yet.
  archive_tick(r, block(10), later(t, 4));
  EXPECT_EQ(r.status.state, "error");
  EXPECT_FALSE(fs::exists(blocked));
  archive_tick(r, block(10), later(t, 5));
  EXPECT_EQ(r.status.state, "recording");
  // The last fallback tried stays the folder in use.
  EXPECT_EQ(r.status.current_file->rfind((blocked / "fb" / "2026").string(), 0), 0u);
  EXPECT_EQ(r.status.moved_to, std::nullopt);

  // Once they are gone, the error names the folder now in use.
  close_archive_file(r);
  fs::remove_all(blocked);
  // Blocking the path again makes the next open fail, and this time the error names the fallback
  // now in use.
  write_bytes(blocked, "not a folder");
  archive_tick(r, block(10), later(t, 60));
  EXPECT_EQ(r.status.state, "error");
  EXPECT_EQ(r.status.message, "Can't save archives in " + (blocked / "fb" / "2026").string() +
                                  ": Not a directory (os error 20). Press Browse… and pick "
                                  "another folder.");
}

TEST_F(ArchiveRecorder, RetentionRunsAfterEachNewFileAndEveryTenMinutes) {
  settings::ArchiveSettings a = archive();
  a.keep_days = 1;
  a.split_minutes = 0;
  const ArchiveClock t = at(2026, 3, 5, 14, 7);
  ArchiveFixture planted(base());
  // The planted file is three days old and listed in the manifest, beyond the one-day limit.
  const std::string old_file =
      planted.list(planted.file(base() / "2025" / "old.mp3", t.unix_seconds - 3 * 86400, 3)).path;

  Recorder r = make(a);
  // The new recorder counts the planted file from the manifest before its first tick.
  EXPECT_EQ(r.status.file_count, 1u);
  EXPECT_EQ(r.status.total_bytes, 3u);
  archive_tick(r, block(10), t);
  // Opening the first file runs retention, which removes the old file. The count stays 1 because
  // the new file takes its place.
  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_EQ(r.status.file_count, 1u);

  // An old file listed later is taken after more than 600 s, not before.
  const std::string older = (base() / "2025" / "older.mp3").string();
  write_bytes(older, "older");
  // The entry is put straight into the recorder's list without opening a file, so only the timed
  // run can remove it.
  r.entries.insert(r.entries.begin(), ArchiveEntry{older, t.unix_seconds - 5 * 86400, 5, false, 0});
  archive_tick(r, block(10), later(t, 600));
  // At exactly 600 s since the last run, retention does not run yet; it runs at 601 s.
  EXPECT_TRUE(fs::exists(older));
  archive_tick(r, block(10), later(t, 601));
  EXPECT_FALSE(fs::exists(older));
  EXPECT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.status.file_count, 1u);
}

TEST_F(ArchiveRecorder, KeepMarkSetMeanwhileSurvivesTheClose) {
  Recorder r = make(archive());
  archive_tick(r, block(10), at(2026, 3, 5, 14, 7));
  std::vector<ArchiveEntry> on_disk = load_manifest(base());
  ASSERT_EQ(on_disk.size(), 1u);
  on_disk[0].keep = true;
  // A keep mark is set on disk while the file is still open, as the user would set it.
  write_manifest(base(), on_disk);
  // Closing takes the keep mark from the disk and writes its own size, so both survive.
  close_archive_file(r);
  on_disk = load_manifest(base());
  ASSERT_EQ(on_disk.size(), 1u);
  EXPECT_TRUE(on_disk[0].keep);
  EXPECT_EQ(on_disk[0].bytes, 10u);
}

// A small volume of its own that fills up.
class FullDisk : public ArchiveRecorder {
 protected:
  // GTEST_SKIP in SetUp skips the test body. mounted_ ensures TearDown only unmounts what was
  // mounted.
  void SetUp() override {
    mount_ = dir_.path() / "small";
    fs::create_directories(mount_);
    if (::mount("tmpfs", mount_.c_str(), "tmpfs", 0, "size=64k") != 0) {
      GTEST_SKIP() << "cannot mount a small tmpfs: " << std::strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
  }
  fs::path mount_;
  bool mounted_ = false;
};

TEST_F(FullDisk, WriteFailureClosesTheFileAndLeavesNoEmptyFiles) {
  settings::ArchiveSettings a = archive();
  a.folder = (mount_ / "{year}").string();
  // With no minimum, the write itself fails first, before any low-space pause could set in.
  a.min_free_gb = 0;
  Recorder r = make(a);
  const ArchiveClock t = at(2026, 3, 5, 14, 7);
  int ticks = 0;
  while (r.status.state != "error" && ticks < 100) archive_tick(r, block(4000), later(t, ticks++));
  ASSERT_EQ(r.status.state, "error");
  EXPECT_EQ(r.status.message, "Write failed: No space left on device (os error 28)");
  EXPECT_EQ(r.status.current_file, std::nullopt);
  const std::string first = (mount_ / "2026" / "My-Radio_Vade_2026-03-05_1407.mp3").string();
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].path, first);
  // Whole blocks only: the entry and the file agree.
  EXPECT_GT(r.entries[0].bytes, 0u);
  EXPECT_EQ(r.entries[0].bytes % 4000, 0u);
  EXPECT_EQ(fs::file_size(first), r.entries[0].bytes);

  // Ten more minutes of blocks on the full disk: tries come every five
  // seconds, and each empty try is gone again.
  for (int s = 1; s <= 600; ++s) archive_tick(r, block(4000), later(t, ticks + s));
  EXPECT_EQ(r.status.state, "error");
  // The failed tries left no new mp3 files, and the recorder still lists only the first one.
  EXPECT_EQ(testing::mp3_files(mount_), std::vector<fs::path>{first});
  EXPECT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.status.file_count, 1u);
}

}  // namespace
}  // namespace vade::broadcast

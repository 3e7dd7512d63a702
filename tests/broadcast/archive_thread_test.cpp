// The archive thread behind its queue, on a real folder: blocks keep the
// time the encoder gave them however late they are written, a full queue
// drops and counts, and the encoder's last bytes still close the file.
#include "broadcast/archive/archive_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/archive_fixture.h"
#include "common/files.h"

namespace vade::broadcast {
namespace {

namespace fs = std::filesystem;
using vade::testing::read_bytes;
using vade::testing::TempDir;

// Moments of 5 March 2026.
ArchiveClock at(int hour, int min, int sec) {
  return testing::archive_moment(2026, 3, 5, hour, min, sec);
}

TEST(ArchiveThread, LateBlocksKeepTheirTimeAFullQueueCountsItsDropsAndTheTailEndsTheFile) {
  TempDir dir;
  settings::ArchiveSettings a;
  a.enabled = true;
  a.folder = (dir.path() / "arch").string();
  a.filename = "{hour}{min}";
  a.split_minutes = 1;
  a.keep_days = 0;
  a.max_total_gb = 0;
  a.min_free_gb = 0;
  Recorder recorder = new_recorder(a, "My Radio", 128);

  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto [feed, receiver] = archive_queue(dropped);
  // 300 blocks while nothing writes: 150 encoded in the minute 14:06, the
  // rest in 14:07. The queue takes 256; the last 44 are dropped.
  std::string want_1406, want_1407;
  for (int i = 0; i < 300; ++i) {
    const std::vector<std::uint8_t> mp3(3, static_cast<std::uint8_t>(i));
    feed.offer(mp3, i < 150 ? at(14, 6, 59) : at(14, 7, 0));
    if (i < 150) {
      want_1406.append(mp3.begin(), mp3.end());
    } else if (i < 256) {
      want_1407.append(mp3.begin(), mp3.end());
    }
  }
  EXPECT_EQ(dropped->load(), 300u - kOutputQueueBlocks);
  const std::vector<std::uint8_t> tail{'T', 'A', 'I', 'L'};
  feed.finish(tail, at(14, 7, 1));
  want_1407 += "TAIL";

  // Written long after 14:07; the queue is closed, so the thread ends.
  auto status = std::make_shared<platform::Locked<ArchiveStatus>>();
  archive_thread(std::move(recorder), std::move(receiver), status);

  const fs::path first = dir.path() / "arch" / "1406.mp3";
  const fs::path second = dir.path() / "arch" / "1407.mp3";
  EXPECT_EQ(read_bytes(first), want_1406);
  EXPECT_EQ(read_bytes(second), want_1407);
  const std::vector<ArchiveEntry> listed = load_manifest(dir.path() / "arch");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].path, first.string());
  EXPECT_EQ(listed[0].bytes, want_1406.size());
  EXPECT_EQ(listed[1].path, second.string());
  EXPECT_EQ(listed[1].bytes, want_1407.size());
  const ArchiveStatus last = *status->lock();
  EXPECT_EQ(last.state, "off");
  EXPECT_EQ(last.current_file, std::nullopt);
  EXPECT_EQ(last.file_count, 2u);
  EXPECT_EQ(last.total_bytes, want_1406.size() + want_1407.size());
  EXPECT_EQ(dropped->load(), 300u - kOutputQueueBlocks) << "the tail is never dropped";
}

}  // namespace
}  // namespace vade::broadcast

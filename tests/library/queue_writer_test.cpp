// The queue.json writer thread: hand-overs never wait, writes keep order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "library/queue.h"
#include "library/queue_writer.h"
#include "library_test_util.h"
#include "platform/state_file.h"

namespace vade::library {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;

// Tests QueueWriter, which writes QueueImage values (a path plus bytes) on its own thread.
// hand_over returns without waiting, write_and_wait returns once its image is on disk or has been
// overtaken, flush waits for pending writes, and destroying the writer still writes what is
// pending. image makes an image whose bytes are the decimal number n, so any read of the file
// tells which hand-over it came from. The first test uses that number to check that the file's
// content only ever rises.
QueueImage image(const fs::path& path, int n) { return QueueImage{path, std::to_string(n)}; }

TEST(QueueWriter, TheFileNeverGoesBackToAnOlderImage) {
  TempDir dir;
  const fs::path file = dir.path() / "queue.json";
  constexpr int kImages = 300;
  std::atomic<bool> done{false};
  std::atomic<int> regressions{0};
  std::atomic<int> reads{0};
  // Polls the file until told to stop and skips reads that do not succeed, such as before the
  // first write. Any drop in the number means an older image overwrote a newer one.
  std::thread watcher([&] {
    int last = 0;
    while (!done.load()) {
      const platform::FileRead r = platform::read_file(file);
      if (r.status != platform::FileRead::Status::ok) continue;
      const int now = std::stoi(r.bytes);
      if (now < last) regressions.fetch_add(1);
      last = now;
      reads.fetch_add(1);
    }
  });
  {
    QueueWriter writer;
    // One producer hands over without waiting, another waits for its own
    // write; the caller's lock orders them as the AutoDJ lock would.
    std::mutex autodj;
    std::atomic<int> counter{0};
    auto produce = [&](bool wait) {
      for (int i = 0; i < kImages / 2; ++i) {
        // The lock covers both the numbering and the hand-over, so numbers are handed over in
        // rising order. Without it, the test itself could hand over n+1 before n and cause a drop
        // that the writer did not.
        std::lock_guard guard(autodj);
        const int n = counter.fetch_add(1) + 1;
        if (wait) {
          writer.write_and_wait(image(file, n));
          // Once write_and_wait returns, the file must hold this image or a later one.
          EXPECT_GE(std::stoi(read_bytes(file)), n);
        } else {
          writer.hand_over(image(file, n));
        }
      }
    };
    std::thread mixer(produce, false);
    std::thread command(produce, true);
    mixer.join();
    command.join();
    writer.flush();
    // After flush, the file must hold the last of the 300 numbers.
    EXPECT_EQ(read_bytes(file), std::to_string(kImages));
  }
  // done is set only after the writer has been destroyed at the end of the block, so the watcher
  // also sees any final writes.
  done.store(true);
  watcher.join();
  EXPECT_EQ(regressions.load(), 0);
  // Requiring at least one successful read shows the watcher actually checked something.
  EXPECT_GT(reads.load(), 0);
}

TEST(QueueWriter, HandingOverDoesNotWaitForAWriteInProgress) {
  TempDir dir;
  const fs::path file = dir.path() / "queue.json";
  QueueWriter writer;
  // Holding the file's lock from platform::file_lock keeps the writer thread from finishing its
  // write.
  std::unique_lock held(platform::file_lock(file));  // stalls the writer
  auto handing = std::async(std::launch::async, [&] {
    writer.hand_over(image(file, 1));
    writer.hand_over(image(file, 2));
    writer.hand_over(image(file, 3));
  });
  // Would never become ready if a hand-over waited on the stalled write.
  ASSERT_EQ(handing.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  held.unlock();
  writer.flush();
  // After the lock is released and flush returns, the file holds the last image handed over.
  EXPECT_EQ(read_bytes(file), "3");
}

TEST(QueueWriter, PendingImagesAreWrittenBeforeTheWriterEnds) {
  TempDir dir;
  const fs::path file = dir.path() / "queue.json";
  {
    QueueWriter writer;
    // No flush is called; leaving the block destroys the writer, which must still write the
    // pending images, ending with 50.
    for (int i = 1; i <= 50; ++i) writer.hand_over(image(file, i));
  }
  EXPECT_EQ(read_bytes(file), "50");
}

TEST(QueueWriter, TheMixerSaveOfAQueueGoesThroughItsWriter) {
  TempDir dir;
  Queue q;
  q.path = dir.path() / "queue.json";
  q.writer = std::make_shared<QueueWriter>();
  q.songs.resize(2);
  q.songs[0].path = "http://a.example/x";
  q.songs[1].path = "http://a.example/y";
  // The position change goes through hand_over, so flush is needed before the file can be read.
  set_queue_index(q, 1);  // the AutoDJ step's save: handed over
  q.writer->flush();
  EXPECT_NE(read_bytes(*q.path).find("\"index\":1"), std::string::npos);
  // This save is written before the call returns, so the file is read right away without a flush.
  update_queue_songs(q, "Edited", q.songs);  // a command's save: written on return
  EXPECT_NE(read_bytes(*q.path).find("\"name\":\"Edited\""), std::string::npos);
}

}  // namespace
}  // namespace vade::library

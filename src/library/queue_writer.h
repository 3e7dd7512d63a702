// The one thread that writes queue.json.
//
// Every queue change saves the whole queue, and some changes happen on the
// vorell-mixer thread, which must never wait on a file. Such a save hands a
// ready image of the file to this writer and returns at once; the writer's
// own thread ("vorell-queue") writes the images in the order they were
// handed over. An image handed over while an older one still waits replaces
// it: each image is the whole file, so skipping a superseded one loses
// nothing and the file never goes back to an older state.
//
// Callers hand images over one at a time (every queue change runs under the
// AutoDJ lock), so the order of hand-overs is the order of the changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

namespace vade::library {

// One whole queue.json, ready to be written.
struct QueueImage {
  std::filesystem::path path;
  std::string bytes;
  // The file on disk could not be read at start: keep it as "<name>.bad"
  // before it is replaced.
  bool keep_bad_copy = false;
};

// Writes an image through a unique temporary sibling named after the file's
// stem ("queue.tmp.<random>") and a rename over the file. Every failure is
// ignored: the file keeps its old contents and the next save writes the
// whole queue again.
void write_queue_image(const QueueImage& image);

class QueueWriter {
 public:
  // Starts the writer thread.
  QueueWriter();
  // Writes what is still waiting, then ends the thread.
  ~QueueWriter();
  QueueWriter(const QueueWriter&) = delete;
  QueueWriter& operator=(const QueueWriter&) = delete;

  // Hands an image over and returns at once: no lock, no file, no wait.
  void hand_over(QueueImage image);

  // Hands an image over and waits until it, or a later one, was written.
  // For callers that may wait on files; keeps the order with hand_over.
  void write_and_wait(QueueImage image);

  // Waits until every image handed over so far was written.
  void flush();

 private:
  struct Pending {
    std::uint64_t seq;
    QueueImage image;
  };

  std::uint64_t submit(QueueImage image);
  void wait_written(std::uint64_t seq);
  void run();

  std::atomic<std::uint64_t> next_seq_{0};
  std::atomic<Pending*> pending_{nullptr};
  // Bumped at every hand-over and at the stop; the thread sleeps on it.
  std::atomic<std::uint32_t> wake_{0};
  // Sequence number of the last image written (or superseded).
  std::atomic<std::uint64_t> written_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace vade::library

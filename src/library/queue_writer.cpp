/*
 * Implements the writer as a one-slot mailbox. submit numbers each image, swaps it into pending_
 * and bumps wake_. run takes whatever waits, writes it, publishes its number in written_, and
 * sleeps on wake_ when the slot is empty. Waiters compare written_ with their own number, so
 * writing a newer image also releases anyone whose image it replaced.
 */
#include "library/queue_writer.h"

#include <pthread.h>

#include <mutex>
#include <utility>

#include "platform/state_file.h"

namespace vade::library {

void write_queue_image(const QueueImage& image) {
  // The temporary sibling keeps the file's stem: queue.json goes through
  // queue.tmp.<random>.
  platform::WriteOptions options;
  options.temp_stem = image.path.stem().string() + ".tmp";
  std::lock_guard guard(platform::file_lock(image.path));
  // The bad copy is taken before the replace, under the same lock, so the unreadable contents are
  // kept before they are overwritten.
  if (image.keep_bad_copy) platform::keep_bad_copy(image.path);
  (void)platform::replace_file(image.path, image.bytes, options);
}

QueueWriter::QueueWriter() : thread_([this] { run(); }) {}

QueueWriter::~QueueWriter() {
  // stopping_ is set before the wake, and run empties the slot before it checks stopping_, so an
  // image still waiting is written first.
  stopping_.store(true);
  wake_.fetch_add(1);
  wake_.notify_one();
  thread_.join();
  delete pending_.exchange(nullptr);
}

std::uint64_t QueueWriter::submit(QueueImage image) {
  // Numbers start at 1, so written_ at 0 means nothing was written yet.
  const std::uint64_t seq = next_seq_.fetch_add(1) + 1;
  auto* item = new Pending{seq, std::move(image)};
  // An older image still waiting is superseded by this whole new one.
  delete pending_.exchange(item);
  wake_.fetch_add(1);
  wake_.notify_one();
  return seq;
}

void QueueWriter::hand_over(QueueImage image) { submit(std::move(image)); }

void QueueWriter::write_and_wait(QueueImage image) { wait_written(submit(std::move(image))); }

void QueueWriter::flush() { wait_written(next_seq_.load()); }

void QueueWriter::wait_written(std::uint64_t seq) {
  std::uint64_t done = written_.load();
  // The loop goes back to sleep on wakes for numbers below the one awaited.
  while (done < seq) {
    written_.wait(done);
    done = written_.load();
  }
}

void QueueWriter::run() {
  pthread_setname_np(pthread_self(), "vorell-queue");
  for (;;) {
    // wake_ is read before the slot is emptied: a hand-over landing after the exchange has already
    // changed wake_, so wait(seen) returns at once and the image is not left waiting.
    const std::uint32_t seen = wake_.load();
    Pending* item = pending_.exchange(nullptr);
    if (item != nullptr) {
      write_queue_image(item->image);
      written_.store(item->seq);
      written_.notify_all();
      delete item;
      continue;
    }
    if (stopping_.load()) return;
    wake_.wait(seen);
  }
}

}  // namespace vade::library

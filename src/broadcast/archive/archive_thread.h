// The archive's own thread: it takes the main encoder's MP3 blocks, each
// stamped with the moment it was encoded, from a bounded queue of 256
// blocks (as a stream output does), and does every file-system step of the
// archive: archive_tick for each block in order, the close of the file at
// the end, and the status the page sees. A slow or stalled archive folder
// thus never holds up the encoder or the stream outputs: a block that
// finds the queue full is dropped and counted. The encoder's flushed tail
// is queued even then, so the file ends with it.
//
// Thread rules: the Recorder belongs to the archive thread. The encoder
// thread owns the ArchiveFeed and never waits on it. The shared
// ArchiveStatus has its own lock, taken by the archive thread for one copy
// after every block and by get_status for one copy out; the drop count is
// atomic. The thread ends only when the feed is gone and every queued
// block is written, so joining it after the encoder thread means the file
// is closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "platform/locked.h"
#include "broadcast/archive/archive_recorder.h"
#include "broadcast/archive/archive_status.h"
#include "broadcast/stream/output_queue.h"

namespace vade::broadcast {

using SharedArchiveStatus = std::shared_ptr<platform::Locked<ArchiveStatus>>;
// Blocks the archive's queue refused.
using DropCount = std::shared_ptr<std::atomic<std::uint64_t>>;

// MP3 bytes and the moment they were encoded: slices and show changes
// follow the audio, not the time the archive got round to it.
struct ArchiveBlock {
  Mp3Block mp3;
  ArchiveClock at;
};
using ArchiveReceiver = BlockReceiver<ArchiveBlock>;

// The encoder's end of the archive queue.
class ArchiveFeed {
 public:
  ArchiveFeed(BlockSender<ArchiveBlock> sender, DropCount dropped)
      : sender_(std::move(sender)), dropped_(std::move(dropped)) {}

  // Queues a copy of `mp3` without waiting; a full queue (or a gone
  // archive thread) drops it and counts it. With `more_coming` the archive
  // thread is woken once per batch, as a stream's sender is.
  void offer(std::span<const std::uint8_t> mp3, const ArchiveClock& at, bool more_coming = false);
  // Queues the flushed tail (none when empty) whatever the queue holds,
  // then closes the queue. Nothing may be offered afterwards.
  void finish(std::span<const std::uint8_t> tail, const ArchiveClock& at);

 private:
  BlockSender<ArchiveBlock> sender_;
  DropCount dropped_;
};

// A new empty archive queue whose refusals count into `dropped`.
std::pair<ArchiveFeed, ArchiveReceiver> archive_queue(DropCount dropped);

// Replaces the shared status with a copy of the recorder's.
void publish_archive_status(platform::Locked<ArchiveStatus>& archive, const Recorder& recorder);

// The thread body: publishes the recorder's first status, then ticks every
// block and publishes after each; once the queue is closed and drained it
// closes the file and leaves the final status ("off").
void archive_thread(Recorder recorder, ArchiveReceiver receiver, SharedArchiveStatus archive);

}  // namespace vade::broadcast

/*
 * Connects the encoder to the archive thread through a bounded block queue: the encoder offers
 * copies of MP3 blocks without waiting, and the thread ticks the recorder with each block in
 * order, copying its status out after every one. finish moves the sender out so the queue closes;
 * the thread then drains what is queued, closes the file and leaves "off" as the final status.
 */
#include "broadcast/archive/archive_thread.h"

#include <chrono>
#include <optional>

namespace vade::broadcast {

namespace {

// Nothing but a closed queue ends the thread; the time-out only bounds
// each wait.
constexpr auto kReceiveWait = std::chrono::seconds(1);

}  // namespace

void ArchiveFeed::offer(std::span<const std::uint8_t> mp3, const ArchiveClock& at,
                        bool more_coming) {
  // Relaxed order is enough for a count that nothing else depends on.
  if (!sender_.try_send(ArchiveBlock{Mp3Block(mp3.begin(), mp3.end()), at}, more_coming)) {
    dropped_->fetch_add(1, std::memory_order_relaxed);
  }
}

void ArchiveFeed::finish(std::span<const std::uint8_t> tail, const ArchiveClock& at) {
  BlockSender<ArchiveBlock> last = std::move(sender_);
  if (!tail.empty()) (void)last.send_last(ArchiveBlock{Mp3Block(tail.begin(), tail.end()), at});
}

std::pair<ArchiveFeed, ArchiveReceiver> archive_queue(DropCount dropped) {
  auto [sender, receiver] = block_queue<ArchiveBlock>();
  return {ArchiveFeed(std::move(sender), std::move(dropped)), std::move(receiver)};
}

void publish_archive_status(platform::Locked<ArchiveStatus>& archive, const Recorder& recorder) {
  *archive.lock() = recorder.status;
}

void archive_thread(Recorder recorder, ArchiveReceiver receiver, SharedArchiveStatus archive) {
  publish_archive_status(*archive, recorder);
  for (;;) {
    std::optional<ArchiveBlock> block = receiver.receive_for(kReceiveWait);
    if (!block) {
      // An empty receive on an open queue only means the wait ran out; the loop waits again.
      if (receiver.closed()) break;
      continue;
    }
    archive_tick(recorder, block->mp3, block->at);
    publish_archive_status(*archive, recorder);
  }
  close_archive_file(recorder);
  // One lock hold for the copy and the state, so get_status never sees the final status with a
  // state other than "off".
  auto shared = archive->lock();
  *shared = recorder.status;
  shared->state = "off";
}

}  // namespace vade::broadcast

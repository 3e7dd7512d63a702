#include "video/fan_out.h"

#include <utility>
#include <variant>

namespace vade::video {

namespace {

// Counts a lost packet; the destination takes pictures again at a key frame.
void count_lost(OutputShared& shared) {
  shared.dropped.fetch_add(1);
  shared.need_key.store(true);
}

void offer(VideoOutput& output, const VideoPacket& packet, std::chrono::milliseconds room_wait) {
  OutputShared& shared = *output.shared;
  const auto* frame = std::get_if<VideoFrame>(&packet);
  if (frame != nullptr) {
    if (frame->key) {
      shared.need_key.store(false);
    } else if (shared.need_key.load()) {
      shared.dropped.fetch_add(1);
      return;
    }
  }
  VideoPacket entry = packet;
  // Counted before it goes in, so the sender's decrement for it can never
  // come first and be lost at zero.
  shared.pending.fetch_add(1);
  // Pictures never wait; sound and configurations wait a little for room,
  // once per stall: while a stuck queue has taken nothing since a wait ran
  // out, a run of sound packets does not make the event loop wait for each.
  const bool may_wait = frame == nullptr && !output.stalled;
  const Offer answer = may_wait ? output.queue.send_within(entry, room_wait) : output.queue.try_send(entry);
  if (answer == Offer::accepted) {
    output.stalled = false;
    return;
  }
  shared.pending.fetch_sub(1);
  if (answer == Offer::full) {
    if (may_wait) output.stalled = true;
    count_lost(shared);
  }
}

}  // namespace

bool pass_order_guard(PacketOrder& order, const VideoPacket& packet) {
  if (const auto* audio = std::get_if<AudioFrame>(&packet)) {
    if (order.last_audio && audio->timestamp < *order.last_audio) return false;
    order.last_audio = audio->timestamp;
    return true;
  }
  if (const auto* video = std::get_if<VideoFrame>(&packet)) {
    if (order.last_video && video->timestamp < *order.last_video) {
      order.wait_key = true;
      return false;
    }
    if (order.wait_key && !video->key) return false;
    order.wait_key = false;
    order.last_video = video->timestamp;
    return true;
  }
  return true;
}

void send_video_packet(VadeVideo& video, VideoPacket packet, std::chrono::milliseconds room_wait) {
  {
    auto order = video.order->lock();
    if (!pass_order_guard(*order, packet)) return;
  }
  for (VideoOutput& output : video.outputs) offer(output, packet, room_wait);
}

}  // namespace vade::video

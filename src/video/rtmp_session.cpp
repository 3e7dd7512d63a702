#include "video/rtmp_session.h"

#include <chrono>

namespace vade::video {

// Until the publisher is built: takes packets until stopped or closed.
void rtmp_session(RtmpTarget target, VideoMeta meta, PacketReceiver queue, std::shared_ptr<OutputShared> shared) {
  (void)target;
  (void)meta;
  while (!shared->stop.load()) {
    if (recv_video_packet(queue, shared->pending, std::chrono::milliseconds(50)).closed) break;
  }
  shared->status.lock()->state = OutputState::stopped;
}

}  // namespace vade::video

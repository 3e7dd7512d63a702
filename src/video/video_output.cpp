#include "video/video_output.h"

#include <string>
#include <system_error>
#include <utility>

#include "platform/thread_name.h"
#include "video/rtmp_session.h"

namespace vade::video {

VideoOutput::VideoOutput(PacketSender queue_in, std::shared_ptr<OutputShared> shared_in,
                         std::thread thread_in)
    : queue(std::move(queue_in)), shared(std::move(shared_in)), thread(std::move(thread_in)) {}

VideoOutput::~VideoOutput() {
  stop_and_join();
  queue.close();
}

void VideoOutput::stop_and_join() {
  if (shared) shared->stop.store(true);
  if (thread.joinable()) thread.join();
}

VadeVideo::VadeVideo(std::vector<VideoOutput> outputs_in, VideoMeta meta_in)
    : outputs(std::move(outputs_in)),
      started(std::chrono::steady_clock::now()),
      order(std::make_unique<platform::Locked<PacketOrder>>()),
      meta(meta_in) {}

VideoOutput start_video_output(RtmpTarget target, const VideoMeta& meta) {
  auto shared = std::make_shared<OutputShared>(target.name);
  PacketQueue queue = make_packet_queue(kQueuePackets);
  std::thread thread;
  try {
    thread = std::thread([target = std::move(target), meta, receiver = std::move(queue.receiver),
                          shared]() mutable {
      platform::set_thread_name("rtmp-" + target.name);
      try {
        rtmp_session(std::move(target), meta, std::move(receiver), shared);
      } catch (...) {
        // A sender that failed is passed over: its status says what it last
        // knew, and stopping the output still ends well.
      }
    });
  } catch (const std::system_error&) {
    // The lambda, and the receiving end with it, are gone: the queue is
    // closed, so the fan-out releases this destination's packets.
    queue.sender.close();
  }
  return VideoOutput(std::move(queue.sender), std::move(shared), std::move(thread));
}

void stop_video(VadeVideo video) {
  // Every sender sees its stop at once, so their drains run side by side.
  for (VideoOutput& output : video.outputs) {
    if (output.shared) output.shared->stop.store(true);
  }
  for (VideoOutput& output : video.outputs) {
    output.stop_and_join();
    output.queue.close();
  }
}

}  // namespace vade::video

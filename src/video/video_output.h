// The running video output: one VideoOutput per destination, each the
// sending end of a bounded packet queue, the state shared with its
// "rtmp-{name}" sender thread and that thread; and VadeVideo, the outputs
// with the packet-order guard and the parameters they were started with.
//
// Ownership: whoever holds the VadeVideo (the program's video slot) owns
// the outputs; each output shares its stop flag, status and counters with
// its thread, and the thread owns the receiving end of the queue.
//
// Dropping a VideoOutput whose thread still runs sets its stop flag and
// waits for the thread (the publisher sends what is queued for up to about
// two seconds, whatever its server does), then closes the queue: never
// drop one while holding a lock that the event loop needs, nor on the
// event-loop thread.
//
// Lock rules: the order guard has a mutex of its own, taken briefly by the
// fan-out and never while a packet is offered to a queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/locked.h"
#include "video/packet_queue.h"
#include "video/video_records.h"

namespace vade::video {

// Keeps every destination's timeline moving forward (see fan_out.h).
struct PacketOrder {
  std::optional<std::uint32_t> last_video;
  std::optional<std::uint32_t> last_audio;
  bool wait_key = false;
};

struct VideoOutput {
  // `thread` may be empty: a sender that could not start.
  VideoOutput(PacketSender queue, std::shared_ptr<OutputShared> shared, std::thread thread);
  VideoOutput(VideoOutput&&) noexcept = default;
  VideoOutput& operator=(VideoOutput&&) = delete;
  ~VideoOutput();

  // Sets the stop flag and waits for the thread to end.
  void stop_and_join();

  PacketSender queue;
  std::shared_ptr<OutputShared> shared;
  std::thread thread;
  // The fan-out's own note (event-loop thread only): a sound or
  // configuration packet waited for room in vain, and the queue has taken
  // nothing since, so the next ones do not wait again.
  bool stalled = false;
};

struct VadeVideo {
  explicit VadeVideo(std::vector<VideoOutput> outputs = {}, VideoMeta meta = {});

  std::vector<VideoOutput> outputs;  // in the order of the destinations
  std::chrono::steady_clock::time_point started;
  // Behind a pointer so the whole output can be moved in and out of its slot.
  std::unique_ptr<platform::Locked<PacketOrder>> order;
  VideoMeta meta;
};

// Starts the sender of one destination: its queue of kQueuePackets, its
// shared state ("connecting", the target's name, zero counters) and a
// thread named "rtmp-" + name (cut to what the system keeps) running
// rtmp_session. A thread that cannot start leaves the output without one
// and its queue closed.
VideoOutput start_video_output(RtmpTarget target, const VideoMeta& meta);

// Stops the outputs: every stop flag first, then, in list order, the wait
// for each one's thread and its queue closed. Blocks for about as long as
// the slowest sender takes to end (a live one sends what is queued for up
// to 2 s).
void stop_video(VadeVideo video);

}  // namespace vade::video

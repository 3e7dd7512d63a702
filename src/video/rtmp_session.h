// The body of one "rtmp-{name}" thread: publishes one live stream to one
// RTMP or RTMPS server for one video destination, reconnecting on its own,
// until its stop flag is set or its queue is closed. Everything it has to
// say goes into its OutputStatus.
//
// One attempt: connect (TLS for rtmps), handshake, Set Chunk Size 4096,
// connect / releaseStream / FCPublish / createStream / publish (type
// "live"), the stream's metadata, then the remembered decoder
// configurations. Live, it sends packets as they come (picture frames only
// from a key frame on after each publish), probes for the server's
// messages every 200 ms and measures what it wrote every 2 s. On stop it
// sends what is queued (for at most 2 s), then FCUnpublish and
// deleteStream. After a failed attempt it waits (1, 2, 4 ... 30 s; 30 s
// after a refusal) while it keeps taking packets, remembering
// configurations and dropping frames; after losing a live connection it
// tries again at once.
//
// The stream key goes to the server only: no status text of ours holds
// it.
//
// Thread rules: runs on its own thread (named by whoever starts it); the
// only writer of its status after start, taking the status lock only for
// the moment of a write. Stop is read without a lock: seen within the
// receive limit while live, within a wait step while waiting, and after
// the current step (each bounded by its time-out) while connecting.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "video/packet_queue.h"
#include "video/video_records.h"

namespace vade::video {

// The session's clock figures; tests shorten them. The observers, when
// set, are called on the session's thread.
struct RtmpTiming {
  std::chrono::milliseconds connect{10'000};  // TCP connect and TLS set-up
  std::chrono::milliseconds answer{10'000};   // read time-out and deadline of each awaited answer
  std::chrono::milliseconds write{15'000};    // a write without progress
  std::chrono::milliseconds backoff_unit{1'000};  // back-off 1, 2, 4 ... 30 of these
  std::chrono::milliseconds refusal_wait{30'000};
  std::chrono::milliseconds measure_every{2'000};
  std::chrono::milliseconds stop_drain{2'000};

  // Every wait after a failed attempt, as it begins.
  std::function<void(std::chrono::milliseconds)> on_wait;
  // Every status as it was just written.
  std::function<void(const OutputStatus&)> on_status;
};

void rtmp_session(RtmpTarget target, VideoMeta meta, PacketReceiver queue, std::shared_ptr<OutputShared> shared);
void rtmp_session(RtmpTarget target, VideoMeta meta, PacketReceiver queue, std::shared_ptr<OutputShared> shared,
                  RtmpTiming timing);

}  // namespace vade::video

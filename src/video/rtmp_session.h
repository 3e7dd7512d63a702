// The body of one "rtmp-{name}" thread: publishes one live stream to one
// RTMP or RTMPS server for one video destination, reconnecting on its own,
// until its stop flag is set or its queue is closed. Everything it has to
// say goes into its OutputStatus.
//
// One attempt: connect (TLS for rtmps), handshake, Set Chunk Size 4096,
// connect / releaseStream / FCPublish / createStream / publish (type
// "live"), the stream's metadata, then the remembered decoder
// configurations. Every step of it (the handshake, the writes before an
// answer, each answer) ends by its own deadline (`answer`), whatever the
// server sends meanwhile. Live, it sends packets as they come (picture
// frames only from a key frame on after each publish), probes every 200 ms
// for what the server has sent (reading for at most 20 ms, never waiting
// for a message to finish: the chunk reader keeps a part for the next
// probe) and measures every 2 s the bytes the stream took, also while a
// write waits. A write that the stream takes nothing of for `write` loses
// the connection. On stop it sends what is queued (for at most 2 s), then
// FCUnpublish and deleteStream, given up where the stream takes nothing
// more by then. After a failed attempt it waits (1, 2, 4 ... 30 s; 30 s
// after a refusal) while it keeps taking packets, remembering
// configurations and dropping frames; after losing a live connection it
// tries again at once.
//
// The stream key goes to the server only: no status text of ours holds
// it, and a server's words that quote it, in any case or percent-encoded,
// have it taken out (without_key).
//
// Thread rules: runs on its own thread (named by whoever starts it); the
// only writer of its status after start, taking the status lock only for
// the moment of a write. Stop is read without a lock: seen within the
// receive limit while live (the drain then ends within 2 s and a wait
// slice), within a wait step while waiting, and within a wait slice
// (kRtmpWaitSlice) or one read while connecting; only resolving a host
// name is not cut short.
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
  std::chrono::milliseconds answer{10'000};   // read time-out, and the deadline of each connecting step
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

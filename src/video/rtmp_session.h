// The body of one "rtmp-{name}" thread: publishes one live stream to one
// RTMP or RTMPS server for one video destination, reconnecting on its own,
// until its stop flag is set or its queue is closed. Everything it has to
// say goes into its OutputStatus.
//
// Thread rules: runs on its own thread; the only writer of its status
// after start, taking the status lock only for the moment of a write.
#pragma once

#include <memory>

#include "video/packet_queue.h"
#include "video/video_records.h"

namespace vade::video {

void rtmp_session(RtmpTarget target, VideoMeta meta, PacketReceiver queue, std::shared_ptr<OutputShared> shared);

}  // namespace vade::video

// Starting one stream output: its sender thread, which logs in to the
// server and sends the MP3 blocks of its queue, and its listener-count
// thread, which polls the server's statistics page.
//
// Thread rules: both threads poll `stop` and write only `status` (under its
// lock). The listener-count thread is detached and ends by itself within
// about 200 ms of `stop`; the sender's handle is returned for joining.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "audio/locked.h"
#include "broadcast/output_queue.h"
#include "broadcast/stream_status.h"
#include "settings/settings.h"

namespace vade::broadcast {

using SharedStreamStatus = std::shared_ptr<audio::Locked<StreamStatus>>;
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Starts the listener-count thread (detached), then the sender thread, and
// answers the sender's handle. `channels` is 1 or 2. Throws
// std::system_error when the system refuses to start a thread.
std::thread spawn_output_threads(settings::ServerSettings server, std::uint16_t bitrate,
                                 std::uint8_t channels, OutputReceiver receiver, StopFlag stop,
                                 SharedStreamStatus status);

}  // namespace vade::broadcast

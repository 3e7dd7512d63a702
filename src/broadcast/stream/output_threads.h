// Starting one stream output: its sender thread, which logs in to the
// server and sends the MP3 blocks of its queue, and its listener-count
// thread, which polls the server's statistics page.
//
// Thread rules: both threads poll `stop` and write only `status` (under its
// lock). The listener-count thread is detached and ends by itself within
// about 200 ms of `stop`; the sender's handle is returned for joining.
// Every change of the status is made whole under one hold of its lock
// (state, message, times and counts together), so a reader never sees
// half of one. `title` is only read, briefly, under its own lock; no lock
// is held across network work, and neither lock is one the encoder or the
// mixer waits on.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/locked.h"
#include "broadcast/stream/output_queue.h"
#include "broadcast/stream/stream_status.h"
#include "settings/settings.h"

namespace vade::broadcast {

using SharedStreamStatus = std::shared_ptr<platform::Locked<StreamStatus>>;
using StopFlag = std::shared_ptr<std::atomic<bool>>;
// The title the DJ last sent while the engine runs (empty: none yet). The
// sender puts it on the server again whenever the output goes live.
using SharedTitle = std::shared_ptr<platform::Locked<std::string>>;

// Starts the listener-count thread (detached), then the sender thread, and
// answers the sender's handle. `channels` is 1 or 2. Throws
// std::system_error when the system refuses to start a thread.
std::thread spawn_output_threads(settings::ServerSettings server, std::uint16_t bitrate,
                                 std::uint8_t channels, OutputReceiver receiver, StopFlag stop,
                                 SharedStreamStatus status, SharedTitle title);

}  // namespace vade::broadcast

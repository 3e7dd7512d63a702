/*
 * Starts a stream output's detached listener-count poller and its joinable sender thread.
 */
#include "broadcast/stream/output_threads.h"

#include <utility>

#include "broadcast/stream/listener_stats.h"
#include "broadcast/stream/stream_sender.h"

namespace vade::broadcast {

std::thread spawn_output_threads(settings::ServerSettings server, std::uint16_t bitrate,
                                 std::uint8_t channels, OutputReceiver receiver, StopFlag stop,
                                 SharedStreamStatus status, SharedTitle title) {
  // This runs first because it copies server, status and stop, which the sender thread below then
  // takes by move.
  std::thread(listener_poll_thread, server, status, stop).detach();
  return std::thread(sender_thread, std::move(server), bitrate, channels, std::move(receiver),
                     std::move(status), std::move(stop), std::move(title));
}

}  // namespace vade::broadcast

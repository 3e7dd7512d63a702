// Follows one audio-server source by name through the server's source
// events, so a capture whose device was unplugged can wait for a device of
// that name to come back without polling the server.
//
// Thread rules: one thread owns a SourceWatch and calls its methods; the
// connection's main-loop thread only raises the change flag, under the
// watch's own lock, which is held for nothing else.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/pulse.h"
#include "platform/mutex.h"

namespace vade::audio {

class SourceWatch {
 public:
  explicit SourceWatch(std::string source);
  ~SourceWatch();
  SourceWatch(const SourceWatch&) = delete;
  SourceWatch& operator=(const SourceWatch&) = delete;

  // Whether the server lists the source now; none when no server answers.
  std::optional<bool> listed();

  // Waits until the server lists the source (true) or `stop` turns true
  // (false, noticed within 100 ms). Without a server it tries to reach one
  // again every second.
  bool wait_listed(const std::atomic<bool>& stop);

 private:
  // A connection with its source events on; none when no server answers.
  platform::PulseConnection* connection();
  void on_change();

  std::string source_;
  std::unique_ptr<platform::PulseConnection> connection_;
  std::chrono::steady_clock::time_point next_connect_{};
  platform::Mutex mutex_;
  std::condition_variable changed_cv_;
  bool changed_ GUARDED_BY(mutex_) = false;
};

}  // namespace vade::audio

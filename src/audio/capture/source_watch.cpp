/*
 * Watches the audio server for one named source and tells whether the server currently lists it. A
 * connection is made on demand and subscribed to source events. Its main-loop thread reports each
 * event through on_change, which raises a flag under the mutex and wakes the condition variable.
 * wait_listed sleeps on that flag and asks the server again only when the flag was raised or a
 * reconnect is due. A connection that is dead, or that fails to list, is dropped, and attempts to
 * reconnect are spaced by the reconnect pause.
 */
#include "audio/capture/source_watch.h"
#include "platform/mutex.h"

#include <utility>

namespace vade::audio {

namespace {

using namespace std::chrono_literals;

// This bounds each sleep in wait_listed, so a raised stop is seen within this time.
constexpr auto kStopPoll = 100ms;
// How often an unreachable server is tried again.
constexpr auto kReconnectPause = 1s;

}  // namespace

SourceWatch::SourceWatch(std::string source) : source_(std::move(source)) {}

SourceWatch::~SourceWatch() {
  // Joins the main-loop thread before the lock it signals goes away.
  connection_.reset();
}

platform::PulseConnection* SourceWatch::connection() {
  if (connection_ && !connection_->alive()) connection_.reset();
  const auto now = std::chrono::steady_clock::now();
  if (!connection_ && now >= next_connect_) {
    // The next attempt time is set before trying, so a failed connect also waits a full pause
    // before the next try.
    next_connect_ = now + kReconnectPause;
    auto made = platform::PulseConnection::connect("VORELL Vade", "vorell-inwatch");
    // Subscribed before the first list, so no arrival falls between the two.
    if (made && made->watch(platform::PulseWatch::sources, [this] { on_change(); })) {
      connection_ = std::move(made);
    }
  }
  return connection_.get();
}

void SourceWatch::on_change() {
  {
    platform::MutexLock lock(mutex_);
    changed_ = true;
  }
  changed_cv_.notify_all();
}

std::optional<bool> SourceWatch::listed() {
  {
    platform::MutexLock lock(mutex_);
    // The flag is cleared before the list is taken, not after it. An event that arrives during the
    // list raises it again, so the change is not lost.
    changed_ = false;
  }
  platform::PulseConnection* c = connection();
  if (c == nullptr) return std::nullopt;
  const auto sources = c->list_sources();
  if (!sources) {
    // A failed list counts as a lost server; the next connection() call reconnects once the pause
    // has passed.
    connection_.reset();
    return std::nullopt;
  }
  for (const platform::PulseSource& s : sources->sources) {
    if (s.name == source_) return true;
  }
  return false;
}

bool SourceWatch::wait_listed(const std::atomic<bool>& stop) {
  bool look = true;
  for (;;) {
    if (stop.load()) return false;
    if (look) {
      // When there is no server, the answer is none, which counts here as not listed and keeps the
      // loop waiting.
      if (listed().value_or(false)) return true;
      look = false;
    }
    platform::MutexLock lock(mutex_);
    lock.wait_for(changed_cv_, kStopPoll, [this]() REQUIRES(mutex_) { return changed_; });
    // Without a connection no events can come, so the watch also looks again once a reconnect is
    // due.
    look = changed_ || (!connection_ && std::chrono::steady_clock::now() >= next_connect_);
  }
}

}  // namespace vade::audio

// The vorell-preload threads: each opens one item ahead of its switch, so
// the mixer thread never waits on a file.
#include <pthread.h>

#include <atomic>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "audio/autodj/autodj_parts.h"
#include "audio/deck/waveform.h"
#include "platform/mutex.h"

namespace vade::audio {

namespace {

std::atomic<bool> g_refuse_threads{false};

// Points in the waveform measured only for its duration.
constexpr std::size_t kMeasurePoints = 16;

}  // namespace

void refuse_preload_threads(bool refuse) { g_refuse_threads.store(refuse); }

void set_preload_key(AutoDj& autodj, std::optional<PreloadKey> key) {
  {
    platform::MutexLock lock(autodj.preload_slot->mutex);
    autodj.preload_slot->key = key;
  }
  // A result the key no longer names stays in the slot until the next
  // preload thread takes it away, so its file is closed there, never on the
  // mixer thread; nothing takes a result before that thread has started.
  autodj.preload_key = std::move(key);
}

bool start_preload(AutoDj& autodj, const std::string& path, std::optional<std::size_t> position) {
  std::shared_ptr<PreloadSlot> slot = autodj.preload_slot;
  std::optional<PreparedTrack> stale;
  {
    platform::MutexLock lock(slot->mutex);
    stale = std::exchange(slot->result, std::nullopt);
  }
  if (g_refuse_threads.load()) {
    platform::MutexLock lock(slot->mutex);
    slot->result = std::move(stale);
    return false;
  }
  try {
    std::thread thread([slot, path, position, stale = std::move(stale)]() mutable {
      pthread_setname_np(pthread_self(), "vorell-preload");
      stale.reset();  // a result nobody will take: closed here
      preload_track(std::move(slot), std::move(path), position);
    });
    thread.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void preload_track(std::shared_ptr<PreloadSlot> slot, std::string path,
                   std::optional<std::size_t> position) {
  PreparedTrack prepared{path, position, std::string(), std::nullopt};
  TrackOrMessage opened = open_track(path);
  if (OpenTrack* track = std::get_if<OpenTrack>(&opened)) {
    if (track->frames && track->sample_rate > 0) {
      prepared.duration = static_cast<double>(*track->frames) / static_cast<double>(track->sample_rate);
    } else {
      const WaveformOrMessage measured = compute_waveform(path, kMeasurePoints);
      if (const auto* wave = std::get_if<Waveform>(&measured)) prepared.duration = wave->duration;
    }
  }
  prepared.track = std::move(opened);

  std::optional<PreparedTrack> dropped;
  {
    platform::MutexLock lock(slot->mutex);
    // Only while the step still waits for this item: a late result of an
    // older preload must not displace the current one.
    if (slot->key && slot->key->position == position && slot->key->path == path) {
      dropped = std::exchange(slot->result, std::move(prepared));
    }
  }
  // Whatever was not stored (or was displaced) is closed here, unlocked.
}

}  // namespace vade::audio

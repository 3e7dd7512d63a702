// The real mixer loop on a PulseAudio null sink, for peer tests.
//
// A fresh null sink sleeps in long blocks until a stream asks for a small
// latency, and only then notices it: the first stream on it gets its second
// request after a second or more, which the mixer rightly takes for a
// stalled device. A silent stream held open meanwhile keeps the sink awake,
// so the mixer's own streams start at once.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "audio/mixer/mixer.h"

namespace vade::audio::test {

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit) {
  const auto end = MixerClock::now() + limit;
  while (MixerClock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// A silent stream on the sink that has been called back a few times; null
// when it could not be opened or never ran.
inline std::unique_ptr<OutputStream> wake_sink(const OutputConfig& config) {
  std::unique_ptr<OutputStream> waker =
      open_output_stream(config, std::make_shared<VolumeCell>(0.0f), nullptr);
  if (!waker || !wait_until([&] { return waker->progress() > 3; }, std::chrono::seconds(5))) {
    return nullptr;
  }
  return waker;
}

// run_mixer_loop on a thread of its own, from construction to destruction.
class MixerLoop {
 public:
  MixerLoop(std::optional<OutputConfig> config, std::shared_ptr<Mixer> mixer)
      : thread_([this, config = std::move(config), mixer = std::move(mixer)] {
          run_mixer_loop(config, mixer, stop_);
        }) {}
  ~MixerLoop() {
    stop_.store(true);
    thread_.join();
  }
  MixerLoop(const MixerLoop&) = delete;
  MixerLoop& operator=(const MixerLoop&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vade::audio::test

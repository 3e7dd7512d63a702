// Small helpers shared by the mixer tests: decks that play a relay buffer
// of known frames, so every output sample is known exactly (at a step of 1
// the four-point read lands on the frames themselves).
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "audio/mixer/mixer.h"
#include "broadcast/relay/relay.h"

namespace vade::audio::test {

inline std::shared_ptr<broadcast::Relay> relay_of(std::size_t frames, std::uint32_t rate,
                                                  const std::function<float(std::size_t)>& value) {
  auto relay = std::make_shared<broadcast::Relay>(std::max(frames, broadcast::Relay::kFrameCapacity));
  relay->link = "http://relay.test/stream";
  relay->rate.store(rate);
  for (std::size_t i = 0; i < frames; ++i) {
    const float v = value(i);
    relay->frames.push({v, v});
  }
  return relay;
}

// A constant level on both channels.
inline std::shared_ptr<broadcast::Relay> dc_relay(float level, std::size_t frames,
                                                  std::uint32_t rate = 48000) {
  return relay_of(frames, rate, [level](std::size_t) { return level; });
}

// Loads `relay` into `deck`, volume 1, playing.
inline void play_relay(platform::Locked<Deck>& slot, std::shared_ptr<broadcast::Relay> relay) {
  auto deck = slot.lock();
  load_relay_deck(*deck, std::move(relay), "test");
  deck->volume = 1.0f;
  play_deck(*deck);
}

struct Block {
  std::vector<float> program = std::vector<float>(kBlockFloats);
  std::vector<float> monitor = std::vector<float>(kBlockFloats);
};

inline Block render(Mixer& mixer) {
  Block b;
  mix_block(mixer, b.program, b.monitor);
  return b;
}

inline float deck_level(platform::Locked<Deck>& slot) {
  auto deck = slot.lock();
  const float level = deck->level;
  deck->level = 0.0f;
  return level;
}

inline double deck_position(platform::Locked<Deck>& slot) { return slot.lock()->position; }

}  // namespace vade::audio::test

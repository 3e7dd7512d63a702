// A bench for the AutoDJ step without the mixer thread: a real Mixer and
// real decks over WAV files written at test time, a clock the test moves
// block by block, and a stand-in relay whose frames, status, title and
// last-audio instant the test sets.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/autodj/autodj.h"
#include "audio/fixtures.h"
#include "audio/mixer/mixer.h"
#include "library/song_paths.h"

namespace vade::audio::test {

constexpr std::uint32_t kRigRate = 48000;
constexpr double kBlockSeconds = static_cast<double>(kBlockFrames) / kRigRate;

// A relayed station made of frames the test pushes. Named as a stand-in:
// the real relay is the broadcast subsystem's.
class StandInRelay final : public RelayFeed {
 public:
  explicit StandInRelay(std::string link) : link_(std::move(link)) {}

  // `seconds` of a constant level at the rate, heard at `when`.
  void push(double seconds, float level, AutoDjClock::time_point when) {
    std::lock_guard lock(m_);
    const auto n = static_cast<std::size_t>(seconds * rate_);
    for (std::size_t i = 0; i < n; ++i) frames_.push_back({level, level});
    last_audio_ = when;
  }
  void set_title(std::string t) {
    std::lock_guard lock(m_);
    title_ = std::move(t);
    ++title_changes_;
  }
  void set_status(std::string s) {
    std::lock_guard lock(m_);
    status_ = std::move(s);
  }
  void set_last_audio(AutoDjClock::time_point when) {
    std::lock_guard lock(m_);
    last_audio_ = when;
  }
  bool stopped() const { return stop_.load(); }

  std::size_t read(std::span<std::array<float, 2>> out) override {
    std::lock_guard lock(m_);
    std::size_t n = 0;
    while (n < out.size() && !frames_.empty()) {
      out[n++] = frames_.front();
      frames_.pop_front();
    }
    return n;
  }
  std::uint32_t sample_rate() const override { return rate_; }
  std::string link_text() const override { return link_; }
  void request_stop() override { stop_.store(true); }
  double buffered_seconds() const override {
    std::lock_guard lock(m_);
    return static_cast<double>(frames_.size()) / rate_;
  }
  std::string title() const override {
    std::lock_guard lock(m_);
    return title_;
  }
  std::uint64_t title_changes() const override { return title_changes_.load(); }
  std::string status() const override {
    std::lock_guard lock(m_);
    return status_;
  }
  std::optional<std::chrono::steady_clock::time_point> last_audio() const override {
    std::lock_guard lock(m_);
    return last_audio_;
  }

 private:
  const std::uint32_t rate_ = kRigRate;
  std::string link_;
  mutable std::mutex m_;
  std::deque<std::array<float, 2>> frames_;
  std::string title_;
  std::atomic<std::uint64_t> title_changes_{0};
  std::string status_ = "Connecting\xE2\x80\xA6";
  std::optional<std::chrono::steady_clock::time_point> last_audio_;
  std::atomic<bool> stop_{false};
};

class AutoDjRig {
 public:
  AutoDjRig() {
    // Relays started by the AutoDJ are stand-ins the test can reach.
    mixer->autodj.lock()->start_relay = [this](std::string_view link) {
      auto relay = std::make_shared<StandInRelay>(std::string(link));
      started_relays.push_back(relay);
      return relay;
    };
  }

  // A stereo WAV of `seconds` at the engine rate, its level constant.
  std::string song(const std::string& name, double seconds, float level = 0.25f) {
    const std::filesystem::path file = dir.path() / name;
    std::vector<float> samples(2 * static_cast<std::size_t>(seconds * kRigRate), level);
    testing::write_bytes(file, testing::wav_bytes(samples, 2, kRigRate, testing::WavSamples::s16));
    return file.string();
  }

  // Puts a fresh queue of these paths (links become link songs) into the
  // AutoDJ, off, never saved.
  void queue(const std::vector<std::string>& paths, float crossfade, bool shuffle = false,
             bool repeat = false) {
    library::Queue q = library::default_queue();
    for (const std::string& p : paths) {
      if (library::is_link(p)) {
        q.songs.push_back(library::link_song(p));
      } else {
        library::Song s;
        s.path = p;
        q.songs.push_back(s);
      }
    }
    q.crossfade = crossfade;
    q.shuffle = shuffle;
    q.repeat = repeat;
    library::choose_next_index(q);
    install_queue(*mixer, std::move(q));
  }

  // Waits (real time) for the preload the step asked for, so the step sees
  // it finished and the simulated clock stays exact.
  void wait_preload() {
    std::shared_ptr<PreloadSlot> slot;
    std::optional<PreloadKey> key;
    {
      auto a = mixer->autodj.lock();
      slot = a->preload_slot;
      key = a->preload_key;
    }
    if (!key) return;
    for (int i = 0; i < 1000; ++i) {
      {
        platform::MutexLock lock(slot->mutex);
        if (slot->result && slot->result->index == key->position && slot->result->path == key->path) {
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "the preload of " << key->path << " never finished";
  }

  void step() {
    wait_preload();
    auto a = mixer->autodj.lock();
    autodj_step(*mixer, *a, now);
  }

  // One turn: the step, then one block rendered, the clock a block on.
  void tick() {
    step();
    for (const auto& d : mixer->decks) {
      auto deck = d->lock();
      if (deck->playing && !deck->relay) {
        EXPECT_TRUE(wait_deck_fed(*deck));
      }
    }
    mix_block(*mixer, program, monitor);
    now += std::chrono::duration_cast<AutoDjClock::duration>(std::chrono::duration<double>(kBlockSeconds));
  }

  // Ticks until `done` holds; false after `limit` simulated seconds.
  bool run_until(const std::function<bool()>& done, double limit) {
    const auto end = now + std::chrono::duration_cast<AutoDjClock::duration>(std::chrono::duration<double>(limit));
    while (now < end) {
      if (done()) return true;
      tick();
    }
    return done();
  }

  void skip(double seconds) {
    now += std::chrono::duration_cast<AutoDjClock::duration>(std::chrono::duration<double>(seconds));
  }

  bool playing(std::size_t d) { return mixer->decks[d]->lock()->playing; }
  double seconds_played(std::size_t d) {
    auto deck = mixer->decks[d]->lock();
    return deck->position / deck_source_rate(*deck);
  }
  std::string deck_path(std::size_t d) {
    auto deck = mixer->decks[d]->lock();
    return deck->meta ? deck->meta->path : "";
  }
  float crossfader() { return controls_snapshot(*mixer).crossfader; }

  template <class F>
  auto with(F&& f) {
    auto a = mixer->autodj.lock();
    return f(*a);
  }

  std::shared_ptr<Mixer> mixer = new_mixer(kRigRate);
  testing::TempDir dir;
  AutoDjClock::time_point now = AutoDjClock::now();
  std::vector<std::shared_ptr<StandInRelay>> started_relays;
  std::vector<float> program = std::vector<float>(kBlockFloats);
  std::vector<float> monitor = std::vector<float>(kBlockFloats);
};

}  // namespace vade::audio::test

// One stream output driven the way the engine drives it: spawn_output_threads
// with a queue that a feeder fills with MP3 bytes of a file ffmpeg made,
// roughly in real time.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "platform/locked.h"
#include "broadcast/stream/output_queue.h"
#include "broadcast/stream/output_threads.h"
#include "broadcast/stream/stream_status.h"
#include "common/files.h"
#include "common/handlers.h"
#include "json/command.h"
#include "settings/settings.h"

namespace vade::testing {

using namespace std::chrono_literals;
using broadcast::StreamStatus;
using Clock = std::chrono::steady_clock;

// Raw MP3 frames (no tags) of a tone: 128 kbit/s stereo at 44.1 kHz.
inline std::string make_mp3(const TempDir& dir, int seconds = 20) {
  const auto file = dir / "tone.mp3";
  const std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=frequency=440:duration=" +
                          std::to_string(seconds) +
                          " -ac 2 -ar 44100 -b:a 128k -id3v2_version 0 -write_xing 0 -f mp3 '" +
                          file.string() + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("ffmpeg could not make " + file.string());
  return read_bytes(file);
}

// Polls `ready` every 20 ms until it holds or `timeout` passes.
inline bool wait_until(const std::function<bool()>& ready, Clock::duration timeout) {
  const auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return ready();
}

class Output {
 public:
  // Starts the output's threads and a feeder of `mp3` (looped) at 128 kbit/s.
  Output(settings::ServerSettings server, const std::string& mp3, std::uint16_t bitrate = 128,
         std::uint8_t channels = 2)
      : stop_(std::make_shared<std::atomic<bool>>(false)),
        status_(std::make_shared<platform::Locked<StreamStatus>>()),
        title_(std::make_shared<platform::Locked<std::string>>()) {
    status_->lock()->state = "idle";
    auto [sender, receiver] = broadcast::output_queue();
    sender_ = std::make_unique<broadcast::OutputSender>(std::move(sender));
    thread_ = broadcast::spawn_output_threads(std::move(server), bitrate, channels,
                                              std::move(receiver), stop_, status_, title_);
    feeder_ = std::thread([this, mp3] {
      // 1600 bytes every 100 ms is 128 kbit/s.
      constexpr std::size_t kChunk = 1600;
      std::size_t at = 0;
      auto next = Clock::now();
      while (!feeding_done_.load()) {
        broadcast::Mp3Block block(kChunk);
        for (auto& b : block) {
          b = static_cast<std::uint8_t>(mp3[at]);
          at = (at + 1) % mp3.size();
        }
        sender_->try_send(block);
        next += 100ms;
        std::this_thread::sleep_until(next);
      }
    });
  }

  ~Output() {
    stop_->store(true);
    end_feeding();
    if (thread_.joinable()) thread_.join();
  }

  StreamStatus status() const { return *status_->lock(); }

  // The engine's title, as send_title keeps it.
  void set_title(const std::string& title) { *title_->lock() = title; }

  // Sets the stop flag and waits for the sender; answers how long it took.
  Clock::duration stop() {
    const auto start = Clock::now();
    stop_->store(true);
    thread_.join();
    const auto took = Clock::now() - start;
    end_feeding();
    return took;
  }

  bool wait_state(const std::string& state, Clock::duration timeout) {
    return wait_until([&] { return status().state == state; }, timeout);
  }

 private:
  void end_feeding() {
    feeding_done_.store(true);
    if (feeder_.joinable()) feeder_.join();
  }

  broadcast::StopFlag stop_;
  broadcast::SharedStreamStatus status_;
  broadcast::SharedTitle title_;
  std::unique_ptr<broadcast::OutputSender> sender_;
  std::thread thread_;
  std::atomic<bool> feeding_done_{false};
  std::thread feeder_;
};

inline double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace vade::testing

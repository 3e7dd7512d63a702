// The microphone, line input or "what the PC plays" entering the mix: one
// capture thread opens the device and its data callback turns each device
// buffer into interleaved stereo floats (gain, channel mode, peak meters)
// and offers it to the mixer's input feed without waiting. A device
// unplugged while it runs is reported in the error slot and opened again by
// the same thread when a device of that name comes back.
//
// Thread rules: InputLevels is shared by the device callback, the capture's
// owner and the status commands; every field is atomic. The error slot has
// its own lock, held only to copy or replace the text. The stop flag ends
// the capture thread within 100 ms.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "platform/locked.h"
#include "audio/mixer/mixer.h"

namespace vade::audio {

struct InputLevels {
  std::atomic<std::uint64_t> dropped_blocks{0};
  std::atomic<std::uint64_t> glitches{0};
  // Peaks since the last read; readers take them with exchange(0).
  std::atomic<float> level_l{0.0f};
  std::atomic<float> level_r{0.0f};
  // Linear gain factor, read afresh for every device buffer.
  std::atomic<float> gain{1.0f};
  // 0 stereo, 1 first channel, 2 second channel, 3 both mixed to the centre.
  std::atomic<std::uint8_t> mode{0};
};

// Levels with the gain of gain_db clamped to -30..+30 dB, mode 0.
std::shared_ptr<InputLevels> new_input_levels(float gain_db);

// The latest device problem of a running capture, if any.
using InputErrorSlot = platform::Locked<std::optional<std::string>>;
using InputStopFlag = std::shared_ptr<std::atomic<bool>>;

// A capture that reported its start: its thread and the device's name.
struct CaptureStarted {
  std::thread thread;
  std::string device_name;
};

// Starts a capture of the device `key` ("" = the default input, "in:<id>",
// "out:<id>" for what that output plays) and waits up to 10 s for its start
// report. Success: the mixer's input feed holds the new capture. Failure:
// the text to show; `stop` has been set and the input feed is untouched.
std::variant<CaptureStarted, std::string> start_input_capture(
    const std::string& key, std::shared_ptr<Mixer> mixer, std::shared_ptr<InputLevels> levels,
    std::shared_ptr<InputErrorSlot> error_slot, InputStopFlag stop);

// The stand-alone capture kept while video is live and no engine runs. One
// still running when it is destroyed or replaced is stopped as
// stop_input_capture does.
struct InputCapture {
  InputStopFlag stop;
  std::shared_ptr<Mixer> mixer;
  std::thread thread;

  InputCapture() = default;
  InputCapture(InputStopFlag stop_flag, std::shared_ptr<Mixer> mixer_ref, std::thread capture);
  InputCapture(InputCapture&&) noexcept = default;
  InputCapture& operator=(InputCapture&& other) noexcept;
  ~InputCapture();
};

// Sets its stop flag, empties the mixer's input feed and joins its thread.
void stop_input_capture(InputCapture capture);

}  // namespace vade::audio

// The pieces of an input capture below start_input_capture, apart so they
// can be driven without a device: the sample formats the data callback
// takes, the data and error callbacks themselves, and the start report
// between the capture thread and its starter.
//
// Thread rules: on_input_data and on_input_error run on the device layer's
// thread, one call at a time; InputDelivery belongs to that thread once the
// stream runs. The report channel has its own lock, held only to hand over
// or look at the one report.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "audio/capture/input_capture.h"
#include "audio/mixer/sample_feeds.h"
#include "platform/pulse.h"
#include "platform/mutex.h"

namespace vade::audio {

inline constexpr const char* kInputDidNotStart =
    "The audio device did not start. Check that no other program is using it.";
inline constexpr const char* kNoInputFound =
    "No audio input found. Plug in your sound card or microphone.";
inline constexpr const char* kUnknownDevice = "Unknown device";
inline constexpr const char* kInputNotConnected =
    "That audio device is not connected right now. Plug it in or pick another one.";
// Shown while a running capture's device is unplugged; it clears when the
// device is back and the capture runs again.
inline constexpr const char* kInputUnplugged =
    "The audio input was unplugged. Plug it back in and it starts again by itself.";

// How long the starter waits for the capture thread's report.
inline constexpr std::chrono::milliseconds kInputStartWait{10000};

// ---------------------------------------------------------------------------
// Sample formats

// The formats the data callback converts, in the server's byte orders.
enum class InputFormat { u8, i16le, i16be, i32le, i32be, f32le, f32be };

// The callback's format for a server format, or the name under which it is
// refused (I24, ...).
std::variant<InputFormat, std::string> input_format(platform::PulseWire wire);

std::size_t input_sample_bytes(InputFormat format);

// One sample at `p` as a float: U8 (x - 128) / 128, I16 x / 32768, I32
// x / 2^31, F32 x. Not-a-number passes through.
float input_sample(InputFormat format, const std::byte* p);

// ---------------------------------------------------------------------------
// The callbacks

// What the data callback keeps from one buffer to the next.
struct InputDelivery {
  InputDelivery(CaptureSender sender_end, std::shared_ptr<InputLevels> shared_levels,
                InputFormat sample_format, unsigned channel_count)
      : sender(std::move(sender_end)),
        levels(std::move(shared_levels)),
        format(sample_format),
        channels(channel_count) {}

  CaptureSender sender;
  std::shared_ptr<InputLevels> levels;
  InputFormat format = InputFormat::f32le;
  unsigned channels = 2;  // at least 1
  // Reused for every buffer; grows only for a longer buffer than before.
  std::vector<float> block;
};

// One device buffer: whole frames converted (first two channels, a mono
// device on both sides) times the gain, non-finite results as 0, the
// channel mode applied, the meters raised, and the block offered to the
// capture ring; a refused block counts in dropped_blocks.
void on_input_data(std::span<const std::byte> buffer, InputDelivery& delivery);

enum class InputError { underrun, overrun, other };

// Underruns and overruns count as glitches; anything else replaces the
// error slot's text with "Audio device problem: " and the description.
void on_input_error(InputError error, const std::string& description, InputLevels& levels,
                    InputErrorSlot& slot);

// ---------------------------------------------------------------------------
// The start report: one entry from the capture thread to its starter.

struct CaptureRunning {
  std::uint32_t rate = 0;
  std::string device_name;
};
using CaptureReport = std::variant<CaptureRunning, std::string>;

struct ReportChannel {
  platform::Mutex mutex;
  std::condition_variable changed;
  std::optional<CaptureReport> report GUARDED_BY(mutex);
  bool sender_gone GUARDED_BY(mutex) = false;
};

// The capture thread's end: the first report is kept, later ones and a
// report nobody waits for any more are ignored. Dropping it without a
// report tells the starter the thread ended.
class ReportSender {
 public:
  explicit ReportSender(std::shared_ptr<ReportChannel> channel) : channel_(std::move(channel)) {}
  ReportSender(ReportSender&&) noexcept = default;
  ReportSender& operator=(ReportSender&&) = delete;
  ReportSender(const ReportSender&) = delete;
  ReportSender& operator=(const ReportSender&) = delete;
  ~ReportSender();

  void send(CaptureReport report);

 private:
  std::shared_ptr<ReportChannel> channel_;
};

// The body of a capture thread: chooses and opens the device, sends one
// report, and runs until the stop flag turns true. When the device goes
// away while it runs, it shows kInputUnplugged, waits for a device of the
// same name and records it again into the same feed, then clears the text.
using CaptureBody =
    std::function<void(CaptureSender sender, ReportSender report, const std::string& key,
                       std::shared_ptr<InputLevels> levels,
                       std::shared_ptr<InputErrorSlot> error_slot, InputStopFlag stop)>;

// start_input_capture with the thread's body and the report wait given.
std::variant<CaptureStarted, std::string> start_capture_with(
    const std::string& key, std::shared_ptr<Mixer> mixer, std::shared_ptr<InputLevels> levels,
    std::shared_ptr<InputErrorSlot> error_slot, InputStopFlag stop, CaptureBody body,
    std::chrono::milliseconds wait);

// The device layer's capture thread.
void capture_thread(CaptureSender sender, ReportSender report, const std::string& key,
                    std::shared_ptr<InputLevels> levels,
                    std::shared_ptr<InputErrorSlot> error_slot, InputStopFlag stop);

// Whether a capture of `key` takes what the monitor mix plays: an "out:"
// key naming the device the open speakers stream plays to.
bool captures_monitor_device(Mixer& mixer, const std::string& key);

}  // namespace vade::audio

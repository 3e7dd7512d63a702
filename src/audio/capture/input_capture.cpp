// Starting and stopping an input capture, and the capture thread that opens
// the device on the audio server.
#include "audio/capture/input_capture.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <system_error>
#include <utility>

#include "audio/capture/input_capture_parts.h"
#include "audio/mixer/output.h"
#include "audio/capture/source_watch.h"
#include "platform/pulse.h"
#include "platform/mutex.h"

namespace vade::audio {

namespace {

using namespace std::chrono_literals;

// Fragments the server hands over: small, so the input stays close to the
// program.
constexpr std::uint32_t kFragmentMs = 20;
constexpr auto kStopPoll = 100ms;

// The device a key names, as the server describes it.
struct InputDevice {
  std::string source;  // the source to record (a sink's monitor for "out:")
  std::string name;    // what the device list shows
  platform::PulseWire wire = platform::PulseWire::invalid;
  std::uint32_t rate = 0;
  std::uint8_t channels = 0;
};

std::string shown_name(const std::string& description, const std::string& id) {
  return description.empty() ? id : description;
}

// Chooses the device of `key`. No server reachable means no devices.
std::variant<InputDevice, std::string> find_input_device(const std::string& key) {
  std::string prefix;
  std::string id;
  if (!key.empty()) {
    const std::size_t colon = key.find(':');
    if (colon == std::string::npos) return std::string(kUnknownDevice);
    prefix = key.substr(0, colon);
    id = key.substr(colon + 1);
  }
  auto connection = platform::PulseConnection::connect("VORELL Vade", "vorell-input");
  if (!connection) return std::string(key.empty() ? kNoInputFound : kInputNotConnected);

  if (prefix == "out") {
    // What that sink plays: its monitor, in the sink's own format.
    const auto sinks = connection->list_sinks();
    if (!sinks) return connection->error_text();
    for (const platform::PulseSink& sink : sinks->sinks) {
      if (sink.name.empty() || sink.name != id) continue;
      if (sink.monitor_source.empty()) {
        return std::string("Can't open the device: Device does not support input");
      }
      return InputDevice{sink.monitor_source, shown_name(sink.description, sink.name), sink.wire,
                         sink.format.rate, sink.format.channels};
    }
    return std::string(kInputNotConnected);
  }

  const auto sources = connection->list_sources();
  if (!sources) return connection->error_text();
  for (const platform::PulseSource& source : sources->sources) {
    if (source.name.empty()) continue;
    // The default may be a monitor; a keyed input never is, as the device
    // list offers none.
    const bool match = key.empty() ? source.name == sources->default_source
                                   : !source.is_monitor && source.name == id;
    if (!match) continue;
    return InputDevice{source.name, shown_name(source.description, source.name), source.wire,
                       source.format.rate, source.format.channels};
  }
  return std::string(key.empty() ? kNoInputFound : kInputNotConnected);
}

}  // namespace

std::shared_ptr<InputLevels> new_input_levels(float gain_db) {
  auto levels = std::make_shared<InputLevels>();
  const float db = std::clamp(gain_db, -30.0f, 30.0f);
  levels->gain.store(static_cast<float>(std::pow(10.0, static_cast<double>(db) / 20.0)));
  return levels;
}

ReportSender::~ReportSender() {
  if (!channel_) return;
  {
    platform::MutexLock lock(channel_->mutex);
    channel_->sender_gone = true;
  }
  channel_->changed.notify_all();
}

void ReportSender::send(CaptureReport report) {
  {
    platform::MutexLock lock(channel_->mutex);
    if (channel_->report) return;
    channel_->report = std::move(report);
  }
  channel_->changed.notify_all();
}

bool captures_monitor_device(Mixer& mixer, const std::string& key) {
  if (key.size() < 4 || !key.starts_with("out:")) return false;
  if (monitor_device_name(mixer).empty()) return false;
  // The device the mixer thread chooses for its speakers key is the one its
  // open stream plays to.
  const std::string speakers = *mixer.speakers_key.lock();
  const std::optional<OutputDevice> device = find_output_device(speakers);
  return device && !device->key.empty() && device->key == key;
}

std::variant<CaptureStarted, std::string> start_capture_with(
    const std::string& key, std::shared_ptr<Mixer> mixer, std::shared_ptr<InputLevels> levels,
    std::shared_ptr<InputErrorSlot> error_slot, InputStopFlag stop, CaptureBody body,
    std::chrono::milliseconds wait) {
  auto [sender, receiver] = capture_feed();
  auto channel = std::make_shared<ReportChannel>();
  std::thread thread;
  try {
    thread = std::thread([body = std::move(body), sender = std::move(sender),
                          report = ReportSender(channel), key, levels, error_slot,
                          stop]() mutable {
      try {
        body(std::move(sender), std::move(report), key, std::move(levels),
             std::move(error_slot), std::move(stop));
      } catch (...) {
        // The report sender is gone with the body's frame: the starter sees
        // a thread that ended without a report.
      }
    });
  } catch (const std::system_error&) {
    stop->store(true);
    return std::string(kInputDidNotStart);
  }

  std::optional<CaptureReport> report;
  {
    platform::MutexLock lock(channel->mutex);
    ReportChannel& ch = *channel;
    lock.wait_for(ch.changed, wait,
                  [&]() REQUIRES(ch.mutex) { return ch.report.has_value() || ch.sender_gone; });
    report = std::move(channel->report);
  }
  if (!report || std::holds_alternative<std::string>(*report)) {
    stop->store(true);
    // Never joined: a late thread ends on the stop flag by itself.
    thread.detach();
    return report ? std::get<std::string>(std::move(*report)) : std::string(kInputDidNotStart);
  }

  CaptureRunning running = std::get<CaptureRunning>(std::move(*report));
  const bool loopback = captures_monitor_device(*mixer, key);
  set_input_feed(*mixer, InputSource{std::move(receiver), running.rate}, loopback);
  return CaptureStarted{std::move(thread), std::move(running.device_name)};
}

std::variant<CaptureStarted, std::string> start_input_capture(
    const std::string& key, std::shared_ptr<Mixer> mixer, std::shared_ptr<InputLevels> levels,
    std::shared_ptr<InputErrorSlot> error_slot, InputStopFlag stop) {
  return start_capture_with(key, std::move(mixer), std::move(levels), std::move(error_slot),
                            std::move(stop), &capture_thread, kInputStartWait);
}

void capture_thread(CaptureSender sender, ReportSender report, const std::string& key,
                    std::shared_ptr<InputLevels> levels,
                    std::shared_ptr<InputErrorSlot> error_slot, InputStopFlag stop) {
  auto chosen = find_input_device(key);
  if (auto* text = std::get_if<std::string>(&chosen)) {
    report.send(std::move(*text));
    return;
  }
  InputDevice device = std::get<InputDevice>(std::move(chosen));
  const auto format = input_format(device.wire);
  if (auto* name = std::get_if<std::string>(&format)) {
    report.send("This device uses an unsupported audio format (" + *name + ")");
    return;
  }

  // Outlives each stream: a capture that comes back feeds the same ring.
  auto delivery = std::make_shared<InputDelivery>(std::move(sender), levels,
                                                  std::get<InputFormat>(format),
                                                  std::max<unsigned>(device.channels, 1));
  // Room for a quarter of a second: the server's fragments are far smaller.
  delivery->block.reserve(2 * static_cast<std::size_t>(device.rate) / 4);
  // Why the stream ended, set on the stream's thread; the capture thread
  // decides what to show.
  auto failure = std::make_shared<platform::Locked<std::optional<std::string>>>();

  auto open = [&] {
    auto on_data = [delivery](const void* data, std::size_t bytes) {
      on_input_data(std::span<const std::byte>(static_cast<const std::byte*>(data), bytes),
                    *delivery);
    };
    auto on_event = [levels, error_slot, failure](platform::PulseStreamEvent event,
                                                  const std::string& reason) {
      switch (event) {
        case platform::PulseStreamEvent::underflow:
          on_input_error(InputError::underrun, reason, *levels, *error_slot);
          break;
        case platform::PulseStreamEvent::overflow:
          on_input_error(InputError::overrun, reason, *levels, *error_slot);
          break;
        case platform::PulseStreamEvent::failed:
          *failure->lock() = reason;
          break;
      }
    };
    // The format of the first start even when the device comes back with
    // another: the server converts, and the mixer keeps its feed's rate.
    return platform::PulseRecord::open(device.source, device.wire, device.rate, device.channels,
                                       kFragmentMs, std::move(on_data), std::move(on_event),
                                       "vorell-input");
  };
  auto opened = open();
  if (auto* reason = std::get_if<std::string>(&opened)) {
    report.send("Can't start the device: " + *reason);
    return;
  }
  auto record = std::get<std::unique_ptr<platform::PulseRecord>>(std::move(opened));
  report.send(CaptureRunning{device.rate, device.name});

  while (!stop->load()) {
    std::this_thread::sleep_for(kStopPoll);
    std::optional<std::string> reason = std::exchange(*failure->lock(), std::nullopt);
    if (!reason || !record) continue;
    record.reset();
    // A stream that ends while its source is still there (or the server is
    // gone) stays ended, with the reason shown.
    SourceWatch watch(device.source);
    if (watch.listed().value_or(true)) {
      on_input_error(InputError::other, *reason, *levels, *error_slot);
      continue;
    }
    *error_slot->lock() = std::string(kInputUnplugged);
    while (!record && watch.wait_listed(*stop)) {
      auto again = open();
      if (auto* made = std::get_if<std::unique_ptr<platform::PulseRecord>>(&again)) {
        record = std::move(*made);
        error_slot->lock()->reset();
      } else {
        // Listed but not ready yet, or gone again: look once more shortly.
        for (int i = 0; i < 10 && !stop->load(); ++i) std::this_thread::sleep_for(kStopPoll);
      }
    }
  }
  // Ends the callbacks; the capture ring's sending end goes with them and
  // this frame.
  record.reset();
}

// ---------------------------------------------------------------------------
// The stand-alone capture

namespace {

void halt(InputCapture& capture) {
  if (capture.stop) capture.stop->store(true);
  if (capture.mixer) set_input_feed(*capture.mixer, std::nullopt, false);
  if (capture.thread.joinable()) capture.thread.join();
}

}  // namespace

InputCapture::InputCapture(InputStopFlag stop_flag, std::shared_ptr<Mixer> mixer_ref,
                           std::thread capture)
    : stop(std::move(stop_flag)), mixer(std::move(mixer_ref)), thread(std::move(capture)) {}

InputCapture& InputCapture::operator=(InputCapture&& other) noexcept {
  if (this != &other) {
    if (thread.joinable()) halt(*this);
    stop = std::move(other.stop);
    mixer = std::move(other.mixer);
    thread = std::move(other.thread);
  }
  return *this;
}

InputCapture::~InputCapture() {
  if (thread.joinable()) halt(*this);
}

void stop_input_capture(InputCapture capture) {
  halt(capture);
  capture.stop.reset();
  capture.mixer.reset();
}

}  // namespace vade::audio

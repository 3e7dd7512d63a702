/*
 * Chooses an output device and sample format from the watcher's latest device list, and opens a
 * playback stream on the audio server. The stream's data callback drains a DeviceRing that the
 * mixer thread fills with interleaved stereo. On the device thread, fill_device_buffer pops the
 * ring in chunks, applies the squared monitor volume, converts each sample to the device's format
 * and channel count, and bumps a progress counter; the mixer thread watches that counter to detect
 * stalls. Stream events other than underrun and overrun set an error flag. OutputStream owns the
 * ring, the counters and the playback.
 */
#include "audio/mixer/output.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include "platform/pulse.h"
#include "platform/realtime.h"

namespace vade::audio {

// ---------------------------------------------------------------------------
// Device and configuration choice

std::optional<std::string> output_device_key(const OutputDeviceInfo& device) {
  // A device without an endpoint id gets no key, so it can only be reached as the system default.
  if (device.endpoint_id.empty()) return std::nullopt;
  // For example, the id "x" gives the key "out:x".
  return "out:" + device.endpoint_id;
}

std::optional<OutputDevice> find_output_device(const OutputDeviceList& list,
                                               std::string_view key) {
  // An empty key, or a key that matches no listed device, falls through to the system default.
  if (!key.empty()) {
    for (const OutputDeviceInfo& device : list.devices) {
      std::optional<std::string> device_key = output_device_key(device);
      if (device_key && *device_key == key) return OutputDevice{device, std::string(key)};
    }
  }
  // With no default, or a default index past the end of the list, there is no device.
  if (!list.default_index || *list.default_index >= list.devices.size()) return std::nullopt;
  const OutputDeviceInfo& device = list.devices[*list.default_index];
  // The default device reports its own key, or "" when it has no endpoint id.
  return OutputDevice{device, output_device_key(device).value_or("")};
}

std::optional<OutputConfig> choose_output_config(const OutputDeviceList& list,
                                                 std::string_view key, bool reopen,
                                                 std::uint32_t engine_rate) {
  std::optional<OutputDevice> found = find_output_device(list, key);
  // A device with no default format cannot be configured.
  if (!found || !found->device.default_config) return std::nullopt;
  const OutputFormat& def = *found->device.default_config;

  // A re-open must keep the engine rate fixed at start-up.
  std::vector<std::uint32_t> candidates;
  // On a re-open only the engine rate is accepted, so the mixer's rate never changes under the
  // running decks.
  if (reopen) {
    candidates = {engine_rate};
  } else {
    candidates = {48000, 44100, 32000};
  }
  auto make = [&](std::uint32_t rate, std::uint16_t channels, SampleFormat format) {
    return OutputConfig{found->device, rate, channels, format, found->key};
  };
  // When the device's default rate is a candidate, the default format is used unchanged, including
  // its channel count.
  if (std::find(candidates.begin(), candidates.end(), def.sample_rate) != candidates.end()) {
    return make(def.sample_rate, def.channels, def.format);
  }
  const std::vector<OutputConfigRange>& ranges = found->device.supported;
  // Otherwise rates are tried in order of preference, and for each rate a range with at least two
  // channels comes before any other; for example, a device whose default is 96000 on first open is
  // tried at 48000 first.
  for (std::uint32_t rate : candidates) {
    auto holds = [rate](const OutputConfigRange& r) {
      return r.min_rate <= rate && rate <= r.max_rate;
    };
    for (const OutputConfigRange& r : ranges) {
      if (r.channels >= 2 && holds(r)) return make(rate, r.channels, r.format);
    }
    for (const OutputConfigRange& r : ranges) {
      if (holds(r)) return make(rate, r.channels, r.format);
    }
  }
  return std::nullopt;
}

// Reads the watcher's latest list, so the calling thread never enumerates devices itself.
std::optional<OutputDevice> find_output_device(std::string_view key) {
  return find_output_device(*latest_output_devices(), key);
}

std::optional<OutputConfig> choose_output_config(std::string_view key, bool reopen,
                                                 std::uint32_t engine_rate) {
  return choose_output_config(*latest_output_devices(), key, reopen, engine_rate);
}

// ---------------------------------------------------------------------------
// DeviceRing and VolumeCell

DeviceRing::DeviceRing(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)),
      buffer_(std::make_unique<float[]>(capacity_)) {}

// The counters run freely and only their unsigned difference matters, which stays correct when
// they wrap.
std::size_t DeviceRing::size() const {
  std::size_t read = read_count_.load(std::memory_order_acquire);
  std::size_t written = write_count_.load(std::memory_order_acquire);
  return std::min(written - read, capacity_);
}

std::size_t DeviceRing::push(std::span<const float> data) {
  std::size_t written = write_count_.load(std::memory_order_relaxed);
  std::size_t read = read_count_.load(std::memory_order_acquire);
  // Writes only what fits and returns that count, dropping the rest; for example, capacity 8 with
  // 6 held and 4 offered writes 2.
  std::size_t n = std::min(data.size(), capacity_ - (written - read));
  std::size_t at = written % capacity_;
  // The copy splits at the end of the buffer: the first part runs to the end, and the remainder
  // starts again at index 0.
  std::size_t first = std::min(n, capacity_ - at);
  std::memcpy(buffer_.get() + at, data.data(), first * sizeof(float));
  std::memcpy(buffer_.get(), data.data() + first, (n - first) * sizeof(float));
  // The release store publishes the copied samples before the reader can see the new count.
  write_count_.store(written + n, std::memory_order_release);
  return n;
}

std::size_t DeviceRing::pop(std::span<float> out) {
  std::size_t read = read_count_.load(std::memory_order_relaxed);
  std::size_t written = write_count_.load(std::memory_order_acquire);
  // Pops at most what is held; the caller treats any shortfall as silence.
  std::size_t n = std::min(out.size(), written - read);
  std::size_t at = read % capacity_;
  std::size_t first = std::min(n, capacity_ - at);
  std::memcpy(out.data(), buffer_.get() + at, first * sizeof(float));
  std::memcpy(out.data() + first, buffer_.get(), (n - first) * sizeof(float));
  // The release store frees the slots only after they have been read, so the writer cannot
  // overwrite them early.
  read_count_.store(read + n, std::memory_order_release);
  return n;
}

void VolumeCell::store(float value) {
  // The float's bits are kept in an atomic integer; relaxed order is enough because only the
  // latest value matters.
  bits_.store(std::bit_cast<std::uint32_t>(value), std::memory_order_relaxed);
}

float VolumeCell::load() const {
  return std::bit_cast<float>(bits_.load(std::memory_order_relaxed));
}

// ---------------------------------------------------------------------------
// Sample conversions and the data callback

float output_sample_f32(float x) { return std::isfinite(x) ? x : 0.0f; }

double output_sample_f64(float x) { return std::isfinite(x) ? static_cast<double>(x) : 0.0; }

std::int16_t output_sample_i16(float x) {
  if (!std::isfinite(x)) return 0;
  // Scaling by 32768 and clamping maps +1.0 to 32767 and -1.0 to -32768; 0.5 gives 16384.
  float v = std::clamp(x * 32768.0f, -32768.0f, 32767.0f);
  return static_cast<std::int16_t>(v);  // truncates toward zero
}

std::int32_t output_sample_i32(float x) {
  if (!std::isfinite(x)) return 0;
  // The scaling is done in double, because a float cannot hold 2147483647 exactly.
  double v = static_cast<double>(x) * 2147483648.0;
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return -2147483647 - 1;
  return static_cast<std::int32_t>(v);  // truncates toward zero
}

std::uint16_t output_sample_u16(float x) {
  // Flipping the top bit turns signed into offset binary: 0 becomes 32768, and -32768 becomes 0.
  return static_cast<std::uint16_t>(static_cast<std::uint16_t>(output_sample_i16(x)) ^ 0x8000u);
}

namespace {

template <typename T, typename Convert>
void fill_device_buffer(std::span<T> out, std::uint16_t channel_count, DeviceRing& ring,
                        const VolumeCell& volume, std::atomic<std::uint64_t>& progress,
                        Convert convert) {
  // Counts callbacks rather than frames; the mixer thread only checks that the count keeps moving.
  progress.fetch_add(1, std::memory_order_relaxed);
  float v = volume.load();
  // NaN and negative volumes give silence.
  v = v > 0.0f ? std::min(v, 1.0f) : 0.0f;
  // The gain is the square of the clamped volume, so a volume of 0.8 plays at 0.64.
  const float gain = v * v;
  const std::size_t c = std::max<std::size_t>(channel_count, 1);
  const std::size_t d = out.size();
  // The count rounds up, so a partial last frame is still written; n below limits it to the slots
  // that exist.
  const std::size_t frames = (d + c - 1) / c;
  const T silence = convert(0.0f);

  // Frames are taken from the ring in chunks so the ring's counters are
  // touched a few times per call, not twice per frame.
  constexpr std::size_t kChunkFrames = 256;
  float chunk[kChunkFrames * 2];
  std::size_t frame = 0;
  while (frame < frames) {
    const std::size_t want = std::min(frames - frame, kChunkFrames);
    // Frames the ring could not supply come out as silence, so an empty ring plays quiet rather
    // than stale sound.
    const std::size_t got = ring.pop(std::span<float>(chunk, want * 2));
    for (std::size_t f = 0; f < want; ++f) {
      float l = 0.0f;
      float r = 0.0f;
      // A lone float at the end of the ring is taken and played as silence.
      if (2 * f + 1 < got) {
        l = chunk[2 * f] * gain;
        r = chunk[2 * f + 1] * gain;
      }
      const std::size_t base = (frame + f) * c;
      const std::size_t n = std::min(c, d - base);
      // A mono device gets the average of left and right.
      if (c == 1) {
        out[base] = convert((l + r) * 0.5f);
        continue;
      }
      out[base] = convert(l);
      if (n > 1) out[base + 1] = convert(r);
      // Channels beyond the first two get silence.
      for (std::size_t k = 2; k < n; ++k) out[base + k] = silence;
    }
    frame += want;
  }
}

}  // namespace

void on_output_data(std::span<float> out, std::uint16_t channels, DeviceRing& ring,
                    const VolumeCell& volume, std::atomic<std::uint64_t>& progress) {
  fill_device_buffer(out, channels, ring, volume, progress, output_sample_f32);
}

void on_output_data(std::span<double> out, std::uint16_t channels, DeviceRing& ring,
                    const VolumeCell& volume, std::atomic<std::uint64_t>& progress) {
  fill_device_buffer(out, channels, ring, volume, progress, output_sample_f64);
}

void on_output_data(std::span<std::int16_t> out, std::uint16_t channels, DeviceRing& ring,
                    const VolumeCell& volume, std::atomic<std::uint64_t>& progress) {
  fill_device_buffer(out, channels, ring, volume, progress, output_sample_i16);
}

void on_output_data(std::span<std::int32_t> out, std::uint16_t channels, DeviceRing& ring,
                    const VolumeCell& volume, std::atomic<std::uint64_t>& progress) {
  fill_device_buffer(out, channels, ring, volume, progress, output_sample_i32);
}

void on_output_data(std::span<std::uint16_t> out, std::uint16_t channels, DeviceRing& ring,
                    const VolumeCell& volume, std::atomic<std::uint64_t>& progress) {
  fill_device_buffer(out, channels, ring, volume, progress, output_sample_u16);
}

void on_output_error(OutputError error, std::atomic<bool>& flag) {
  // Underruns and overruns are expected and ignored; any other event marks the stream failed, and
  // the mixer thread then drops it.
  if (error == OutputError::underrun || error == OutputError::overrun) return;
  flag.store(true, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// The open stream

struct OutputStream::Device {
  std::unique_ptr<platform::PulsePlayback> playback;
};

OutputStream::~OutputStream() {
  // Joins the device thread before the ring and the counters go.
  device_.reset();
}

std::unique_ptr<OutputStream> open_output_stream(
    const OutputConfig& config, std::shared_ptr<VolumeCell> volume,
    const std::function<void(const std::string&)>& set_monitor_name) {
  // Without a volume cell no stream is opened.
  if (!volume) return nullptr;
  // The name is only shown to the user; a device without one shows its id.
  std::string name = config.device.name.empty() ? config.device.endpoint_id : config.device.name;

  // Held by shared_ptr because the data and event callbacks capture copies alongside the stream's
  // own.
  auto ring = std::make_shared<DeviceRing>(DeviceRing::kDefaultCapacity);
  auto error = std::make_shared<std::atomic<bool>>(false);
  auto progress = std::make_shared<std::atomic<std::uint64_t>>(0);
  // A channel count of 0 is treated as 1.
  const std::uint16_t channels = std::max<std::uint16_t>(config.channels, 1);

  // The audio server takes these three; it has no 64-bit float or unsigned
  // 16-bit stream format.
  platform::PulseSample sample;
  switch (config.format) {
    case SampleFormat::f32: sample = platform::PulseSample::f32; break;
    case SampleFormat::i16: sample = platform::PulseSample::s16; break;
    case SampleFormat::i32: sample = platform::PulseSample::s32; break;
    // Formats the server cannot take give no stream, and the mixer thread then keeps time by the
    // clock.
    default: return nullptr;
  }
  if (channels > platform::pulse_max_channels()) return nullptr;

  platform::PulsePlayback::DataFn on_data;
  switch (config.format) {
    case SampleFormat::f32:
      on_data = [ring, volume, progress, channels](void* data, std::size_t bytes) {
        on_output_data(std::span<float>(static_cast<float*>(data), bytes / sizeof(float)),
                       channels, *ring, *volume, *progress);
      };
      break;
    case SampleFormat::i16:
      on_data = [ring, volume, progress, channels](void* data, std::size_t bytes) {
        on_output_data(std::span<std::int16_t>(static_cast<std::int16_t*>(data),
                                               bytes / sizeof(std::int16_t)),
                       channels, *ring, *volume, *progress);
      };
      break;
    // Only i32 reaches this branch, since every other format returned above.
    default:
      on_data = [ring, volume, progress, channels](void* data, std::size_t bytes) {
        on_output_data(std::span<std::int32_t>(static_cast<std::int32_t*>(data),
                                               bytes / sizeof(std::int32_t)),
                       channels, *ring, *volume, *progress);
      };
      break;
  }
  auto on_event = [error](platform::PulseStreamEvent event) {
    switch (event) {
      case platform::PulseStreamEvent::underflow: on_output_error(OutputError::underrun, *error); break;
      case platform::PulseStreamEvent::overflow: on_output_error(OutputError::overrun, *error); break;
      case platform::PulseStreamEvent::failed: on_output_error(OutputError::failed, *error); break;
    }
  };

  platform::PulseFormat format;
  format.sample = sample;
  format.rate = config.sample_rate;
  format.channels = static_cast<std::uint8_t>(channels);
  auto playback = platform::PulsePlayback::open(config.device.endpoint_id, format,
                                                platform::PulseLatency{}, std::move(on_data),
                                                std::move(on_event), "vorell-speakers");
  // If the server refuses to open the stream, there is no stream.
  if (!playback) return nullptr;
  // The device thread has the shortest deadline of all: the server asks it
  // for sound every few milliseconds. It asks for itself, so the mixer
  // thread never waits on the answer.
  playback->run_on_thread([] { platform::make_this_thread_realtime(platform::AudioThread::device); });

  std::unique_ptr<OutputStream> stream(new OutputStream());
  stream->ring_ = std::move(ring);
  stream->progress_ = std::move(progress);
  stream->error_ = std::move(error);
  stream->volume_ = std::move(volume);
  stream->key_ = config.key;
  stream->name_ = name;
  stream->rate_ = config.sample_rate;
  stream->channels_ = channels;
  stream->device_ = std::make_unique<OutputStream::Device>();
  stream->device_->playback = std::move(playback);
  // The name is reported only after the stream is fully built.
  if (set_monitor_name) set_monitor_name(stream->name_);
  return stream;
}

}  // namespace vade::audio

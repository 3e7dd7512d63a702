// The speakers device: which output device to open, at which configuration,
// and how the monitor mix travels from the mixer thread to the device.
//
// The mixer thread appends whole monitor blocks to the stream's DeviceRing
// and keeps it about 90 ms ahead; the device layer's own thread, made
// real-time where the system grants it, calls the data callback, which
// takes frames from the ring, applies the monitor volume and converts them
// to the device's sample format. The callback counts its calls and the
// error callback raises a flag, so the mixer thread can tell a stalled or
// failed device and fall back to the wall clock.
//
// Device enumeration never runs on the mixer thread: a watcher thread keeps
// the last device list, and find_output_device / choose_output_config read
// that list.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vade::audio {

// ---------------------------------------------------------------------------
// Device descriptions

enum class SampleFormat { f32, f64, i16, i32, u16, other };

// One stream configuration a device offers.
struct OutputFormat {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::f32;
};

// A range of sample rates a device accepts at one channel count and format.
struct OutputConfigRange {
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::f32;
  std::uint32_t min_rate = 0;
  std::uint32_t max_rate = 0;
};

// One render device as the device layer describes it (the "device handle").
// With PulseAudio: endpoint_id is the sink name, name its description, the
// default configuration its sample format, rate and channels, and `supported` holds one range of
// every rate the server accepts at the sink's own channel count and format
// (the server converts the rate, so any rate it accepts is "supported").
struct OutputDeviceInfo {
  std::string endpoint_id;
  std::string name;
  std::optional<OutputFormat> default_config;
  std::vector<OutputConfigRange> supported;
};

// The last device list. `readable` is false when the list could not be read
// (no audio server reachable); then there are no devices and no default.
struct OutputDeviceList {
  bool readable = false;
  std::vector<OutputDeviceInfo> devices;
  // Index into `devices` of the system's default output, if any.
  std::optional<std::size_t> default_index;
};

// "out:" followed by the endpoint id; none when the id is empty (a key that
// cannot be made).
std::optional<std::string> output_device_key(const OutputDeviceInfo& device);

// ---------------------------------------------------------------------------
// Device and configuration choice

// A device picked for a key: its description and its device key.
struct OutputDevice {
  OutputDeviceInfo device;
  std::string key;
};

// The configuration to open.
struct OutputConfig {
  OutputDeviceInfo device;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::f32;
  std::string key;
};

// The device whose key equals `key` exactly; otherwise (empty key, no match,
// unreadable list) the default device with its key ("" when its key cannot
// be made); none when there is no default device.
std::optional<OutputDevice> find_output_device(const OutputDeviceList& list,
                                               std::string_view key);

// The configuration for `key`: the device's default configuration when its
// rate is acceptable (on a re-open exactly `engine_rate`, otherwise 48000,
// 44100 or 32000), else the first supported range holding a candidate rate
// (ranges of two or more channels first). None when nothing fits.
std::optional<OutputConfig> choose_output_config(const OutputDeviceList& list,
                                                 std::string_view key, bool reopen,
                                                 std::uint32_t engine_rate);

// The same two, over the watcher's last list. The first call starts the
// watcher and waits for its first list (bounded by the connect time-out);
// later calls never wait on the audio server.
std::optional<OutputDevice> find_output_device(std::string_view key);
std::optional<OutputConfig> choose_output_config(std::string_view key, bool reopen,
                                                 std::uint32_t engine_rate);

// ---------------------------------------------------------------------------
// Device watcher

// Starts the watcher thread once; the first list is read before it returns.
void start_output_device_watcher();

// The watcher's last list (starts the watcher when needed). Never null.
std::shared_ptr<const OutputDeviceList> latest_output_devices();

// Reads the list now on the calling thread and publishes it. For callers
// that must see a change at once; never called from the mixer thread.
std::shared_ptr<const OutputDeviceList> refresh_output_devices();

// ---------------------------------------------------------------------------
// What the mixer thread shares with the data callback

// Single-producer, single-consumer queue of 32-bit floats (interleaved
// stereo): the mixer thread pushes, the device callback pops. Lock-free, so
// the device thread never waits on the mixer thread.
class DeviceRing {
 public:
  static constexpr std::size_t kDefaultCapacity = 48000;

  explicit DeviceRing(std::size_t capacity = kDefaultCapacity);
  DeviceRing(const DeviceRing&) = delete;
  DeviceRing& operator=(const DeviceRing&) = delete;

  std::size_t capacity() const { return capacity_; }
  // Floats queued now (exact for the producer and the consumer themselves).
  std::size_t size() const;
  // Producer: appends as many of `data` as fit; answers how many.
  std::size_t push(std::span<const float> data);
  // Consumer: removes up to out.size() floats into `out`; answers how many.
  std::size_t pop(std::span<float> out);

 private:
  std::size_t capacity_;
  std::unique_ptr<float[]> buffer_;
  // Monotonic counts of floats written and read; index = count % capacity.
  alignas(64) std::atomic<std::size_t> write_count_{0};
  alignas(64) std::atomic<std::size_t> read_count_{0};
};

// A 32-bit float in an atomic cell: the monitor gain the mixer thread writes
// every turn (0.0 when muted) and the data callback reads once per call.
class VolumeCell {
 public:
  explicit VolumeCell(float value = 0.0f) { store(value); }
  void store(float value);
  float load() const;

 private:
  std::atomic<std::uint32_t> bits_{0};
};

// ---------------------------------------------------------------------------
// The data and error callbacks, as pure functions over a device buffer

// Fills `out` (interleaved, `channels` per frame; the last frame may be
// short) from `ring`: progress += 1; gain = clamp(volume, 0, 1) squared;
// per frame L and R from the ring times gain (silence when the ring runs
// dry); one channel gets (L + R) / 2, otherwise L, R and 0 on the rest.
void on_output_data(std::span<float> out, std::uint16_t channels, DeviceRing& ring,
                    const VolumeCell& volume, std::atomic<std::uint64_t>& progress);
void on_output_data(std::span<double> out, std::uint16_t channels, DeviceRing& ring,
                    const VolumeCell& volume, std::atomic<std::uint64_t>& progress);
void on_output_data(std::span<std::int16_t> out, std::uint16_t channels, DeviceRing& ring,
                    const VolumeCell& volume, std::atomic<std::uint64_t>& progress);
void on_output_data(std::span<std::int32_t> out, std::uint16_t channels, DeviceRing& ring,
                    const VolumeCell& volume, std::atomic<std::uint64_t>& progress);
void on_output_data(std::span<std::uint16_t> out, std::uint16_t channels, DeviceRing& ring,
                    const VolumeCell& volume, std::atomic<std::uint64_t>& progress);

// Sample conversions used by the callbacks (non-finite input gives 0).
float output_sample_f32(float x);
double output_sample_f64(float x);
std::int16_t output_sample_i16(float x);
std::int32_t output_sample_i32(float x);
std::uint16_t output_sample_u16(float x);

// What the device layer reports to the error callback.
enum class OutputError { underrun, overrun, failed };

// Underruns and overruns are ignored; any other error sets `flag`.
void on_output_error(OutputError error, std::atomic<bool>& flag);

// ---------------------------------------------------------------------------
// The open stream

// An open speakers stream, owned by the mixer thread. Destroying it stops
// the device stream and waits for the device layer's thread; after that
// nothing calls the callbacks, and the ring with any samples left in it is
// released with the stream.
class OutputStream {
 public:
  ~OutputStream();
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;

  // The queue the mixer thread fills (whole 1024-float monitor blocks).
  DeviceRing& device_ring() { return *ring_; }
  // Data callbacks so far; the mixer thread watches it for a stall.
  std::uint64_t progress() const { return progress_->load(std::memory_order_relaxed); }
  // Set by the error callback when the device failed.
  bool error() const { return error_->load(std::memory_order_relaxed); }
  // The device key of the configuration it was opened with.
  const std::string& device_key() const { return key_; }
  // The device's friendly name.
  const std::string& device_name() const { return name_; }
  std::uint32_t sample_rate() const { return rate_; }
  std::uint16_t channels() const { return channels_; }

 private:
  friend std::unique_ptr<OutputStream> open_output_stream(
      const OutputConfig&, std::shared_ptr<VolumeCell>,
      const std::function<void(const std::string&)>&);
  struct Device;
  OutputStream() = default;

  std::shared_ptr<DeviceRing> ring_;
  std::shared_ptr<std::atomic<std::uint64_t>> progress_;
  std::shared_ptr<std::atomic<bool>> error_;
  std::shared_ptr<VolumeCell> volume_;
  std::string key_;
  std::string name_;
  std::uint32_t rate_ = 0;
  std::uint16_t channels_ = 0;
  std::unique_ptr<Device> device_;
};

// Opens and starts a stream for `config` (ring of 48000 floats, flag false,
// counter 0). On success `set_monitor_name` is called with the device's
// friendly name (the mixer stores it as its monitor name under its lock).
// None when the stream cannot be built or started; nothing is left behind.
// Blocks for at most a few seconds when the audio server does not answer.
std::unique_ptr<OutputStream> open_output_stream(
    const OutputConfig& config, std::shared_ptr<VolumeCell> volume,
    const std::function<void(const std::string&)>& set_monitor_name);

// Ends an open stream (see ~OutputStream).
inline void drop_output_stream(std::unique_ptr<OutputStream>& stream) { stream.reset(); }

}  // namespace vade::audio

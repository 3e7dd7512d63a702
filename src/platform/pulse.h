// Our small layer over the PulseAudio client library (PipeWire serves the
// same protocol): a connection with a threaded main loop that never spawns a
// server and gives up after a time-out, the sink and source lists with the
// server's defaults, and playback and record streams with an explicit small
// latency whose callbacks run on the stream connection's own thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vade::platform {

// The native-endian formats our streams use. A sink's own format is reported
// as the one of these that carries it without loss: 24-bit and 32-bit
// integers as s32, float as f32, everything else as s16.
enum class PulseSample { s16, s32, f32 };

struct PulseFormat {
  PulseSample sample = PulseSample::f32;
  std::uint32_t rate = 0;
  std::uint8_t channels = 0;
};

// A sample format exactly as the server holds it on the wire.
enum class PulseWire {
  u8, alaw, ulaw, s16le, s16be, s32le, s32be, f32le, f32be,
  s24le, s24be, s24_32le, s24_32be, invalid
};

struct PulseSink {
  std::string name;         // the sink's name (stable endpoint id)
  std::string description;  // the friendly name
  PulseFormat format;       // the sink's own sample format, rate and channels
  PulseWire wire = PulseWire::invalid;  // its format as the server holds it
  std::string monitor_source;           // its monitor's name, "" when none
};

struct PulseSinkList {
  std::vector<PulseSink> sinks;  // in the server's order
  std::string default_sink;      // name of the server's default sink, "" if none
};

struct PulseSource {
  std::string name;         // the source's name (stable endpoint id)
  std::string description;  // the friendly name
  PulseFormat format;       // the source's own sample format, rate and channels
  // A sink's monitor (what that sink plays) rather than a capture device.
  bool is_monitor = false;
  std::string monitor_of;   // the monitored sink's name, "" when not known
  PulseWire wire = PulseWire::invalid;  // its format as the server holds it
};

struct PulseSourceList {
  std::vector<PulseSource> sources;  // in the server's order
  std::string default_source;        // name of the server's default source, "" if none
};

// The range of sample rates and the channel limit the server accepts for a
// stream; it converts rate, format and layout to the sink's own.
std::uint32_t pulse_max_rate();
std::uint32_t pulse_max_channels();

// The devices a connection's watch follows.
enum class PulseWatch { sinks, sources };

// Time-outs for connecting and for one request.
inline constexpr std::chrono::milliseconds kPulseConnectTimeout{2000};
inline constexpr std::chrono::milliseconds kPulseRequestTimeout{2000};

// A client connection with its own main-loop thread.
class PulseConnection {
 public:
  // Connects without spawning a server; none when no server answers within
  // `timeout`. `thread_name` names the main-loop thread.
  static std::unique_ptr<PulseConnection> connect(
      const std::string& client_name, const std::string& thread_name,
      std::chrono::milliseconds timeout = kPulseConnectTimeout);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // False once the server went away or a request timed out.
  bool alive() const;

  // The sinks and the default sink; none when the request fails.
  std::optional<PulseSinkList> list_sinks(
      std::chrono::milliseconds timeout = kPulseRequestTimeout);

  // The sources (sink monitors included) and the default source; none when
  // the request fails.
  std::optional<PulseSourceList> list_sources(
      std::chrono::milliseconds timeout = kPulseRequestTimeout);

  // Calls `on_change` (on the main-loop thread) whenever a device of the
  // kind watched (sinks, or sources sink monitors included) or the server's
  // defaults change, or the connection is lost. Answers false when the
  // subscription cannot be made.
  bool watch(PulseWatch what, std::function<void()> on_change,
             std::chrono::milliseconds timeout = kPulseRequestTimeout);

  // Why the last request failed, in the client library's words.
  std::string error_text() const;

  struct Impl;

 private:
  explicit PulseConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Buffer sizes of a playback stream, in milliseconds of audio.
struct PulseLatency {
  std::uint32_t target_ms = 40;   // what the server keeps queued
  std::uint32_t request_ms = 10;  // the smallest request it sends
};

enum class PulseStreamEvent { underflow, overflow, failed };

// A playback stream on one sink, on its own connection and main-loop thread.
class PulsePlayback {
 public:
  // Fills `bytes` bytes at `data` with whole frames in the stream's format.
  using DataFn = std::function<void(void* data, std::size_t bytes)>;
  using EventFn = std::function<void(PulseStreamEvent)>;

  // Connects, creates the stream on `sink` (never moved to another sink: if
  // the sink goes away the stream fails) and starts it. The sink's own
  // channel map is used when it has `format.channels` channels. Both callbacks
  // run on the stream's main-loop thread. None when any step fails or the
  // server does not answer in time.
  static std::unique_ptr<PulsePlayback> open(
      const std::string& sink, const PulseFormat& format, const PulseLatency& latency,
      DataFn on_data, EventFn on_event, const std::string& thread_name,
      std::chrono::milliseconds timeout = kPulseConnectTimeout);

  // Stops the stream, disconnects and joins the main-loop thread; no callback
  // runs after it returns.
  ~PulsePlayback();
  PulsePlayback(const PulsePlayback&) = delete;
  PulsePlayback& operator=(const PulsePlayback&) = delete;

  // Runs `fn` once on the thread the callbacks run on, soon and outside the
  // stream's lock: for what that thread must do for itself, such as asking
  // for real-time priority. Call it at most once.
  void run_on_thread(std::function<void()> fn);

  struct Impl;

 private:
  explicit PulsePlayback(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A record stream on one source, on its own connection and main-loop thread.
// The stream takes the source's own format, rate and channel map, so the
// server hands over what the device delivers, unconverted.
class PulseRecord {
 public:
  // `bytes` bytes at `data` as the source delivered them (whole frames as a
  // rule; a trailing part frame is the caller's to ignore).
  using DataFn = std::function<void(const void* data, std::size_t bytes)>;
  // overflow: the server lost part of the recording (a hole in the stream);
  // failed: the stream or the connection ended, with the reason.
  using EventFn = std::function<void(PulseStreamEvent event, const std::string& reason)>;

  // Connects, creates the stream on `source` with `wire`, `rate` and
  // `channels` (never moved to another source), asks for fragments of about
  // `fragment_ms` and starts it. Both callbacks run on the stream's main-loop
  // thread. The failure's reason in the client library's words otherwise.
  static std::variant<std::unique_ptr<PulseRecord>, std::string> open(
      const std::string& source, PulseWire wire, std::uint32_t rate, std::uint8_t channels,
      std::uint32_t fragment_ms, DataFn on_data, EventFn on_event,
      const std::string& thread_name, std::chrono::milliseconds timeout = kPulseConnectTimeout);

  // Stops the stream, disconnects and joins the main-loop thread; no callback
  // runs after it returns.
  ~PulseRecord();
  PulseRecord(const PulseRecord&) = delete;
  PulseRecord& operator=(const PulseRecord&) = delete;

  struct Impl;

 private:
  explicit PulseRecord(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vade::platform

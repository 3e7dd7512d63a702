// The broadcast engine: what "on air" means. While one runs, the mixer's
// program blocks go over a bounded ring to the encoder thread, which encodes
// them once per (bitrate, mono) pair and offers the MP3 to every stream
// output's sender and, while archiving is on, to the archive thread. With
// the input enabled the engine runs its own capture.
//
// Lock rules: the program keeps at most one Engine, in an EngineSlot.
// get_status holds the slot's lock while it copies the status and takes
// the engine's own records' locks (error slot, main stream, archive, each
// output's stream) one after another, never two at once; no engine thread
// ever takes the slot's lock. launch_engine and shutdown_engine run without
// the slot's lock (they wait for devices and threads). send_title copies
// the engine's title handle under the slot's lock and writes the title
// after letting it go.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "audio/capture/input_capture.h"
#include "platform/locked.h"
#include "audio/mixer/mixer.h"
#include "broadcast/archive/archive_status.h"
#include "broadcast/engine/encoder_thread.h"
#include "broadcast/stream/output_threads.h"
#include "broadcast/stream/stream_status.h"
#include "settings/settings.h"

namespace vade::broadcast {

// One extra output of the status answer.
struct OutputStatus {
  std::string name;
  std::uint16_t bitrate = 0;
  StreamStatus stream;

  bool operator==(const OutputStatus&) const = default;

  static constexpr std::string_view json_name = "OutputStatus";
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("name", self.name);
    f("bitrate", self.bitrate);
    f("stream", self.stream);
  }
};

// The engine's status record; a default one is the status without engine.
struct EngineStatus {
  bool running = false;
  bool broadcasting = false;
  std::string device_name;
  std::uint32_t sample_rate = 0;
  std::uint16_t bitrate = 0;  // as set, not the encoder's rounded rate
  std::optional<std::uint64_t> started_at;
  float level_l = 0.0f;
  float level_r = 0.0f;
  std::uint64_t dropped_blocks = 0;
  std::uint64_t glitches = 0;
  std::optional<std::string> error;
  StreamStatus stream;
  ArchiveStatus archive;
  std::vector<OutputStatus> outputs;

  static constexpr std::string_view json_name = "EngineStatus";
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("running", self.running);
    f("broadcasting", self.broadcasting);
    f("device_name", self.device_name);
    f("sample_rate", self.sample_rate);
    f("bitrate", self.bitrate);
    f("started_at", self.started_at);
    f("level_l", self.level_l);
    f("level_r", self.level_r);
    f("dropped_blocks", self.dropped_blocks);
    f("glitches", self.glitches);
    f("error", self.error);
    f("stream", self.stream);
    f("archive", self.archive);
    f("outputs", self.outputs);
  }
};

// The get_status answer, compact JSON in the record's key order.
std::string write_engine_status_json(const EngineStatus& s);

// One started extra output.
struct OutputSlot {
  std::string name;
  std::uint16_t bitrate = 0;
  SharedStreamStatus status;
};

// A running engine. Move-only; discarding one (drop_engine, a destructor)
// sets its stop flag and empties the mixer's encoder and input feeds, and
// leaves its threads to end by themselves.
class Engine {
 public:
  Engine(std::shared_ptr<audio::Mixer> mixer, StopFlag stop,
         std::shared_ptr<audio::InputLevels> levels,
         std::shared_ptr<audio::InputErrorSlot> error_slot);
  Engine(Engine&&) noexcept = default;
  Engine& operator=(Engine&& other) noexcept;
  ~Engine();

  StopFlag stop;
  // Input capture, main sender, extra senders in settings order, encoder,
  // archive (while archiving is on; it ends after the encoder).
  std::vector<std::thread> threads;
  std::shared_ptr<audio::InputLevels> levels;
  std::shared_ptr<audio::InputErrorSlot> error_slot;
  SharedStreamStatus stream;
  // The title the DJ last sent while this engine runs, for its outputs.
  SharedTitle title;
  SharedArchiveStatus archive;
  // MP3 blocks the archive thread was too far behind to take.
  DropCount archive_dropped;
  std::vector<OutputSlot> outputs;
  EngineStatus status;
  std::shared_ptr<audio::Mixer> mixer;

 private:
  friend void shutdown_engine(Engine engine);
  // Sets the flag and empties the feeds, once; threads are left as they are.
  void halt();
  bool halted_ = false;
};

using EngineSlot = platform::Locked<std::optional<Engine>>;

// Starts an engine for `s` on the calling thread: the input capture when
// enabled (waiting up to 10 s for the device), the encoders, the stream
// outputs when `broadcast`, the encoder thread and, while archiving is on,
// the archive thread. Failure: the text to show, and nothing is left
// running or installed in the mixer.
std::variant<Engine, std::string> launch_engine(settings::Settings s, bool broadcast,
                                                std::shared_ptr<audio::Mixer> mixer);

// The connection of an extra output: its own server, port, log-in and mount,
// with the main server's station name, genre, address and public flag.
settings::ServerSettings output_server_settings(const settings::Settings& s,
                                                const settings::ExtraOutput& output);

// Releases `engine` without waiting for its threads.
void drop_engine(Engine engine);

// Stops `engine` and joins its threads in their list order.
void shutdown_engine(Engine engine);

// The status answer's copy: the launch values, the input peaks taken (reset
// to 0), the counters, the error text and each status record.
EngineStatus engine_status_now(const Engine& engine);

// The running engine's input gain (db clamped to -30..+30) and channel mode
// (larger values become 3).
void set_engine_gain(const Engine& engine, float db);
void set_engine_input_channels(const Engine& engine, std::uint8_t mode);

}  // namespace vade::broadcast

// A private PulseAudio server for tests: started in a new temporary folder
// with a native-protocol socket there and null sinks from the given script
// lines, and this process's PULSE_SERVER pointed at it. Also runs pactl and
// records a source (a sink's monitor) with parec. The server and the
// recorder run at real-time priority where the system allows it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vade::test {

class PulseServer {
 public:
  // `script` holds server commands run after the socket is set up, e.g.
  // "load-module module-null-sink sink_name=speakers rate=48000".
  explicit PulseServer(const std::vector<std::string>& script);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // The server answered before the start-up deadline.
  bool running() const { return running_; }
  // "unix:<folder>/native".
  const std::string& address() const { return address_; }
  // The server's log, for failure messages.
  std::string log() const;

  // Runs pactl against this server; its standard output, or none when it
  // fails.
  std::optional<std::string> pactl(const std::vector<std::string>& args) const;

  // Records `frames` frames of 32-bit float from `source` (for a sink's
  // sound: "<sink>.monitor") at `rate` with `channels` channels (and the
  // given channel map, when not empty). Interleaved samples; fewer when
  // parec ended early. `began`, when given, receives about when the first
  // frame was heard: when the first bytes arrived, less what they hold.
  std::vector<float> record(const std::string& source, std::uint32_t rate, int channels,
                            std::size_t frames, const std::string& channel_map = "",
                            std::chrono::steady_clock::time_point* began = nullptr) const;
  // As record, until `stop` is set (at most `most_frames` frames): for a
  // recording that must last as long as something else takes.
  std::vector<float> record_until(const std::atomic<bool>& stop, const std::string& source,
                                  std::uint32_t rate, int channels, std::size_t most_frames,
                                  std::chrono::steady_clock::time_point* began = nullptr) const;

 private:
  std::vector<float> record_while(const std::atomic<bool>* stop, const std::string& source,
                                  std::uint32_t rate, int channels, std::size_t frames,
                                  const std::string& channel_map,
                                  std::chrono::steady_clock::time_point* began) const;

  std::string folder_;
  std::string address_;
  pid_t pid_ = -1;
  bool running_ = false;
};

// Runs a program with its arguments and the environment of this process;
// answers its exit code and standard output (none when it cannot start).
struct ProgramResult {
  int code = -1;
  std::string out;
};
std::optional<ProgramResult> run_program(const std::vector<std::string>& argv);

}  // namespace vade::test

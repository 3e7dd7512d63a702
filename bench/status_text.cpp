// The status answers the page polls several times a second: get_status of
// an engine on air with three extra outputs, and mixer_status with both
// decks, a jingle and AutoDJ busy. Each round writes each answer `writes`
// times; python's json.dumps writes the same values as many times in the
// same run.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "audio/commands.h"
#include "audio/mixer/mixer.h"
#include "audio/mixer_commands.h"
#include "broadcast/engine/engine.h"
#include "python_json.h"

namespace fs = std::filesystem;
using namespace vade;

namespace {

// Every field is set, strings carry quotes, and three reconnecting outputs leave some optional
// fields empty, so both kinds pass through the writer.
broadcast::EngineStatus on_air_status() {
  broadcast::EngineStatus s;
  s.running = true;
  s.broadcasting = true;
  s.device_name = "Decks + USB Audio \"Front\"";
  s.sample_rate = 48000;
  s.bitrate = 128;
  s.started_at = 1767225600;
  s.level_l = 0.41234f;
  s.level_r = 0.3999f;
  s.dropped_blocks = 2;
  s.stream = broadcast::StreamStatus{"vade", "", 123456789, 1767225601, 1, 42, 57, 500};
  s.archive = broadcast::ArchiveStatus{"recording", "/home/dj/Archive/2026-12-15 Morning.mp3",
                                       52428800, 9876543210, 120, 123456789012, "", std::nullopt};
  for (int i = 0; i < 3; ++i) {
    s.outputs.push_back(broadcast::OutputStatus{
        "Output " + std::to_string(i + 2), 64,
        broadcast::StreamStatus{"reconnecting", "Server said \"busy\", retrying", 4096,
                                std::nullopt, 3, std::nullopt, std::nullopt, std::nullopt}});
  }
  return s;
}

// All decks loaded and playing, with quoted and non-ASCII metadata, plus a playing jingle, AutoDJ
// enabled and a monitor name.
std::shared_ptr<audio::Mixer> busy_mixer() {
  auto mixer = std::make_shared<audio::Mixer>(48000);
  for (auto& slot : mixer->decks) {
    // Each deck is locked while it is filled; the lock ends with the loop body.
    auto deck = slot->lock();
    deck->track = audio::LoadedTrack{44100};
    deck->meta = audio::TrackMeta{"/music/Artist - A \"Song\".mp3", "A \"Song\"", "Artist",
                                  "Album · Deluxe", 245.3};
    deck->playing = true;
    // The position is in samples: 61.37 s at the track's 44100 Hz gives 2,706,417.
    deck->position = 44100.0 * 61.37;
    deck->eq = {-3.5f, 0.0f, 1.25f};
  }
  {
    // Each brace block ends its lock before the next member is locked.
    auto jingle = mixer->jingle.lock();
    jingle->track = audio::LoadedTrack{48000};
    jingle->meta = audio::TrackMeta{"/jingles/id.wav", "ID", "", "", 4.0};
    jingle->playing = true;
  }
  {
    auto autodj = mixer->autodj.lock();
    autodj->queue.enabled = true;
    autodj->queue.index = 12;
    autodj->queue.next = 13;
  }
  *mixer->monitor_name.lock() = "Built-in Audio Analog Stereo";
  return mixer;
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults to 20 rounds; anything under 1 becomes 1.
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  if (rounds < 1) rounds = 1;
  // The same count is passed to python, so both sides write each answer equally often per round.
  constexpr int kWrites = 20000;

  const fs::path dir =
      fs::temp_directory_path() / ("vade-bench-status-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  const broadcast::EngineStatus engine = on_air_status();
  const audio::AudioContext context{busy_mixer(), {}, {}};

  // Sums every answer's size and prints it, so each write's result is used.
  std::size_t bytes = 0;
  bench::Best engine_best;
  bench::Best mixer_best;
  for (int r = 0; r < rounds; ++r) {
    // The engine and mixer writes are timed apart, and each Best keeps its own fastest round.
    bench::time_round(engine_best, [&] {
      for (int i = 0; i < kWrites; ++i) bytes += broadcast::write_engine_status_json(engine).size();
    });
    bench::time_round(mixer_best, [&] {
      // Each call builds the whole mixer_status answer from the mixer, so taking its snapshot is
      // timed too.
      for (int i = 0; i < kWrites; ++i) bytes += audio::mixer_status(context).body.size();
    });
  }

  // One more write of each answer goes to a file. Python loads it once and dumps it kWrites times
  // per round.
  const std::string engine_text = broadcast::write_engine_status_json(engine);
  const std::string mixer_text = audio::mixer_status(context).body;
  write_file(dir / "get_status.json", engine_text);
  write_file(dir / "mixer_status.json", mixer_text);
  const auto python_engine = bench::python_json_dump(dir / "get_status.json", kWrites, rounds);
  const auto python_mixer = bench::python_json_dump(dir / "mixer_status.json", kWrites, rounds);
  // Removed only after both python runs, since they read these files.
  fs::remove_all(dir);

  std::printf("%d writes a round, %d rounds (%zu bytes written)\n", kWrites, rounds, bytes);
  std::printf("get_status %zu bytes, mixer_status %zu bytes\n", engine_text.size(),
              mixer_text.size());
  bench::print_against_python("get_status", engine_best, python_engine);
  bench::print_against_python("mixer_status (with its snapshot)", mixer_best, python_mixer);
  return 0;
}

// The archive's worst moments on its own thread, against the 6.1 s of MP3
// its queue holds before it drops blocks (256 blocks, each about one
// 1152-sample frame at 48000 Hz: the encoder hands over one block per
// frame it completes).
//
// 1. archive_tick when a new file opens in a base whose manifest lists
//    10,000 files: the previous file closes (one manifest write), the new
//    one opens (another) and retention runs over every entry.
// 2. One retention run that deletes 500 of 10,000 listed files.
// 3. A record-only engine on a mixer running on its own clock (no sound
//    server), recording into that base; the mixer's count of program blocks
//    dropped at the encoder feed and the archive's count of dropped blocks
//    must stay 0.
//
//   bench_archive_tick [ticks] [engine seconds]
//
// Every file lives in a temporary folder, removed at the end.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "audio/mixer/mixer.h"
#include "broadcast/archive/archive_manifest.h"
#include "broadcast/archive/archive_recorder.h"
#include "broadcast/archive/archive_retention.h"
#include "broadcast/archive/archive_thread.h"
#include "broadcast/engine/engine.h"

namespace fs = std::filesystem;
namespace bc = vade::broadcast;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kEntries = 10'000;
constexpr std::size_t kVictims = 500;
constexpr double kQueueMs = bc::kOutputQueueBlocks * 1152 * 1000.0 / 48000;
constexpr std::int64_t kDay = 86400;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void touch(const fs::path& file) { std::ofstream(file, std::ios::binary) << "mp3"; }

// A manifest of kEntries files spread over 12 month folders, each file on
// disk; the first `old` of them created 400 days before `now`, the rest
// during the last day.
std::vector<bc::ArchiveEntry> fill_base(const fs::path& base, std::size_t old, std::int64_t now) {
  std::vector<bc::ArchiveEntry> entries;
  entries.reserve(kEntries);
  for (std::size_t i = 0; i < kEntries; ++i) {
    const fs::path folder = base / "2025" / std::to_string(1 + i % 12);
    if (i < 12) fs::create_directories(folder);
    const fs::path file = folder / ("My-Radio_Vade_" + std::to_string(i) + ".mp3");
    touch(file);
    const std::int64_t created =
        i < old ? now - 400 * kDay + static_cast<std::int64_t>(i)
                : now - kDay + static_cast<std::int64_t>(i);
    entries.push_back({file.string(), created, 57'600'000, i % 97 == 0, 128});
  }
  bc::write_manifest(base, entries);
  return entries;
}

void print_against_queue(const char* what, double worst_ms) {
  std::printf("%s: worst %.1f ms, %.1f%% of the %.0f ms the archive queue holds%s\n", what,
              worst_ms, 100.0 * worst_ms / kQueueMs, kQueueMs,
              worst_ms < kQueueMs ? "" : "  <-- blocks would be dropped");
}

bc::ArchiveClock clock_at(std::int64_t unix_seconds, Clock::time_point mono) {
  bc::ArchiveClock c;
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  ::localtime_r(&t, &c.local);
  c.unix_seconds = unix_seconds;
  c.monotonic = mono;
  return c;
}

// 1. Each tick lies one minute after the last, so a one-minute split opens a
//    new file every time.
void bench_opening_ticks(const fs::path& dir, int ticks) {
  const fs::path base = dir / "ticks";
  const std::int64_t now = std::time(nullptr);
  fill_base(base, 0, now);

  vade::settings::ArchiveSettings s;
  s.enabled = true;
  s.mode = vade::settings::ArchiveMode::always;
  s.folder = (base / "{year}" / "{month}").string();
  s.split_minutes = 1;
  s.align_to_clock = true;
  s.keep_days = 30;
  s.max_total_gb = 0;
  s.min_free_gb = 0;
  bc::Recorder recorder = bc::new_recorder(s, "My Radio", 128);
  const std::vector<std::uint8_t> block(418, 0xFF);

  std::vector<double> times;
  const Clock::time_point mono0 = Clock::now();
  for (int i = 0; i < ticks; ++i) {
    const bc::ArchiveClock at = clock_at(now + 60 * i, mono0 + std::chrono::minutes(i));
    const auto t0 = Clock::now();
    bc::archive_tick(recorder, block, at);
    times.push_back(ms(Clock::now() - t0));
  }
  bc::close_archive_file(recorder);
  std::sort(times.begin(), times.end());
  std::printf("opening ticks over %zu entries: %d ticks, median %.1f ms, state \"%s\", %zu listed\n",
              kEntries, ticks, times[times.size() / 2], recorder.status.state.c_str(),
              recorder.entries.size());
  print_against_queue("archive_tick opening a file", times.back());
}

// 2. Fresh files and manifest for every round; only the run is timed.
void bench_retention(const fs::path& dir, int rounds) {
  const fs::path base = dir / "retention";
  const std::int64_t now = std::time(nullptr);
  double worst = 0;
  bool right = true;
  for (int r = 0; r < rounds; ++r) {
    fs::remove_all(base);
    std::vector<bc::ArchiveEntry> entries = fill_base(base, kVictims, now);
    const auto t0 = Clock::now();
    bc::apply_retention(base, entries, std::nullopt, {30, 0}, now);
    const double took = ms(Clock::now() - t0);
    worst = std::max(worst, took);
    // The kept ones among the old files stay.
    std::size_t kept_old = 0;
    for (std::size_t i = 0; i < kVictims; ++i) kept_old += i % 97 == 0 ? 1 : 0;
    right = right && entries.size() == kEntries - kVictims + kept_old;
    std::printf("retention round %d: %.1f ms, %zu entries left\n", r + 1, took, entries.size());
  }
  if (!right) std::printf("retention did not delete the expected files\n");
  print_against_queue("retention deleting 500 of 10,000", worst);
}

// 3. The mixer renders on its clock while the engine records.
void bench_engine(const fs::path& dir, int seconds) {
  ::setenv("PULSE_SERVER", "unix:/nonexistent/vade-bench-no-audio-server", 1);
  const fs::path base = dir / "engine";
  fill_base(base, kVictims, std::time(nullptr));

  vade::settings::Settings s;
  s.audio.input_enabled = false;
  s.archive.enabled = true;
  s.archive.mode = vade::settings::ArchiveMode::vade;
  s.archive.folder = (base / "{year}" / "{month}").string();
  s.archive.min_free_gb = 0;
  s.archive.keep_days = 30;
  s.archive.max_total_gb = 0;

  auto mixer = vade::audio::new_mixer(48000);
  std::atomic<bool> stop{false};
  std::thread loop([&] { vade::audio::run_mixer_loop(std::nullopt, mixer, stop); });
  auto launched = bc::launch_engine(s, false, mixer);
  if (!std::holds_alternative<bc::Engine>(launched)) {
    std::printf("the engine did not start: %s\n", std::get<std::string>(launched).c_str());
  } else {
    bc::Engine engine = std::move(std::get<bc::Engine>(launched));
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const bc::EngineStatus st = bc::engine_status_now(engine);
    const bc::DropCount archive_dropped = engine.archive_dropped;
    bc::shutdown_engine(std::move(engine));
    std::printf("blocks the archive queue dropped: %ju%s\n",
                static_cast<std::uintmax_t>(archive_dropped->load()),
                archive_dropped->load() == 0 ? "" : "  <-- must be 0");
    std::printf("record-only engine for %d s: archive \"%s\", %ju files listed, current %ju bytes\n",
                seconds, st.archive.state.c_str(), static_cast<std::uintmax_t>(st.archive.file_count),
                static_cast<std::uintmax_t>(st.archive.current_bytes));
  }
  stop.store(true);
  loop.join();
  const std::uint64_t dropped = mixer->dropped_program_blocks.load();
  std::printf("program blocks dropped at the encoder feed: %ju%s\n",
              static_cast<std::uintmax_t>(dropped), dropped == 0 ? "" : "  <-- must be 0");
}

}  // namespace

int main(int argc, char** argv) {
  const int ticks = std::max(argc > 1 ? std::atoi(argv[1]) : 20, 1);
  const int seconds = std::max(argc > 2 ? std::atoi(argv[2]) : 10, 1);
  const fs::path dir =
      fs::temp_directory_path() / ("vade-bench-archive-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  bench_opening_ticks(dir, ticks);
  bench_retention(dir, 5);
  bench_engine(dir, seconds);
  fs::remove_all(dir);
  return 0;
}

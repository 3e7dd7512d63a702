// Renders ten minutes of program as fast as it can: two decks playing
// 44.1 kHz FLAC with pitch and deck EQ, crossfaded, through the master EQ,
// the processor, the spectrum and the master stage. Prints the time per
// 512-frame block against its real-time budget (10.67 ms at 48 kHz) and the
// C++ allocations per block.
//
//   bench_audio_render [deck-a.flac deck-b.flac] [minutes]
//
// Without files it makes two with ffmpeg in a temporary folder. The last
// line ("render_cpu_seconds N") is read by render_vs_ffmpeg.sh: the CPU time
// of the whole process (every thread) over the render, so work moved off
// the render thread still counts. The render thread's own share is printed
// too. With VADE_RENDER_HASH=1 in the environment it also prints a hash of
// every rendered sample and spectrum peak, which shows whether a change to
// the DSP left the output bit for bit the same (the hashing then costs
// time of its own, so timings of such a run are not comparable).
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "audio/mixer/mixer.h"

// ---- allocation counter --------------------------------------------------------

namespace {
std::atomic<std::uint64_t> g_allocations{0};
// Only the render thread's allocations count; the readers decode (and
// allocate) on their own threads.
thread_local bool t_counting = false;
}  // namespace

void* operator new(std::size_t n) {
  if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void* operator new(std::size_t n, std::align_val_t a) {
  if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t align = static_cast<std::size_t>(a);
  if (void* p =
          std::aligned_alloc(align, (std::max<std::size_t>(n, 1) + align - 1) / align * align)) {
    return p;
  }
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

// ---- the bench ---------------------------------------------------------------------

namespace fs = std::filesystem;
using namespace vade::audio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kRate = 48000;

double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// FNV-1a over the bytes of the floats.
void hash_floats(std::uint64_t& h, std::span<const float> values) {
  for (float v : values) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int k = 0; k < 4; ++k) {
      h ^= (bits >> (8 * k)) & 0xffu;
      h *= 0x100000001b3ull;
    }
  }
}

// A stereo 44.1 kHz FLAC of tones and noise, long enough for the pitch.
bool make_flac(const fs::path& file, double seconds, double base_hz) {
  const std::string expr = "0.25*sin(2*PI*" + std::to_string(base_hz) + "*t)+0.1*sin(2*PI*" +
                           std::to_string(base_hz * 3.01) +
                           "*t)+0.05*(random(0)-0.5)|0.25*sin(2*PI*" +
                           std::to_string(base_hz * 1.5) + "*t)+0.05*(random(1)-0.5)";
  const std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i \"aevalsrc='" + expr +
                          "':s=44100:d=" + std::to_string(seconds) + "\" -c:a flac \"" +
                          file.string() + "\"";
  return std::system(cmd.c_str()) == 0;
}

bool load(Mixer& mixer, int index, const fs::path& file) {
  TrackOrMessage opened = open_track(file);
  if (auto* message = std::get_if<std::string>(&opened)) {
    std::fprintf(stderr, "%s: %s\n", file.c_str(), message->c_str());
    return false;
  }
  auto deck = mixer.decks[index]->lock();
  load_deck(*deck, std::move(std::get<OpenTrack>(opened)), file);
  play_deck(*deck);
  return true;
}

// Rendering here outruns real time. The readers refill their rings (a few
// seconds each) alongside the render; every so often the render waits until
// both rings are full again, so the decks never starve.
constexpr std::size_t kReaderWaitBlocks = 64;

void wait_for_readers(Mixer& mixer) {
  for (const auto& slot : mixer.decks) wait_deck_fed(*slot->lock());
}

std::uint64_t starved_blocks(Mixer& mixer) {
  std::uint64_t n = 0;
  for (const auto& slot : mixer.decks) n += deck_starved_blocks(*slot->lock());
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  double minutes = 10.0;
  fs::path a;
  fs::path b;
  fs::path temp;
  if (argc >= 3) {
    a = argv[1];
    b = argv[2];
    if (argc >= 4) minutes = std::max(std::atof(argv[3]), 0.1);
  } else {
    if (argc == 2) minutes = std::max(std::atof(argv[1]), 0.1);
    temp = fs::temp_directory_path() / ("vade-bench-render-" + std::to_string(::getpid()));
    fs::create_directories(temp);
    a = temp / "a.flac";
    b = temp / "b.flac";
    // Pitch +6 % reads 6 % more of the file than the engine plays.
    const double seconds = minutes * 60.0 * 1.1 + 5.0;
    std::printf("making two %.0f s FLAC files with ffmpeg...\n", seconds);
    if (!make_flac(a, seconds, 220.0) || !make_flac(b, seconds, 330.0)) {
      std::fprintf(stderr, "ffmpeg failed\n");
      fs::remove_all(temp);
      return 1;
    }
  }

  auto mixer = new_mixer(kRate);
  if (!load(*mixer, 0, a) || !load(*mixer, 1, b)) return 1;
  {
    auto deck = mixer->decks[0]->lock();
    deck->pitch = 0.06f;
    deck->eq = {4.0f, -3.0f, 2.0f};
  }
  {
    auto deck = mixer->decks[1]->lock();
    deck->pitch = -0.04f;
    deck->eq = {-6.0f, 2.0f, -2.0f};
  }
  {
    auto c = mixer->controls.lock();
    c->crossfader = 0.4f;
    c->eq_gains = {3.0f, 2.0f, 1.0f, 0.0f, -1.0f, -2.0f, 0.0f, 1.0f, 2.0f, 3.0f};
    c->eq_on = true;
    c->comp_on = true;
    c->comp = CompSettings{0.6f, 0.5f, 0.0f};
  }

  const std::size_t blocks =
      static_cast<std::size_t>(minutes * 60.0 * kRate / static_cast<double>(kBlockFrames));
  std::vector<float> program(kBlockFloats);
  std::vector<float> monitor(kBlockFloats);
  std::vector<double> micros;
  micros.reserve(blocks);

  // One block first, so the scratch lists have their size before counting.
  wait_for_readers(*mixer);
  mix_block(*mixer, program, monitor);

  const std::uint64_t alloc_start = g_allocations.load();
  const char* hash_env = std::getenv("VADE_RENDER_HASH");
  const bool hashing = hash_env != nullptr && std::string(hash_env) == "1";
  std::uint64_t hash = 0xcbf29ce484222325ull;
  const double process_start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  const double thread_start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  const auto wall_start = Clock::now();
  for (std::size_t i = 0; i < blocks; ++i) {
    if (i % kReaderWaitBlocks == 0) wait_for_readers(*mixer);
    t_counting = true;
    const auto t0 = Clock::now();
    mix_block(*mixer, program, monitor);
    t_counting = false;
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (hashing) {
      hash_floats(hash, program);
      hash_floats(hash, monitor);
      const auto peaks = take_spectrum_peaks(*mixer->spectrum.lock());
      hash_floats(hash, peaks);
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - wall_start).count();
  const double thread_cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - thread_start;
  const double cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_start;
  const std::uint64_t allocations = g_allocations.load() - alloc_start;

  const bool a_playing = mixer->decks[0]->lock()->playing;
  const bool b_playing = mixer->decks[1]->lock()->playing;
  const bool still_playing = a_playing && b_playing;

  std::vector<double> sorted = micros;
  std::sort(sorted.begin(), sorted.end());
  auto pct = [&](double p) {
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()))];
  };
  double mean = 0.0;
  for (double m : micros) mean += m;
  mean /= static_cast<double>(std::max<std::size_t>(micros.size(), 1));
  const double budget = 1e6 * static_cast<double>(kBlockFrames) / kRate;

  std::printf("program rendered: %.1f min at %u Hz, %zu blocks of %zu frames%s\n", minutes, kRate,
              blocks, kBlockFrames, still_playing ? "" : " (a deck ran out of file)");
  std::printf("per block: mean %.1f us, median %.1f us, p99 %.1f us, max %.1f us\n", mean, pct(0.5),
              pct(0.99), sorted.empty() ? 0.0 : sorted.back());
  std::printf("budget per block: %.2f us; mean uses %.2f %% of it (%.0fx real time)\n", budget,
              100.0 * mean / budget, budget / mean);
  std::printf("blocks a deck found its reader behind: %llu\n",
              static_cast<unsigned long long>(starved_blocks(*mixer)));
  std::printf("allocations per block: %.3f (%llu in total, C++ only, render thread)\n",
              static_cast<double>(allocations) / static_cast<double>(blocks),
              static_cast<unsigned long long>(allocations));
  if (hashing) std::printf("output hash %016llx\n", static_cast<unsigned long long>(hash));
  std::printf("wall %.3f s\n", wall);
  std::printf("render thread cpu %.3f s\n", thread_cpu);
  std::printf("render_cpu_seconds %.3f\n", cpu);

  if (!temp.empty()) fs::remove_all(temp);
  return 0;
}

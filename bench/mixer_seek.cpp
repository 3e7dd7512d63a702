// The mixer's real-time behaviour in two scenarios.
//
// 1. Seeking while on air: deck A plays a one-hour file while another
//    thread seeks deck B (loaded, cued) back and forth far into the same
//    kind of file, 50 times, as a command would; the program goes to the
//    encoder feed, which a receiver thread drains. Blocks are rendered at
//    real pace (one per 10.67 ms). Printed per file kind (MP3, then ADTS
//    AAC): the time each seek took, the worst, 99th-percentile and median
//    wall time of mix_block, and the allocations per block counted at the C
//    allocator on the render thread only.
// 2. Silence after music: with the master EQ and the processor on, the cost
//    of a block before anything played against the cost of a block during
//    the minute after both decks ended.
//
//   bench_mixer_seek [seeks]
//
// The fixtures are made with ffmpeg in a temporary folder, shared by both
// scenarios and removed at the end. A one-hour file is a minute of mono
// 22050 Hz audio copied sixty times over, which costs little to make and
// seeks like a file encoded in one go.
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "audio/mixer/mixer.h"

// ---- allocation counter at the C allocator --------------------------------------
//
// Every C and C++ allocation in the process (FFmpeg's included) passes
// through these; only those made while the calling thread has its flag up
// are counted, so the render thread's are told apart from everyone else's.

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {
thread_local bool t_counting = false;
std::atomic<std::uint64_t> g_allocations{0};
std::atomic<std::uint64_t> g_frees{0};

inline void count_allocation() {
  if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* malloc(std::size_t n) noexcept {
  count_allocation();
  return __libc_malloc(n);
}
void* calloc(std::size_t count, std::size_t n) noexcept {
  count_allocation();
  return __libc_calloc(count, n);
}
void* realloc(void* p, std::size_t n) noexcept {
  count_allocation();
  return __libc_realloc(p, n);
}
void free(void* p) noexcept {
  if (t_counting && p != nullptr) g_frees.fetch_add(1, std::memory_order_relaxed);
  __libc_free(p);
}
void* memalign(std::size_t align, std::size_t n) noexcept {
  count_allocation();
  return __libc_memalign(align, n);
}
void* aligned_alloc(std::size_t align, std::size_t n) noexcept {
  count_allocation();
  return __libc_memalign(align, n);
}
int posix_memalign(void** out, std::size_t align, std::size_t n) noexcept {
  count_allocation();
  if (align % sizeof(void*) != 0 || (align & (align - 1)) != 0) return EINVAL;
  void* p = __libc_memalign(align, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}

// ---- the bench ---------------------------------------------------------------------

namespace fs = std::filesystem;
using namespace vade::audio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr auto kBlockPeriod = std::chrono::nanoseconds(1'000'000'000ull * kBlockFrames / kRate);
constexpr double kWorstTargetMicros = 2000.0;
constexpr double kSilenceCostTarget = 2.0;

// ---- calls as the commands make them ------------------------------------------------
//
// A command seeks a deck by posting the seek to the deck's reader and
// letting the deck's lock go while the reader works; a load opens the file
// on the command's thread and hands it to the reader under the lock; the
// encoder's end of the program is a ring of blocks.

// Seeks deck `index` to `seconds` from the calling thread, as a command does.
void seek_as_command(Mixer& mixer, int index, double seconds) {
  auto deck = mixer.decks[index]->lock();
  seek_deck(deck, seconds);
}

// Opens the file on the calling thread, then puts it into deck `index` at
// volume 1 under the deck's lock, playing or cued.
bool load_as_command(Mixer& mixer, int index, const fs::path& file, bool playing) {
  TrackOrMessage opened = open_track(file);
  if (auto* message = std::get_if<std::string>(&opened)) {
    std::fprintf(stderr, "%s: %s\n", file.c_str(), message->c_str());
    return false;
  }
  auto deck = mixer.decks[index]->lock();
  load_deck(*deck, std::move(std::get<OpenTrack>(opened)), file);
  deck->volume = 1.0f;
  if (playing) play_deck(deck);
  return true;
}

// Installs the program feed and starts the encoder's receiving thread,
// which drains it until `stop` turns true and counts the blocks it took.
std::thread start_encoder_feed(Mixer& mixer, const std::atomic<bool>& stop,
                               std::atomic<std::uint64_t>& received) {
  auto [sender, receiver] = program_feed();
  set_encoder_feed(mixer, std::move(sender));
  return std::thread([receiver = std::move(receiver), &stop, &received]() mutable {
    while (!stop.load()) {
      if (receiver.receive_for(20ms)) received.fetch_add(1);
    }
  });
}

// ---- fixtures -----------------------------------------------------------------------

bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

const std::string kFfmpeg = "ffmpeg -hide_banner -loglevel error -nostdin -y ";

// A minute of two tones, encoded once and copied sixty times over into
// one file without re-encoding: the MP3 through ffmpeg's concat reader, so
// the file gets the usual header a one-go encode has; the ADTS frames carry
// their own headers, so its copies are simply joined.
bool make_hour_files(const fs::path& dir, const fs::path& mp3, const fs::path& adts) {
  const std::string source =
      "-f lavfi -i \"aevalsrc='0.3*sin(2*PI*220*t)+0.1*sin(2*PI*1250*t)':s=22050:d=60\" -ac 1 ";
  const fs::path mp3_piece = dir / "piece.mp3";
  const fs::path adts_piece = dir / "piece.aac";
  const fs::path list = dir / "pieces.txt";
  if (!run(kFfmpeg + source + "-c:a libmp3lame -b:a 32k \"" + mp3_piece.string() + "\"") ||
      !run(kFfmpeg + source + "-c:a aac -b:a 24k -f adts \"" + adts_piece.string() + "\"")) {
    return false;
  }
  {
    std::ofstream out(list);
    for (int i = 0; i < 60; ++i) out << "file '" << mp3_piece.string() << "'\n";
  }
  if (!run(kFfmpeg + "-f concat -safe 0 -i \"" + list.string() + "\" -c copy \"" + mp3.string() +
           "\"")) {
    return false;
  }
  std::ifstream in(adts_piece, std::ios::binary);
  const std::string piece((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ofstream out(adts, std::ios::binary);
  for (int i = 0; i < 60; ++i) out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  return !piece.empty() && out.good();
}

bool make_tone(const fs::path& file, double seconds) {
  return run(kFfmpeg + "-f lavfi -i \"sine=f=440:r=44100:d=" + std::to_string(seconds) +
             "\" -ac 2 -c:a flac \"" + file.string() + "\"");
}

// ---- statistics -----------------------------------------------------------------------

double at_fraction(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

struct Timed {
  double micros = 0.0;
  std::uint64_t allocations = 0;
  std::uint64_t frees = 0;
};

// One block on the calling thread, timed and with its allocations counted.
Timed timed_block(Mixer& mixer, std::vector<float>& program, std::vector<float>& monitor) {
  const std::uint64_t a0 = g_allocations.load();
  const std::uint64_t f0 = g_frees.load();
  const auto t0 = Clock::now();
  t_counting = true;
  mix_block(mixer, program, monitor);
  t_counting = false;
  const auto t1 = Clock::now();
  return Timed{std::chrono::duration<double, std::micro>(t1 - t0).count(),
               g_allocations.load() - a0, g_frees.load() - f0};
}

// ---- scenario 1 -------------------------------------------------------------------------

bool seek_while_on_air(const std::string& label, const fs::path& file, int seeks) {
  auto mixer = new_mixer(kRate);
  set_crossfader(*mixer, 0.0f);
  if (!load_as_command(*mixer, 0, file, true) || !load_as_command(*mixer, 1, file, false)) return false;
  double duration = 3600.0;
  if (auto d = mixer->decks[1]->lock()->meta->duration) duration = *d;

  std::atomic<bool> stop_feed{false};
  std::atomic<std::uint64_t> received{0};
  std::thread feed = start_encoder_feed(*mixer, stop_feed, received);

  std::vector<float> program(kBlockFloats);
  std::vector<float> monitor(kBlockFloats);
  // A few blocks first, so scratch buffers have their size before counting.
  for (int i = 0; i < 8; ++i) mix_block(*mixer, program, monitor);

  std::atomic<bool> seeking_done{false};
  std::vector<double> seek_ms;
  std::vector<double> far_ms;
  std::thread seeker([&] {
    std::this_thread::sleep_for(200ms);
    for (int k = 0; k < seeks; ++k) {
      // Back and forth: far toward the end, then back near the start. The
      // reader indexes what it has read past, so a far seek costs most in a
      // file just loaded, as when the DJ cues a new long file: each far
      // seek follows a fresh load of deck B.
      const double f = static_cast<double>(k) / static_cast<double>(std::max(seeks, 1));
      const bool far = k % 2 == 0;
      if (far && k > 0 && !load_as_command(*mixer, 1, file, false)) break;
      const double target = far ? duration * (0.95 - 0.4 * f) : duration * (0.02 + 0.3 * f);
      const auto t0 = Clock::now();
      seek_as_command(*mixer, 1, target);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      seek_ms.push_back(ms);
      if (far) far_ms.push_back(ms);
      std::this_thread::sleep_for(30ms);
    }
    seeking_done.store(true);
  });

  std::vector<double> micros;
  std::vector<double> allocations;
  std::uint64_t allocated = 0;
  std::uint64_t freed = 0;
  std::uint64_t most_in_a_block = 0;
  auto next = Clock::now();
  int tail = 20;  // blocks after the last seek
  while (tail > 0) {
    if (seeking_done.load()) --tail;
    const Timed t = timed_block(*mixer, program, monitor);
    micros.push_back(t.micros);
    allocations.push_back(static_cast<double>(t.allocations));
    allocated += t.allocations;
    freed += t.frees;
    most_in_a_block = std::max(most_in_a_block, t.allocations);
    next += kBlockPeriod;
    std::this_thread::sleep_until(next);
  }
  seeker.join();
  stop_feed.store(true);
  feed.join();

  const double blocks = static_cast<double>(micros.size());
  std::printf("== %s: deck A plays, deck B sought %zu times (%.0f s file)\n", label.c_str(),
              seek_ms.size(), duration);
  std::printf("seek as a command (until it answers): median %.1f ms, max %.1f ms; far seeks after a load: "
              "min %.1f ms, median %.1f ms\n",
              at_fraction(seek_ms, 0.5), at_fraction(seek_ms, 1.0), at_fraction(far_ms, 0.0),
              at_fraction(far_ms, 0.5));
  std::printf("mix_block over %zu blocks: worst %.1f us, p99 %.1f us, median %.1f us\n",
              micros.size(), at_fraction(micros, 1.0), at_fraction(micros, 0.99),
              at_fraction(micros, 0.5));
  std::printf("blocks over the %.0f us target: %zu\n", kWorstTargetMicros,
              static_cast<std::size_t>(std::count_if(micros.begin(), micros.end(), [](double m) {
                return m >= kWorstTargetMicros;
              })));
  std::printf("allocations per block on the render thread: %.2f (most in one block %llu, "
              "frees per block %.2f)\n",
              static_cast<double>(allocated) / blocks,
              static_cast<unsigned long long>(most_in_a_block),
              static_cast<double>(freed) / blocks);
  std::printf("encoder feed: %llu blocks received, %llu dropped\n",
              static_cast<unsigned long long>(received.load()),
              static_cast<unsigned long long>(mixer->dropped_program_blocks.load()));
  return true;
}

// ---- scenario 2 -------------------------------------------------------------------------

// Median time of `blocks` blocks rendered back to back; the median, so a
// busy machine's preemptions do not count.
double median_block_micros(Mixer& mixer, std::size_t blocks) {
  std::vector<float> program(kBlockFloats);
  std::vector<float> monitor(kBlockFloats);
  std::vector<double> micros;
  micros.reserve(blocks);
  for (std::size_t i = 0; i < blocks; ++i) micros.push_back(timed_block(mixer, program, monitor).micros);
  return at_fraction(micros, 0.5);
}

// Filter and envelope states of the master stages that hold a subnormal
// number, and how many states there are. Some processors pay heavily for
// every operation on one, others hardly at all, so the count shows the
// condition even where the cost does not.
std::pair<int, int> subnormal_states(Mixer& mixer) {
  int subnormal = 0;
  int total = 0;
  auto check = [&](float x) {
    ++total;
    if (std::fpclassify(x) == FP_SUBNORMAL) ++subnormal;
  };
  auto check_biquad = [&](const Biquad& bq) {
    check(bq.s1l);
    check(bq.s2l);
    check(bq.s1r);
    check(bq.s2r);
  };
  {
    auto eq = mixer.master_eq.lock();
    for (const Biquad& bq : eq->program.bands) check_biquad(bq);
    for (const Biquad& bq : eq->monitor.bands) check_biquad(bq);
  }
  {
    auto comp = mixer.compressors.lock();
    check(comp->program.envelope);
    check(comp->monitor.envelope);
  }
  {
    auto spectrum = mixer.spectrum.lock();
    for (const Biquad& bq : spectrum->bands) {
      check(bq.s1l);
      check(bq.s2l);
    }
  }
  return {subnormal, total};
}

bool silence_after_music(const fs::path& tone) {
  auto mixer = new_mixer(kRate);
  {
    auto c = mixer->controls.lock();
    c->eq_gains = {3.0f, 2.0f, 1.0f, 0.0f, -1.0f, -2.0f, 0.0f, 1.0f, 2.0f, 3.0f};
    c->eq_on = true;
    c->comp_on = true;
  }
  const std::size_t minute = 60 * kRate / kBlockFrames;
  const double before = median_block_micros(*mixer, minute);

  if (!load_as_command(*mixer, 0, tone, true) || !load_as_command(*mixer, 1, tone, true)) return false;
  std::vector<float> program(kBlockFloats);
  std::vector<float> monitor(kBlockFloats);
  auto ended = [&] {
    return !mixer->decks[0]->lock()->playing && !mixer->decks[1]->lock()->playing;
  };
  std::size_t guard = 0;
  // Faster than real time: each block waits for the readers, so the decks
  // play to their end rather than starve.
  while (!ended() && guard++ < 100 * minute) {
    for (const auto& slot : mixer->decks) wait_deck_fed(*slot->lock());
    mix_block(*mixer, program, monitor);
  }

  const double after = median_block_micros(*mixer, minute);
  const auto [subnormal, states] = subnormal_states(*mixer);
  std::printf("== silence after music, master EQ and processor on\n");
  std::printf("median per block: before anything played %.1f us, the minute after both decks "
              "ended %.1f us (%.2fx)\n",
              before, after, before > 0.0 ? after / before : 0.0);
  std::printf("master states holding a subnormal number after that minute: %d of %d\n",
              subnormal, states);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int seeks = argc >= 2 ? std::max(std::atoi(argv[1]), 1) : 50;

  const fs::path dir = fs::temp_directory_path() / ("vade-bench-seek-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Remove {
    fs::path dir;
    ~Remove() { fs::remove_all(dir); }
  } remove{dir};

  std::printf("making the fixtures with ffmpeg...\n");
  const fs::path mp3 = dir / "hour.mp3";
  const fs::path adts = dir / "hour.aac";
  const fs::path tone = dir / "tone.flac";
  if (!make_hour_files(dir, mp3, adts) || !make_tone(tone, 2.0)) {
    std::fprintf(stderr, "ffmpeg failed\n");
    return 1;
  }

  std::printf("targets: worst block < %.0f us, 0 allocations per block, silence after music "
              "within %.0fx of silence before\n",
              kWorstTargetMicros, kSilenceCostTarget);
  if (!seek_while_on_air("MP3", mp3, seeks)) return 1;
  if (!seek_while_on_air("ADTS AAC", adts, seeks)) return 1;
  if (!silence_after_music(tone)) return 1;
  return 0;
}

// The broadcast encoder thread fed ten minutes of program audio as fast as
// it takes it, for 1, 3 and 5 stream outputs at 128 kbit/s sharing one
// encoder, and for outputs at distinct bitrates (one encoder each); then
// the same audio through `ffmpeg -c:a libmp3lame -b:a 128k` on one thread
// with LAME's same quality setting (3), in the same run. Prints the CPU
// seconds of the encoder thread, of ffmpeg, and their ratio.
//
//   bench_encoder_vs_ffmpeg [minutes]
//
// The program audio is made on the fly (three tones with a slow tremolo
// and a little noise), so neither side reads a file; its making runs on
// another thread and is not counted. The outputs' queues are emptied by a
// reader thread, also not counted.

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "audio/mixer/sample_feeds.h"
#include "broadcast/engine/encoder.h"
#include "broadcast/engine/encoder_thread.h"
#include "cpu_time.h"

namespace {

using vade::bench::children_cpu_seconds;
using vade::bench::thread_cpu_seconds;

using namespace vade::broadcast;
using vade::audio::kBlockFrames;
using vade::audio::ProgramBlock;

constexpr std::uint32_t kRate = 48000;

// The program audio, block by block, the same in every run.
class Program {
 public:
  void next(ProgramBlock& block) {
    for (std::size_t i = 0; i < kBlockFrames; ++i, ++n_) {
      const double t = static_cast<double>(n_) / kRate;
      const double trem = 0.6 + 0.4 * std::sin(2.0 * M_PI * 0.3 * t);
      seed_ = seed_ * 1664525u + 1013904223u;
      const double noise = (static_cast<double>(seed_ >> 8) / 16777216.0 - 0.5) * 0.02;
      const double l = 0.3 * std::sin(2.0 * M_PI * 220.0 * t) + 0.15 * std::sin(2.0 * M_PI * 1375.0 * t);
      const double r = 0.3 * std::sin(2.0 * M_PI * 330.0 * t) + 0.1 * std::sin(2.0 * M_PI * 4100.0 * t);
      block[2 * i] = static_cast<float>(trem * l + noise);
      block[2 * i + 1] = static_cast<float>(trem * r + noise);
    }
  }

 private:
  std::uint64_t n_ = 0;
  std::uint32_t seed_ = 12345;
};

struct Output {
  std::uint16_t kbps;
  bool mono;
};

struct Result {
  double cpu = 0.0;
  std::uint64_t bytes = 0;  // MP3 bytes of all outputs
};

Result run_encoder(const std::vector<Output>& outputs, std::size_t blocks) {
  vade::settings::Settings s;
  s.audio.bitrate = outputs.front().kbps;
  s.audio.mono = outputs.front().mono;
  for (std::size_t i = 1; i < outputs.size(); ++i) {
    vade::settings::ExtraOutput extra;
    extra.server.host = "bench.example";
    extra.bitrate = outputs[i].kbps;
    extra.mono = outputs[i].mono;
    s.extra_outputs.push_back(extra);
  }
  auto opened = open_encoders(s, true, kRate);
  if (!std::holds_alternative<EncoderPlan>(opened)) {
    std::fprintf(stderr, "encoder: %s\n", std::get<std::string>(opened).c_str());
    std::exit(1);
  }
  EncoderPlan plan = std::move(std::get<EncoderPlan>(opened));
  std::vector<OutputReceiver> receivers;
  for (std::size_t i = 0; i < plan.output_slots.size(); ++i) {
    auto [tx, rx] = output_queue();
    plan.slots[plan.output_slots[i]].senders.push_back(std::move(tx));
    receivers.push_back(std::move(rx));
  }

  auto [program_tx, program_rx] = vade::audio::program_feed();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  Result result;
  std::thread encoder([&, rx = std::move(program_rx)]() mutable {
    const double start = thread_cpu_seconds();
    encoder_thread(EncoderThreadParts{std::move(rx), std::move(plan.slots), std::nullopt, stop});
    result.cpu = thread_cpu_seconds() - start;
  });
  std::atomic<bool> done{false};
  std::thread reader([&] {
    bool all_closed = false;
    while (!all_closed) {
      all_closed = done.load();
      for (auto& rx : receivers) {
        while (auto block = rx.receive_for(std::chrono::milliseconds(0))) result.bytes += block->size();
        all_closed = all_closed && rx.closed();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  Program program;
  ProgramBlock block{};
  for (std::size_t i = 0; i < blocks; ++i) {
    program.next(block);
    while (!program_tx.try_send(block)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  { auto closing = std::move(program_tx); }
  encoder.join();
  done.store(true);
  reader.join();
  return result;
}

double run_ffmpeg(std::size_t blocks) {
  const double before = children_cpu_seconds();
  FILE* pipe = ::popen(
      "ffmpeg -hide_banner -loglevel error -threads 1 -f f32le -ar 48000 -ac 2 -i - "
      "-c:a libmp3lame -b:a 128k -compression_level 3 -f mp3 -y /dev/null",
      "w");
  if (pipe == nullptr) {
    std::perror("ffmpeg");
    std::exit(1);
  }
  Program program;
  ProgramBlock block{};
  for (std::size_t i = 0; i < blocks; ++i) {
    program.next(block);
    std::fwrite(block.data(), sizeof(float), block.size(), pipe);
  }
  if (::pclose(pipe) != 0) {
    std::fprintf(stderr, "ffmpeg failed\n");
    std::exit(1);
  }
  return children_cpu_seconds() - before;
}

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
  const auto blocks = static_cast<std::size_t>(minutes * 60.0 * kRate / kBlockFrames);
  std::printf("%.1f minutes of program, %zu blocks of %zu frames at %u Hz\n", minutes, blocks,
              kBlockFrames, kRate);

  const double ffmpeg = run_ffmpeg(blocks);
  std::printf("%-44s %8.2f s CPU\n", "ffmpeg libmp3lame 128k, -threads 1", ffmpeg);

  const struct {
    const char* name;
    std::vector<Output> outputs;
  } cases[] = {
      {"1 output, 128 stereo", {{128, false}}},
      {"3 outputs, 128 stereo, one encoder", {{128, false}, {128, false}, {128, false}}},
      {"5 outputs, 128 stereo, one encoder",
       {{128, false}, {128, false}, {128, false}, {128, false}, {128, false}}},
      {"3 outputs, 128 / 96 / 64 mono (3 encoders)", {{128, false}, {96, false}, {64, true}}},
      {"5 outputs, 5 distinct bitrates",
       {{128, false}, {96, false}, {64, true}, {192, false}, {48, true}}},
  };
  for (const auto& c : cases) {
    const Result r = run_encoder(c.outputs, blocks);
    std::printf("%-44s %8.2f s CPU  ratio to ffmpeg %.2f  (%.1f MB sent)\n", c.name, r.cpu,
                r.cpu / ffmpeg, static_cast<double>(r.bytes) / 1e6);
  }
  return 0;
}

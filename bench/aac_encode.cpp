// The video sound's AAC command fed ten minutes of stereo program at
// 48000 Hz in 40 ms pieces, as the page sends them, at 128 kbit/s; then
// the same samples through `ffmpeg -c:a aac -b:a 128k -f adts` on one
// thread, in the same run. Prints the CPU seconds of each (the command's
// calling thread, ffmpeg's process) and their ratio.
//
//   bench_aac_encode [minutes]
//
// The pieces are made before the clock starts; ffmpeg reads the same
// samples from a pipe and writes its ADTS to /dev/null.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cpu_time.h"
#include "video/aac_command.h"

namespace {

using vade::bench::children_cpu_seconds;
using vade::bench::thread_cpu_seconds;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kBitRate = 128000;
constexpr std::size_t kPieceFrames = kRate / 25;

// Two tones a side with a slow tremolo and a little noise, the same every
// run.
std::vector<float> program(std::size_t frames) {
  std::vector<float> out(2 * frames);
  std::uint32_t seed = 12345;
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double trem = 0.6 + 0.4 * std::sin(2.0 * M_PI * 0.3 * t);
    seed = seed * 1664525u + 1013904223u;
    const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.02;
    const double l = 0.3 * std::sin(2.0 * M_PI * 220.0 * t) + 0.15 * std::sin(2.0 * M_PI * 1375.0 * t);
    const double r = 0.3 * std::sin(2.0 * M_PI * 330.0 * t) + 0.1 * std::sin(2.0 * M_PI * 4100.0 * t);
    out[2 * i] = static_cast<float>(trem * l + noise);
    out[2 * i + 1] = static_cast<float>(trem * r + noise);
  }
  return out;
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
}

double run_ffmpeg(const std::vector<float>& samples) {
  const std::string cmd = "ffmpeg -hide_banner -loglevel error -threads 1 -f f32le -ar 48000 -ac 2 -i - -c:a aac -b:a " +
                          std::to_string(kBitRate / 1000) + "k -f adts -y /dev/null";
  const double before = children_cpu_seconds();
  FILE* pipe = popen(cmd.c_str(), "w");
  if (pipe == nullptr) {
    std::perror("ffmpeg");
    std::exit(1);
  }
  std::fwrite(samples.data(), sizeof(float), samples.size(), pipe);
  if (pclose(pipe) != 0) {
    std::fprintf(stderr, "ffmpeg failed\n");
    std::exit(1);
  }
  return children_cpu_seconds() - before;
}

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
  const auto pieces = static_cast<std::size_t>(minutes * 60 * 25);
  const std::vector<float> samples = program(pieces * kPieceFrames);

  std::vector<std::string> bodies(pieces);
  for (std::size_t p = 0; p < pieces; ++p) {
    std::string& b = bodies[p];
    put_u32(b, kRate);
    put_u32(b, kBitRate);
    put_u32(b, p + 1 == pieces ? vade::video::kAacFlush : 0);
    const std::size_t at = b.size();
    b.resize(at + kPieceFrames * 8);
    std::memcpy(b.data() + at, samples.data() + 2 * p * kPieceFrames, kPieceFrames * 8);
  }

  vade::video::AacSlot slot;
  std::uint64_t bytes = 0;
  const double before = thread_cpu_seconds();
  for (const std::string& b : bodies) {
    const vade::json::Answer a = vade::video::video_aac_encode(slot, b);
    if (a.kind != vade::json::Answer::Kind::raw) {
      std::fprintf(stderr, "refused: %s\n", a.body.c_str());
      return 1;
    }
    bytes += a.body.size();
  }
  const double ours = thread_cpu_seconds() - before;
  const double ffmpeg = run_ffmpeg(samples);

  std::printf("%.1f min of stereo at %u Hz, %u kbit/s\n", minutes, kRate, kBitRate / 1000);
  std::printf("%-40s %7.2f s CPU  (%.2f MB of ADTS)\n", "video_aac_encode, 40 ms pieces", ours,
              static_cast<double>(bytes) / 1e6);
  std::printf("%-40s %7.2f s CPU\n", "ffmpeg -c:a aac -f adts, -threads 1", ffmpeg);
  std::printf("ratio to ffmpeg %.2f\n", ours / ffmpeg);
  return 0;
}

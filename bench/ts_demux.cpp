// The transport stream demuxer over one 30 MB piece (one minute of small
// video at about 4 Mbit/s with AAC audio, as the largest HLS piece a relay
// takes), against `ffmpeg -i piece.ts -map 0:a -c copy -f adts -` over the
// same file in the same run. Prints the CPU seconds of each per pass, the
// rate in MB/s and their ratio, and checks both took out the same audio.
//
//   bench_ts_demux [passes]
//
// The piece is made by ffmpeg in a temporary folder first; its making is
// not counted. The demuxer reads the piece from memory, as the relay does
// after its fetch; ffmpeg reads it from the file (in the page cache).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "broadcast/relay/ts_demux.h"
#include "cpu_time.h"

namespace {

using vade::bench::children_cpu_seconds;
using vade::bench::thread_cpu_seconds;

std::string run_reading(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    std::perror("popen");
    std::exit(1);
  }
  std::string out;
  char buf[65536];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, got);
  if (::pclose(pipe) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("vade-ts-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string file = (dir / "piece.ts").string();
  run_reading(
      "ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc=size=320x240:rate=25:duration=60 "
      "-f lavfi -i sine=frequency=440:duration=60 -map 0:v -map 1:a -c:v mpeg2video -b:v 4M -minrate 4M "
      "-maxrate 4M -bufsize 2M -c:a aac -b:a 128k -f mpegts -y '" + file + "'");
  std::ifstream in(file, std::ios::binary);
  const std::string piece((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const double mb = static_cast<double>(piece.size()) / 1e6;
  std::printf("piece: %.1f MB, %d passes each\n", mb, passes);

  std::string ours;
  const double start = thread_cpu_seconds();
  for (int i = 0; i < passes; ++i) {
    vade::broadcast::TsState state;
    ours.clear();
    vade::broadcast::demux_ts(piece, state, ours);
  }
  const double our_cpu = (thread_cpu_seconds() - start) / passes;

  std::string theirs;
  const double before = children_cpu_seconds();
  for (int i = 0; i < passes; ++i) {
    theirs = run_reading("ffmpeg -nostdin -hide_banner -loglevel error -threads 1 -i '" + file +
                         "' -map 0:a -c copy -f adts -");
  }
  const double their_cpu = (children_cpu_seconds() - before) / passes;
  fs::remove_all(dir);

  std::printf("%-34s %8.4f s CPU  %8.0f MB/s  (%zu audio bytes)\n", "demux_ts", our_cpu, mb / our_cpu,
              ours.size());
  std::printf("%-34s %8.4f s CPU  %8.0f MB/s  (%zu audio bytes)\n", "ffmpeg -c copy -f adts, 1 thread",
              their_cpu, mb / their_cpu, theirs.size());
  std::printf("ratio ffmpeg / demux_ts: %.1f\n", their_cpu / our_cpu);
  if (ours != theirs) {
    std::fprintf(stderr, "the audio differs from ffmpeg's\n");
    return 1;
  }
  return 0;
}

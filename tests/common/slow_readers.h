// Readers that take long answers slowly, beside the page's steady beat of
// keyed get_status calls to a running program, for the test and the bench
// that check that large answers never hold up the page's calls.
//
// Each reader opens its own connection with a small receive buffer, sends
// one GET and then takes at most `piece` bytes every `pause`, until the
// run ends (it need not read the whole answer). Meanwhile one kept
// connection posts get_status `calls_per_second` times a second and times
// each call, and the program's resident size is sampled from /proc.
//
// Thread rules: run_slow_readers() blocks its caller for `run` (plus the
// last call); it starts and ends its own threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vade::testing {

class Program;

struct SlowReaders {
  std::uint16_t port = 0;  // where the readers connect (the program's or another server's)
  std::string target;      // what they GET, e.g. "/m/<token>/vrelay/http/127.0.0.1:80/big.bin"
  int readers = 16;
  std::size_t piece = 64u << 10;
  std::chrono::milliseconds pause{20};
  std::chrono::milliseconds run{10000};
  int calls_per_second = 50;
};

struct SlowReadFigures {
  std::vector<double> call_ms;  // each get_status's round trip, in order
  int failed_calls = 0;         // not answered 200
  std::uint64_t bytes_read = 0;  // by all readers, heads included
  int readers_with_bytes = 0;    // readers that received at least one byte
  double seconds = 0;
  long peak_rss_kib = 0;  // of the program, sampled every 50 ms

  double slowest_ms() const;
  // The p-th percentile (0..100) of call_ms.
  double percentile_ms(double p) const;
};

SlowReadFigures run_slow_readers(const SlowReaders& load, Program& program);

// A process's resident size in KiB (VmRSS), -1 when it cannot be read.
long resident_kib(pid_t pid);

}  // namespace vade::testing

// What the machine did while a test recorded a real sound server, and
// whether that recording may be judged.
//
// On a virtual machine the host can take processor time from the guest or
// stop it outright, whatever runs inside at whatever priority; once that
// outlasts what the sound server keeps queued, the recording has a gap the
// program did not make. A HostWatch measures two things over a recording:
// - the share of this process's processors (its affinity mask) the host
//   took: the steal column of /proc/stat over their total time;
// - how late a watchdog woke: one thread per such processor at the top
//   SCHED_FIFO priority, sleeping about 1 ms at a time. Where real time is
//   refused the watchdogs run at normal priority, the figures say so, and
//   their lateness (then the machine's load, not its host) is not held
//   against a recording.
// A recording is not judged when the host took more than a quarter of the
// processors, or held a watchdog longer than the program's sound device
// keeps queued. CalmRecordings makes up to three recordings and judges the
// first one the host left alone:
//
//   CalmRecordings calm;
//   while (calm.another()) {
//     ...set up...
//     calm.begin();
//     ...record...
//     if (!calm.finish()) continue;
//     ...judge, with calm.host() in every failure message...
//   }
//   ASSERT_TRUE(calm.judged()) << calm.refusals();
//
// Thread rules: each object belongs to the thread that made it; a
// HostWatch's watchdogs are its own threads and end in take() or the
// destructor.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vade::test {

// What the host did over one stretch of time.
struct HostTake {
  std::string cpus;            // the processors watched, e.g. "0-1"
  double stolen = 0.0;         // share of their time the host took, 0 to 1
  std::chrono::microseconds late{0};  // the watchdogs' largest lateness
  bool realtime = true;        // the watchdogs ran at top real-time priority
  std::string refused;         // why real time was refused, when it was

  // Over either limit: a recording made meanwhile is not judged.
  bool spoiled() const;
  // Both figures in words, for failure messages.
  std::string text() const;
};

// The largest share of the processors the host may take, and the longest a
// watchdog may be held (what the program's sound device keeps queued),
// during a recording that is judged.
inline constexpr double kMostStolen = 0.25;
std::chrono::milliseconds device_queue();

// Watches from construction to take().
class HostWatch {
 public:
  HostWatch();
  ~HostWatch();
  HostWatch(const HostWatch&) = delete;
  HostWatch& operator=(const HostWatch&) = delete;

  // Stops the watchdogs and answers what the host did since construction.
  HostTake take();

 private:
  struct Ticks {
    unsigned long long steal = 0;
    unsigned long long total = 0;
  };
  Ticks read_ticks() const;
  void watch(int cpu);

  std::vector<int> cpus_;
  Ticks start_;
  std::atomic<bool> stop_{false};
  std::atomic<long long> late_us_{0};
  std::atomic<bool> refused_{false};
  std::string refused_text_;  // by the first watchdog refused; read once they end
  std::vector<std::thread> threads_;
};

class CalmRecordings {
 public:
  static constexpr int kMostRecordings = 3;

  // True while another recording is due: none was judged yet and fewer
  // than kMostRecordings were made.
  bool another() const;
  // Starts watching the host for the next recording.
  void begin();
  // Stops watching. True when the recording may be judged; otherwise it is
  // set aside and a line says why.
  bool finish();
  // What the host did during the recording being judged.
  std::string host() const;
  // Whether a recording was judged; when none was, what the host took
  // during each.
  bool judged() const { return judged_; }
  std::string refusals() const;

 private:
  std::unique_ptr<HostWatch> watch_;
  std::vector<HostTake> takes_;
  bool judged_ = false;
};

}  // namespace vade::test

/*
 * Measures how much the host disturbed a recording. A HostWatch records the processors the process
 * may use and reads their /proc/stat ticks. It then runs one pinned, top-priority thread per
 * processor that wakes every millisecond and keeps the worst lateness. take() stops those threads,
 * rereads the ticks and reports the share stolen. CalmRecordings repeats begin() then finish()
 * while another() allows, until one take is not spoiled or kMostRecordings takes are used.
 */
#include "audio/host_watch.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/pulse.h"

namespace vade::test {

using Clock = std::chrono::steady_clock;

namespace {

// "0-1,4" for processors 0, 1 and 4.
std::string cpu_ranges(const std::vector<int>& cpus) {
  std::string out;
  // Runs of consecutive numbers collapse, so {0, 1, 4} gives "0-1,4", and an empty list gives an
  // empty string.
  for (std::size_t i = 0; i < cpus.size();) {
    std::size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    if (!out.empty()) out += ",";
    out += std::to_string(cpus[i]);
    if (j > i) out += "-" + std::to_string(cpus[j]);
    i = j + 1;
  }
  return out;
}

}  // namespace

std::chrono::milliseconds device_queue() {
  // The speakers' stream asks the server for the default latency.
  return std::chrono::milliseconds(platform::PulseLatency{}.target_ms);
}

// Lateness only spoils a take when the watchdog actually ran at real-time priority.
bool HostTake::spoiled() const { return stolen > kMostStolen || (realtime && late > device_queue()); }

std::string HostTake::text() const {
  char figures[160];
  std::snprintf(figures, sizeof figures,
                "the host took %.0f%% of processors %s; a top-priority watchdog woke up to %.1f ms late",
                100.0 * stolen, cpus.c_str(), static_cast<double>(late.count()) / 1000.0);
  std::string out = figures;
  if (!realtime) out += " (at normal priority: real time refused, " + refused + ")";
  return out;
}

HostWatch::HostWatch() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // Processors are added in ascending order, which the binary_search in read_ticks needs. If the
  // affinity query fails, no watchdog starts and the tick totals stay zero.
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) cpus_.push_back(cpu);
    }
  }
  start_ = read_ticks();
  for (int cpu : cpus_) threads_.emplace_back([this, cpu] { watch(cpu); });
}

HostWatch::~HostWatch() {
  stop_ = true;
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

HostWatch::Ticks HostWatch::read_ticks() const {
  // cpuN user nice system idle iowait irq softirq steal guest guest_nice:
  // guest time is already counted in user and nice.
  std::ifstream in("/proc/stat");
  Ticks ticks;
  for (std::string line; std::getline(in, line);) {
    int cpu = -1;
    unsigned long long f[8] = {};
    // Only lines with a processor number and eight counters parse. The eight summed fields run
    // from user to steal, which leaves the guest fields out.
    if (std::sscanf(line.c_str(), "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &f[0], &f[1],
                    &f[2], &f[3], &f[4], &f[5], &f[6], &f[7]) != 9) {
      continue;
    }
    if (!std::binary_search(cpus_.begin(), cpus_.end(), cpu)) continue;
    for (unsigned long long v : f) ticks.total += v;
    ticks.steal += f[7];
  }
  return ticks;
}

void HostWatch::watch(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  pthread_setaffinity_np(pthread_self(), sizeof one, &one);
  sched_param param{};
  param.sched_priority = sched_get_priority_max(SCHED_FIFO);
  if (const int error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param); error != 0) {
    // exchange lets only the first refusing thread store its error text.
    if (!refused_.exchange(true)) refused_text_ = std::strerror(error);
  }
  while (!stop_.load(std::memory_order_relaxed)) {
    const Clock::time_point due = Clock::now() + std::chrono::milliseconds(1);
    std::this_thread::sleep_until(due);
    const long long late =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - due).count();
    long long seen = late_us_.load(std::memory_order_relaxed);
    // The compare-exchange loop keeps the largest lateness seen by any thread. A failed exchange
    // reloads seen, and the loop retries only while this value is still larger.
    while (late > seen && !late_us_.compare_exchange_weak(seen, late)) {
    }
  }
}

HostTake HostWatch::take() {
  // Threads are stopped and joined before the closing read, so the counters cover the whole watch.
  // The destructor then skips threads that are already joined.
  stop_ = true;
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  const Ticks end = read_ticks();
  HostTake take;
  take.cpus = cpu_ranges(cpus_);
  const unsigned long long total = end.total - start_.total;
  // The stolen share is steal ticks over all counted ticks, so 50 of 1000 gives 0.05, and no ticks
  // at all gives 0.
  take.stolen = total == 0 ? 0.0 : static_cast<double>(end.steal - start_.steal) / static_cast<double>(total);
  take.late = std::chrono::microseconds(late_us_.load());
  take.realtime = !refused_.load();
  if (!take.realtime) take.refused = refused_text_;
  return take;
}

bool CalmRecordings::another() const {
  // Stops offering recordings once one is judged or kMostRecordings takes exist.
  return !judged_ && static_cast<int>(takes_.size()) < kMostRecordings;
}

void CalmRecordings::begin() { watch_ = std::make_unique<HostWatch>(); }

bool CalmRecordings::finish() {
  // Every take is kept, spoiled or not, so refusals() can report each one.
  takes_.push_back(watch_->take());
  watch_.reset();
  const HostTake& take = takes_.back();
  if (take.spoiled()) {
    std::printf("Recording %zu of at most %d is not judged: %s.\n", takes_.size(), kMostRecordings,
                take.text().c_str());
    std::fflush(stdout);
    return false;
  }
  judged_ = true;
  return true;
}

std::string CalmRecordings::host() const {
  return takes_.empty() ? std::string("the host was not watched") : takes_.back().text();
}

std::string CalmRecordings::refusals() const {
  std::ostringstream out;
  out << "no recording could be judged: the host took more than " << 100.0 * kMostStolen
      << "% of the processors or held a watchdog longer than the sound device's queue ("
      << device_queue().count() << " ms)";
  for (std::size_t i = 0; i < takes_.size(); ++i) out << "; recording " << i + 1 << ": " << takes_[i].text();
  return out.str();
}

}  // namespace vade::test

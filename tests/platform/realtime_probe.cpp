// Asks for real-time scheduling the way the audio threads do and prints
// what each thread got, one line each:
//   <thread> <grant> <policy> <priority> <policy of a thread it starts>
// (policies as numbers: 0 normal, 1 SCHED_FIFO, 2 SCHED_RR), then
//   rttime <soft> <hard>
// for RLIMIT_RTTIME. The three threads ask at the same moment.
//
// With "long-work rest" or "long-work no-rest": under an RLIMIT_RTTIME of
// 50 ms a reader made real-time works 300 ms without sleeping, resting now
// and then or not; it prints "done" if the kernel let it finish.
#include <sched.h>
#include <sys/resource.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <latch>
#include <string>
#include <thread>

#include "platform/realtime.h"

namespace {

using vade::platform::AudioThread;
using vade::platform::RealtimeGrant;

struct Seen {
  RealtimeGrant grant = RealtimeGrant::none;
  int policy = -1;
  int priority = -1;
  int child_policy = -1;
};

int policy_now() { return sched_getscheduler(0) & ~SCHED_RESET_ON_FORK; }

// The calling thread's scheduling, and that of a thread it starts.
void look(Seen& seen) {
  seen.policy = policy_now();
  sched_param param{};
  if (sched_getparam(0, &param) == 0) seen.priority = param.sched_priority;
  std::thread([&seen] { seen.child_policy = policy_now(); }).join();
}

const char* grant_name(RealtimeGrant grant) {
  switch (grant) {
    case RealtimeGrant::service: return "service";
    case RealtimeGrant::fifo: return "fifo";
    case RealtimeGrant::none: return "none";
  }
  return "?";
}

std::string limit_text(rlim_t value) {
  return value == RLIM_INFINITY ? "unlimited" : std::to_string(value);
}

}  // namespace

// 300 ms of processor time in small pieces, as decoding comes.
void long_work(bool rest) {
  rlimit limit{50000, 50000};
  setrlimit(RLIMIT_RTTIME, &limit);
  if (vade::platform::make_this_thread_realtime(AudioThread::reader) == RealtimeGrant::none) return;
  timespec start{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    if ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 >= 300) break;
    if (rest) vade::platform::rest_if_running_long();
  }
  std::printf("done\n");
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "long-work") {
    // On a thread of its own, as the reader is: the main thread stays at
    // normal priority for the exit, where the leak checker's own threads
    // must run before it.
    std::thread(long_work, std::string(argv[2]) == "rest").join();
    return 0;
  }
  Seen mixer;
  Seen reader;
  Seen device;
  std::latch together(3);
  auto ask = [&together](Seen& seen, AudioThread role) {
    together.arrive_and_wait();
    seen.grant = vade::platform::make_this_thread_realtime(role);
    look(seen);
  };
  std::thread mixer_thread(ask, std::ref(mixer), AudioThread::mixer);
  std::thread reader_thread(ask, std::ref(reader), AudioThread::reader);
  std::thread device_thread(ask, std::ref(device), AudioThread::device);
  mixer_thread.join();
  reader_thread.join();
  device_thread.join();

  for (const auto& [name, seen] : {std::pair{"mixer", &mixer}, std::pair{"reader", &reader},
                                   std::pair{"device", &device}}) {
    std::printf("%s %s %d %d %d\n", name, grant_name(seen->grant), seen->policy, seen->priority,
                seen->child_policy);
  }
  rlimit rttime{};
  getrlimit(RLIMIT_RTTIME, &rttime);
  std::printf("rttime %s %s\n", limit_text(rttime.rlim_cur).c_str(),
              limit_text(rttime.rlim_max).c_str());
  return 0;
}

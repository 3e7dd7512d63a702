// The scheduler thread: a tick a second, each on its own copy of the
// schedule, under the runner lock, then the status published for the page.
#include <chrono>
#include <thread>
#include <utility>

#include "schedule/runner.h"

namespace vade::schedule {

void scheduler_tick(const SchedulerParts& parts, const LocalTime& now, std::uint64_t& generator) {
  Schedule schedule;
  {
    auto held = parts.schedule->lock();
    schedule = *held;
  }
  generator = next_generator(generator);

  RunnerStatus status;
  {
    auto runner = parts.runner->lock();
    if (run_tick(schedule, *runner, now, generator, *parts.actions)) {
      save_runner_state(parts.data_dir, *runner);
    }
    status = status_of(*runner);
  }
  // Taken alone, after the runner lock is let go, so a status read never
  // waits for a tick.
  auto published = parts.status->lock();
  *published = std::move(status);
}

void scheduler_thread(SchedulerParts parts) {
  const auto since_1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  std::uint64_t generator = seed_generator(since_1970.count());
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    scheduler_tick(parts, local_time_now(), generator);
  }
}

}  // namespace vade::schedule

// A small fixed pool of worker threads for asynchronous command tasks and
// the blocking work they wait on (files, dialogs, devices, the network).
#pragma once

#include <cstddef>
#include <functional>

namespace vade::platform {

// Queues `task` on the process-wide pool. Tasks are not tracked: nothing
// waits for them or cancels them.
void spawn_task(std::function<void()> task);

// Number of threads in the pool.
std::size_t worker_count();

}  // namespace vade::platform

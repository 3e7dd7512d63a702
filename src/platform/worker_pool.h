// The worker threads that run asynchronous command tasks and the blocking
// work they wait on, in two sides so a quick task never queues behind one
// that may wait for minutes.
//
// - The short side: a fixed pool of 16 workers for tasks that end soon (a
//   deck load, a file read, a small state file).
// - The long side: tasks that may wait for a long time (a dialog, a folder
//   scan, the network, a sound device). It grows by one thread for each
//   task that finds no idle thread, up to long_worker_limit() threads at
//   once; beyond that, tasks wait in order for a thread. A thread left idle
//   for half a minute ends.
//
// Work a long-side task hands on stays on the long side: spawn_task called
// on a long-side thread queues there, so it never takes a short worker.
// Tasks are not tracked: nothing waits for them or cancels them. Both
// functions may be called from any thread; the threads live until the
// process ends (or, on the long side, until they have been idle).
#pragma once

#include <cstddef>
#include <functional>

namespace vade::platform {

// Queues `task` on the short side, or on the long side when called from a
// long-side thread.
void spawn_task(std::function<void()> task);

// Queues `task` on the long side.
void spawn_long_task(std::function<void()> task);

// Number of threads on the short side.
std::size_t worker_count();

// The most threads the long side runs at once.
std::size_t long_worker_limit();

}  // namespace vade::platform

// The event-loop thread: the GLib main loop of the main thread, which also
// runs the window and the web view in window mode.
#pragma once

#include <functional>

namespace vade::platform {

// Queues `fn` to run on the event-loop thread, after anything queued
// before it. Safe from any thread.
void post_to_event_loop(std::function<void()> fn);

// True on the thread that runs the event loop.
bool on_event_loop_thread();

// Makes the calling thread the event-loop thread and runs the loop until
// quit_event_loop() (window mode: GTK's loop drives the same context).
void run_event_loop();
void quit_event_loop();

}  // namespace vade::platform

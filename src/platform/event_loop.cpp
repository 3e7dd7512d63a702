#include "platform/event_loop.h"

#include <glib.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/fatal.h"

namespace vade::platform {

namespace {

std::atomic<std::thread::id> loop_thread{};

// Only touched on the loop thread: the loop that quit_event_loop ends.
GMainLoop* current_loop = nullptr;

// One queue drained by one idle source keeps posted work in order whatever
// GLib does with sources of equal priority.
struct PostQueue {
  std::mutex mutex;
  std::deque<std::function<void()>> items;
  bool scheduled = false;
};

PostQueue& post_queue() {
  // Never destroyed: other threads may still post while the process ends.
  static PostQueue* queue = new PostQueue;
  return *queue;
}

gboolean run_one_posted(gpointer) {
  PostQueue& q = post_queue();
  std::function<void()> fn;
  {
    std::lock_guard lock(q.mutex);
    if (q.items.empty()) {
      q.scheduled = false;
      return G_SOURCE_REMOVE;
    }
    fn = std::move(q.items.front());
    q.items.pop_front();
  }
  // One item per dispatch, so the window and the web view get their turn
  // between commands.
  run_or_stop("event loop", fn);
  return G_SOURCE_CONTINUE;
}

gboolean quit_current(gpointer) {
  if (current_loop != nullptr) g_main_loop_quit(current_loop);
  return G_SOURCE_REMOVE;
}

void attach_idle(GSourceFunc fn, int priority) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, priority);
  g_source_set_callback(source, fn, nullptr, nullptr);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace

void post_to_event_loop(std::function<void()> fn) {
  PostQueue& q = post_queue();
  bool attach = false;
  {
    std::lock_guard lock(q.mutex);
    q.items.push_back(std::move(fn));
    if (!q.scheduled) {
      q.scheduled = true;
      attach = true;
    }
  }
  if (attach) attach_idle(run_one_posted, G_PRIORITY_DEFAULT);
}

bool on_event_loop_thread() { return loop_thread.load() == std::this_thread::get_id(); }

void run_event_loop() {
  loop_thread.store(std::this_thread::get_id());
  GMainLoop* loop = g_main_loop_new(g_main_context_default(), FALSE);
  GMainLoop* outer = current_loop;
  current_loop = loop;
  g_main_loop_run(loop);
  current_loop = outer;
  g_main_loop_unref(loop);
}

void quit_event_loop() {
  // Quitting from the loop itself, so a quit asked for before the loop
  // runs still ends it once it does.
  attach_idle(quit_current, G_PRIORITY_HIGH);
}

}  // namespace vade::platform

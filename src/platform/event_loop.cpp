#include "platform/event_loop.h"

#include <glib.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/fatal.h"
#include "platform/mutex.h"

namespace vade::platform {

namespace {

std::atomic<std::thread::id> loop_thread{};

// Only touched on the loop thread: the loop that quit_event_loop ends.
GMainLoop* current_loop = nullptr;

// One queue drained by one source that stays attached: a post costs a
// lock, a push and, only when the queue was empty, one wake-up of the loop.
// No source is made per post, and the loop runs the source only while the
// queue holds something.
struct PostQueue {
  platform::Mutex mutex;
  std::deque<std::function<void()>> items GUARDED_BY(mutex);
  std::atomic<bool> pending{false};  // mirrors !items.empty()
};

PostQueue& post_queue() {
  // Never destroyed: other threads may still post while the process ends.
  static PostQueue* queue = new PostQueue;
  return *queue;
}

gboolean posted_ready(GSource*, gint* timeout) {
  *timeout = -1;
  return post_queue().pending.load(std::memory_order_acquire);
}

gboolean posted_check(GSource*) { return post_queue().pending.load(std::memory_order_acquire); }

// Runs what is queued, for at most kPostedSliceUs per dispatch, so the
// window and the dialogs still get their turn while the page calls a lot;
// under load one loop iteration (and its poll) serves many commands.
constexpr gint64 kPostedSliceUs = 2000;

gboolean run_posted(GSource*, GSourceFunc, gpointer) {
  PostQueue& q = post_queue();
  const gint64 end = g_get_monotonic_time() + kPostedSliceUs;
  do {
    std::function<void()> fn;
    {
      platform::MutexLock lock(q.mutex);
      if (q.items.empty()) {
        q.pending.store(false, std::memory_order_release);
        return G_SOURCE_CONTINUE;
      }
      fn = std::move(q.items.front());
      q.items.pop_front();
      q.pending.store(!q.items.empty(), std::memory_order_release);
    }
    run_or_stop("event loop", fn);
  } while (g_get_monotonic_time() < end);
  return G_SOURCE_CONTINUE;
}

GSourceFuncs posted_funcs = {posted_ready, posted_check, run_posted, nullptr, nullptr, nullptr};

void attach_post_source() {
  static std::once_flag once;
  std::call_once(once, [] {
    GSource* source = g_source_new(&posted_funcs, sizeof(GSource));
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
  });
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
  attach_post_source();
  PostQueue& q = post_queue();
  bool was_empty;
  {
    platform::MutexLock lock(q.mutex);
    was_empty = q.items.empty();
    q.items.push_back(std::move(fn));
    q.pending.store(true, std::memory_order_release);
  }
  if (was_empty) g_main_context_wakeup(g_main_context_default());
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

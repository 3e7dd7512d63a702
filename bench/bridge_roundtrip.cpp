// Round trip of a page command through the bridge: HTTP on loopback, the
// hop to an event loop on another thread (a GLib main loop, as in the
// program), a trivial answer and back, while a second client polls beside
// it as the page does. Also the cost of inflating the page files, which
// the bridge does once per file for a client without brotli.
#include <glib.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "shell/bridge.h"
#include "shell/page_files.h"

using namespace vade::shell;
using Clock = std::chrono::steady_clock;

namespace {

// Owns a GLib context and a loop over it, run on its own thread with that context as the thread
// default. Members start in declaration order, so the context and loop exist before the thread
// runs. The destructor quits, then wakes the context so a loop blocked waiting notices the quit.
// It joins before the unrefs so the thread no longer touches them.
struct Loop {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread{[this] {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  }};
  ~Loop() {
    g_main_loop_quit(loop);
    g_main_context_wakeup(context);
    thread.join();
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
};

// Carries the reply onto the loop thread in a heap object; free_hop deletes it once the invoked
// call is done with it.
struct Hop {
  Reply reply;
};

// Runs on the loop thread and answers with fixed JSON; G_SOURCE_REMOVE makes it run once per hop.
gboolean answer_on_loop(gpointer data) {
  static_cast<Hop*>(data)->reply(Answer::json_text("{\"ok\":true}"));
  return G_SOURCE_REMOVE;
}

void free_hop(gpointer data) { delete static_cast<Hop*>(data); }

struct Stats {
  double p50 = 0, p99 = 0, max = 0;
};

// Sorts its own copy and picks sorted entries by index q*(n-1), truncated. For 20000 samples, p99
// reads index 19799 (0.99*19999 = 19799.01). It needs at least one sample, since it reads back()
// and the indexed entries.
Stats stats(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))]; };
  return {at(0.50), at(0.99), us.back()};
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Reuses one client for every call, so keep_alive true times calls over a kept connection and
// false a new connection each call. Only the Post is timed, with Nagle off so the small body is
// not held back. Any failed or non-200 call ends the process, so the returned times are all of
// successful calls.
std::vector<double> round_trips(std::uint16_t port, const std::string& key, int count, bool keep_alive) {
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(keep_alive);
  client.set_tcp_nodelay(true);
  const httplib::Headers headers = {{"X-Vade-Key", percent_encode(key)}};
  std::vector<double> out;
  out.reserve(count);
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    auto res = client.Post("/ipc/x", headers, "{\"deck\":0}", "application/json");
    auto end = Clock::now();
    if (!res || res->status != 200) {
      std::fprintf(stderr, "round trip %d failed\n", i);
      std::exit(1);
    }
    out.push_back(micros(end - start));
  }
  return out;
}

}  // namespace

int main() {
  Loop loop;
  const std::string key = draw_key();
  // The handler ignores the request, so the timed calls and the poller's calls get the same hop
  // and the same answer.
  Bridge bridge(BridgeSecrets{key, draw_media_token()}, [&loop](Request, Reply reply) {
    g_main_context_invoke_full(loop.context, G_PRIORITY_DEFAULT, answer_on_loop,
                               new Hop{std::move(reply)}, free_hop);
    return true;
  });
  if (auto error = bridge.start(0)) {
    std::fprintf(stderr, "%s\n", error->c_str());
    return 1;
  }

  // The second client polls as fast as it is answered.
  std::atomic<bool> done{false};
  std::atomic<long> polls{0};
  // Posts as fast as answers come until done is set, counting only 200 replies.
  std::thread poller([&] {
    httplib::Client client("127.0.0.1", bridge.port());
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    const httplib::Headers headers = {{"X-Vade-Key", percent_encode(key)}};
    while (!done) {
      auto res = client.Post("/ipc/mixer_status", headers, "", "application/json");
      if (res && res->status == 200) ++polls;
    }
  });

  // Its times are dropped; it only primes connections and the loop before the measured runs.
  round_trips(bridge.port(), key, 500, true);  // warm up
  const int kCount = 20000;
  // Only the kept-connection run is inside t0..seconds, so calls/s is 20000 divided by that run's
  // time.
  auto t0 = Clock::now();
  Stats kept = stats(round_trips(bridge.port(), key, kCount, true));
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  Stats fresh = stats(round_trips(bridge.port(), key, 2000, false));
  // Set after all three runs, so the poll count covers the warm-up and both measured runs.
  done = true;
  poller.join();

  std::printf("POST /ipc/x round trip with a poller beside it (%d calls, %.0f calls/s, %ld polls)\n",
              kCount, kCount / seconds, polls.load());
  std::printf("  kept connection: p50 %.1f us  p99 %.1f us  max %.1f us\n", kept.p50, kept.p99, kept.max);
  std::printf("  new connection:  p50 %.1f us  p99 %.1f us  max %.1f us\n", fresh.p50, fresh.p99, fresh.max);

  std::printf("Inflating page files (per request):\n");
  // Each file is inflated 200 times. per is the mean microseconds, and total/reps the inflated
  // size. The path is printed with a precision because it comes as data and size, not as a
  // terminated string.
  for (const PageFile& f : page_files()) {
    const int reps = 200;
    auto s = Clock::now();
    std::size_t total = 0;
    for (int i = 0; i < reps; ++i) total += inflate_page_file(f).size();
    double per = micros(Clock::now() - s) / reps;
    std::printf("  %-32.*s %8zu -> %8zu bytes  %8.1f us\n", static_cast<int>(f.path.size()), f.path.data(),
                f.size, total / reps, per);
  }
  return 0;
}

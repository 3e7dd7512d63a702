/*
 * Wraps the PulseAudio threaded main loop. PulseCore owns one loop and context, and turns the
 * loop's callbacks into waits bounded by a loop timer. PulseConnection uses a core to list sinks
 * or sources with the server's defaults and to subscribe to changes. PulsePlayback and PulseRecord
 * each own a separate core plus one stream, and move audio in callbacks on the loop thread. Every
 * context or stream call is made with the loop lock held. Each callback signals the loop so that a
 * waiting thread re-checks its condition. Teardown clears callbacks before disconnecting, then
 * frees the loop, which joins its thread.
 */
#include "platform/pulse.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <utility>

#include "platform/thread_name.h"

namespace vade::platform {

// Limits taken from the PulseAudio headers, handed out as plain integers.
std::uint32_t pulse_max_rate() { return PA_RATE_MAX; }
std::uint32_t pulse_max_channels() { return PA_CHANNELS_MAX; }

namespace {

pa_usec_t to_usec(std::chrono::milliseconds ms) {
  // Negative durations clamp to zero; 250 ms becomes 250000 µs.
  return static_cast<pa_usec_t>(std::max<std::int64_t>(ms.count(), 0)) * PA_USEC_PER_MSEC;
}

// Sorts server formats into the three in-memory sample types: 24-bit formats ride in s32, and u8,
// alaw, ulaw, s16 or unknown fall to s16.
PulseSample carrier_format(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
      return PulseSample::f32;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
      return PulseSample::s32;
    default:
      return PulseSample::s16;
  }
}

// Inverse of pa_format_of over the named formats; any other server format becomes invalid.
PulseWire wire_of(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_U8: return PulseWire::u8;
    case PA_SAMPLE_ALAW: return PulseWire::alaw;
    case PA_SAMPLE_ULAW: return PulseWire::ulaw;
    case PA_SAMPLE_S16LE: return PulseWire::s16le;
    case PA_SAMPLE_S16BE: return PulseWire::s16be;
    case PA_SAMPLE_S32LE: return PulseWire::s32le;
    case PA_SAMPLE_S32BE: return PulseWire::s32be;
    case PA_SAMPLE_FLOAT32LE: return PulseWire::f32le;
    case PA_SAMPLE_FLOAT32BE: return PulseWire::f32be;
    case PA_SAMPLE_S24LE: return PulseWire::s24le;
    case PA_SAMPLE_S24BE: return PulseWire::s24be;
    case PA_SAMPLE_S24_32LE: return PulseWire::s24_32le;
    case PA_SAMPLE_S24_32BE: return PulseWire::s24_32be;
    default: return PulseWire::invalid;
  }
}

// invalid maps to PA_SAMPLE_INVALID, which pa_sample_spec_valid rejects in PulseRecord::open.
pa_sample_format_t pa_format_of(PulseWire wire) {
  switch (wire) {
    case PulseWire::u8: return PA_SAMPLE_U8;
    case PulseWire::alaw: return PA_SAMPLE_ALAW;
    case PulseWire::ulaw: return PA_SAMPLE_ULAW;
    case PulseWire::s16le: return PA_SAMPLE_S16LE;
    case PulseWire::s16be: return PA_SAMPLE_S16BE;
    case PulseWire::s32le: return PA_SAMPLE_S32LE;
    case PulseWire::s32be: return PA_SAMPLE_S32BE;
    case PulseWire::f32le: return PA_SAMPLE_FLOAT32LE;
    case PulseWire::f32be: return PA_SAMPLE_FLOAT32BE;
    case PulseWire::s24le: return PA_SAMPLE_S24LE;
    case PulseWire::s24be: return PA_SAMPLE_S24BE;
    case PulseWire::s24_32le: return PA_SAMPLE_S24_32LE;
    case PulseWire::s24_32be: return PA_SAMPLE_S24_32BE;
    case PulseWire::invalid: break;
  }
  return PA_SAMPLE_INVALID;
}

// Native byte order, so samples go to the stream as they sit in memory.
pa_sample_format_t native_format(PulseSample format) {
  switch (format) {
    case PulseSample::s16: return PA_SAMPLE_S16NE;
    case PulseSample::s32: return PA_SAMPLE_S32NE;
    case PulseSample::f32: return PA_SAMPLE_FLOAT32NE;
  }
  return PA_SAMPLE_INVALID;
}

}  // namespace

// ---------------------------------------------------------------------------
// One connection: a threaded main loop and a context. Everything that
// touches the context runs with the main-loop lock held; waits are bounded by
// a timer on the same loop.
class PulseCore {
 public:
  PulseCore() = default;
  PulseCore(const PulseCore&) = delete;
  PulseCore& operator=(const PulseCore&) = delete;
  ~PulseCore() { shutdown(); }

  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  // Called on the loop thread when the context fails or ends.
  std::function<void()> on_lost;
  bool lost = false;  // guarded by the loop lock
  bool timed_out = false;  // a wait gave up; guarded by the loop lock

  // on_state is registered before the thread starts, so no state change is missed. On any early
  // false the members stay set and shutdown, run by the destructor, frees them.
  bool start(const std::string& client_name, const std::string& thread_name,
             std::chrono::milliseconds timeout) {
    loop = pa_threaded_mainloop_new();
    if (loop == nullptr) return false;
    pa_threaded_mainloop_set_name(loop, cut_thread_name(thread_name).c_str());
    context = pa_context_new(pa_threaded_mainloop_get_api(loop), client_name.c_str());
    if (context == nullptr) return false;
    pa_context_set_state_callback(context, &PulseCore::on_state, this);
    if (pa_threaded_mainloop_start(loop) < 0) return false;

    pa_threaded_mainloop_lock(loop);
    // A null server means the default one; NOAUTOSPAWN keeps the library from starting a server
    // when none is running.
    bool ok = pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    if (ok) {
      ok = wait_locked(
          [this] {
            pa_context_state_t s = pa_context_get_state(context);
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
          },
          timeout);
      if (!ok) timed_out = true;
      // The wait also ends on a failed or terminated state, so READY is checked on its own.
      ok = ok && pa_context_get_state(context) == PA_CONTEXT_READY;
    }
    pa_threaded_mainloop_unlock(loop);
    return ok;
  }

  // Returns at once once loop is null, so the destructor may follow an earlier call.
  void shutdown() {
    if (loop == nullptr) return;
    if (context != nullptr) {
      pa_threaded_mainloop_lock(loop);
      // Cleared before disconnecting so the TERMINATED state this causes does not reach on_lost.
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_set_subscribe_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
      context = nullptr;
      pa_threaded_mainloop_unlock(loop);
    }
    // Stops and joins the loop thread.
    pa_threaded_mainloop_free(loop);
    loop = nullptr;
  }

  // With the loop lock held (or the loop not running): why the last step
  // failed. A wait that gave up leaves the context's own error unset.
  std::string error_text_locked() const {
    int error = context != nullptr ? pa_context_errno(context) : PA_ERR_INTERNAL;
    // A wait that ran out leaves the context errno at PA_OK, which becomes the time-out text; with
    // no context the text is the internal error.
    if (timed_out || error == PA_OK) error = PA_ERR_TIMEOUT;
    return pa_strerror(error);
  }

  bool usable_locked() const {
    // lost is never reset, so a core that lost its context or timed out an operation stays
    // unusable.
    return !lost && context != nullptr && pa_context_get_state(context) == PA_CONTEXT_READY;
  }

  // With the loop lock held: waits until `done` holds, the context is lost or
  // `timeout` passes. Answers whether `done` holds.
  template <typename Done>
  bool wait_locked(Done done, std::chrono::milliseconds timeout) {
    // Lives on this stack frame; time_free below runs before the frame ends, so the callback never
    // outlives it.
    struct Timer {
      pa_threaded_mainloop* loop;
      bool fired;
    } timer{loop, false};
    pa_time_event* event = pa_context_rttime_new(
        context, pa_rtclock_now() + to_usec(timeout),
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
          auto* t = static_cast<Timer*>(userdata);
          t->fired = true;
          pa_threaded_mainloop_signal(t->loop, 0);
        },
        &timer);
    // Without a timer there is no wait: the answer is whatever done says now.
    if (event == nullptr) return done();
    while (!done() && !timer.fired && !lost) pa_threaded_mainloop_wait(loop);
    pa_threaded_mainloop_get_api(loop)->time_free(event);
    return done();
  }

  // With the loop lock held: waits for an operation; cancels it on time-out
  // (its callback then never runs) and marks the connection lost.
  bool wait_operation_locked(pa_operation* op, std::chrono::milliseconds timeout) {
    if (op == nullptr) return false;
    bool finished = wait_locked(
        [op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, timeout);
    if (!finished) {
      // Cancelling keeps the callback from later touching the caller's stack data; lost then makes
      // usable_locked false for good.
      pa_operation_cancel(op);
      lost = true;
      timed_out = true;
    }
    // An operation can finish as cancelled, for instance when the context dies, which counts as
    // failure.
    bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return finished && done;
  }

 private:
  // Only the first failed or terminated state sets lost and calls on_lost; every state change
  // signals the waiters.
  static void on_state(pa_context* c, void* userdata) {
    auto* self = static_cast<PulseCore*>(userdata);
    pa_context_state_t s = pa_context_get_state(c);
    if (s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED) {
      if (!self->lost) {
        self->lost = true;
        if (self->on_lost) self->on_lost();
      }
    }
    pa_threaded_mainloop_signal(self->loop, 0);
  }
};

// ---------------------------------------------------------------------------
// PulseConnection

struct PulseConnection::Impl {
  PulseCore core;
  // Set by watch; called on the loop thread both by subscription events and, through on_lost, when
  // the context is lost.
  std::function<void()> on_change;

  // The loop thread may still call on_change until the loop is gone.
  ~Impl() { core.shutdown(); }
};

PulseConnection::PulseConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PulseConnection::~PulseConnection() = default;

std::unique_ptr<PulseConnection> PulseConnection::connect(const std::string& client_name,
                                                          const std::string& thread_name,
                                                          std::chrono::milliseconds timeout) {
  auto impl = std::make_unique<Impl>();
  Impl* raw = impl.get();
  // raw stays valid because the core whose callback holds it is a member of the same Impl.
  impl->core.on_lost = [raw] {
    if (raw->on_change) raw->on_change();
  };
  // On failure impl is destroyed here, and its destructor shuts the core down.
  if (!impl->core.start(client_name, thread_name, timeout)) return nullptr;
  return std::unique_ptr<PulseConnection>(new PulseConnection(std::move(impl)));
}

// loop is never null here, since connect only builds a connection after start succeeded.
bool PulseConnection::alive() const {
  pa_threaded_mainloop_lock(impl_->core.loop);
  bool ok = impl_->core.usable_locked();
  pa_threaded_mainloop_unlock(impl_->core.loop);
  return ok;
}

namespace {

struct ServerDefaults {
  std::string sink;
  std::string source;
};

// With the loop lock held: the server's default sink and source names.
std::optional<ServerDefaults> server_defaults_locked(PulseCore& core,
                                                     std::chrono::milliseconds timeout) {
  struct Collect {
    PulseCore* core;
    ServerDefaults defaults;
    bool failed = false;
  } collect{&core, {}, false};
  // collect lives on this frame; the wait either sees the operation finish or cancels it, so the
  // callback never runs after return.
  pa_operation* op = pa_context_get_server_info(
      core.context,
      [](pa_context*, const pa_server_info* info, void* userdata) {
        auto* c = static_cast<Collect*>(userdata);
        // A null info means the request failed.
        if (info == nullptr) {
          c->failed = true;
        } else {
          if (info->default_sink_name != nullptr) c->defaults.sink = info->default_sink_name;
          if (info->default_source_name != nullptr) c->defaults.source = info->default_source_name;
        }
        pa_threaded_mainloop_signal(c->core->loop, 0);
      },
      &collect);
  if (!core.wait_operation_locked(op, timeout) || collect.failed) return std::nullopt;
  return std::move(collect.defaults);
}

}  // namespace

namespace {

// Null strings from the server become empty text.
std::string text_of(const char* s) { return s != nullptr ? s : ""; }

PulseFormat format_of(const pa_sample_spec& spec) {
  return PulseFormat{carrier_format(spec.format), spec.rate, spec.channels};
}

template <class Info>
struct ListCollect {
  PulseCore* core;
  std::function<void(const Info&)> add;
  bool failed = false;
};

template <class Info>
void on_list_entry(pa_context*, const Info* info, int eol, void* userdata) {
  auto* c = static_cast<ListCollect<Info>*>(userdata);
  // Negative eol marks an error and positive eol the end of the list with no entry; only zero
  // carries an entry.
  if (eol < 0) {
    c->failed = true;
  } else if (eol == 0 && info != nullptr) {
    c->add(*info);
  }
  pa_threaded_mainloop_signal(c->core->loop, 0);
}

// One info-list request (sinks or sources), each entry handed to `add`, then
// the server's defaults. Called with the loop locked; none when anything
// fails or times out.
template <class Info, class Start>
std::optional<ServerDefaults> list_with_defaults_locked(PulseCore& core, Start start,
                                                        std::function<void(const Info&)> add,
                                                        std::chrono::milliseconds timeout) {
  // Two requests in turn, each with its own time-out, so the whole call can take up to twice
  // `timeout`.
  if (!core.usable_locked()) return std::nullopt;
  ListCollect<Info> collect{&core, std::move(add), false};
  pa_operation* op = start(core.context, &on_list_entry<Info>, &collect);
  if (!core.wait_operation_locked(op, timeout) || collect.failed) return std::nullopt;
  return server_defaults_locked(core, timeout);
}

// With the loop lock held: the channel map of the sink or source `name`
// (`start` is pa_context_get_sink_info_by_name or its source twin); none
// when it is missing or the server does not answer in time.
template <class Info, class Start>
std::optional<pa_channel_map> channel_map_locked(PulseCore& core, Start start,
                                                 const std::string& name,
                                                 std::chrono::milliseconds timeout) {
  std::optional<pa_channel_map> map;
  // A by-name request answers with one entry; an unknown name comes back as an error and so as
  // none.
  ListCollect<Info> collect{&core, [&map](const Info& info) { map = info.channel_map; }, false};
  pa_operation* op = start(core.context, name.c_str(), &on_list_entry<Info>, &collect);
  if (!core.wait_operation_locked(op, timeout) || collect.failed) return std::nullopt;
  return map;
}

}  // namespace

std::optional<PulseSinkList> PulseConnection::list_sinks(std::chrono::milliseconds timeout) {
  PulseSinkList list;
  PulseCore& core = impl_->core;
  // The whole exchange runs under one lock hold; the loop thread fills `list` through `add` while
  // this thread sleeps in the wait.
  pa_threaded_mainloop_lock(core.loop);
  auto defaults = list_with_defaults_locked<pa_sink_info>(
      core, pa_context_get_sink_info_list,
      [&list](const pa_sink_info& info) {
        list.sinks.push_back(PulseSink{text_of(info.name), text_of(info.description),
                                       format_of(info.sample_spec),
                                       wire_of(info.sample_spec.format),
                                       text_of(info.monitor_source_name)});
      },
      timeout);
  pa_threaded_mainloop_unlock(core.loop);
  // Any failure discards entries already collected.
  if (!defaults) return std::nullopt;
  list.default_sink = std::move(defaults->sink);
  return list;
}

std::optional<PulseSourceList> PulseConnection::list_sources(std::chrono::milliseconds timeout) {
  PulseSourceList list;
  PulseCore& core = impl_->core;
  pa_threaded_mainloop_lock(core.loop);
  auto defaults = list_with_defaults_locked<pa_source_info>(
      core, pa_context_get_source_info_list,
      [&list](const pa_source_info& info) {
        PulseSource source;
        source.name = text_of(info.name);
        source.description = text_of(info.description);
        source.format = format_of(info.sample_spec);
        source.wire = wire_of(info.sample_spec.format);
        // PA_INVALID_INDEX marks a source that monitors no sink.
        source.is_monitor = info.monitor_of_sink != PA_INVALID_INDEX;
        if (source.is_monitor) source.monitor_of = text_of(info.monitor_of_sink_name);
        list.sources.push_back(std::move(source));
      },
      timeout);
  pa_threaded_mainloop_unlock(core.loop);
  if (!defaults) return std::nullopt;
  list.default_source = std::move(defaults->source);
  return list;
}

std::string PulseConnection::error_text() const {
  pa_threaded_mainloop_lock(impl_->core.loop);
  std::string text = impl_->core.error_text_locked();
  pa_threaded_mainloop_unlock(impl_->core.loop);
  return text;
}

bool PulseConnection::watch(PulseWatch what, std::function<void()> on_change,
                            std::chrono::milliseconds timeout) {
  PulseCore& core = impl_->core;
  pa_threaded_mainloop_lock(core.loop);
  // Stored even when the context is unusable, so loss can still reach the caller through on_lost.
  impl_->on_change = std::move(on_change);
  bool ok = core.usable_locked();
  if (ok) {
    pa_context_set_subscribe_callback(
        core.context,
        [](pa_context*, pa_subscription_event_type_t, std::uint32_t, void* userdata) {
          auto* impl = static_cast<Impl*>(userdata);
          if (impl->on_change) impl->on_change();
        },
        impl_.get());
    // Server events are added to sinks or sources, so a change of default is heard too.
    pa_operation* op = pa_context_subscribe(
        core.context,
        static_cast<pa_subscription_mask_t>(
            (what == PulseWatch::sinks ? PA_SUBSCRIPTION_MASK_SINK : PA_SUBSCRIPTION_MASK_SOURCE) |
            PA_SUBSCRIPTION_MASK_SERVER),
        [](pa_context*, int, void* userdata) {
          // The subscribe reply only wakes the waiter; wait_operation_locked judges the outcome
          // from the operation state.
          pa_threaded_mainloop_signal(static_cast<PulseCore*>(userdata)->loop, 0);
        },
        &core);
    ok = core.wait_operation_locked(op, timeout);
  }
  pa_threaded_mainloop_unlock(core.loop);
  return ok;
}

// ---------------------------------------------------------------------------
// PulsePlayback

struct PulsePlayback::Impl {
  PulseCore core;
  pa_stream* stream = nullptr;
  DataFn on_data;
  EventFn on_event;
  std::function<void()> on_thread;
  // Starts at one so the modulo in on_write never divides by zero.
  std::size_t frame_bytes = 1;
  bool ready = false;
  bool failure_reported = false;

  void report_failure() {
    // Both the stream state and the context loss lead here; only the first reports.
    if (failure_reported) return;
    failure_reported = true;
    if (on_event) on_event(PulseStreamEvent::failed);
  }

  // Fills the server's request in pieces: takes a buffer, trims it to whole frames, lets on_data
  // fill it and writes it. With 8-byte frames, a 1003-byte buffer is cut to 1000; under one frame
  // the write is cancelled.
  static void on_write(pa_stream* s, std::size_t nbytes, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    while (nbytes > 0) {
      void* data = nullptr;
      std::size_t n = nbytes;
      // Any failure stops this round; the server asks again on its next request.
      if (pa_stream_begin_write(s, &data, &n) < 0 || data == nullptr || n == 0) return;
      n -= n % self->frame_bytes;
      if (n == 0) {
        pa_stream_cancel_write(s);
        return;
      }
      self->on_data(data, n);
      if (pa_stream_write(s, data, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      // min keeps nbytes from wrapping when the server handed back more than was asked.
      nbytes -= std::min(n, nbytes);
    }
  }

  static void on_state(pa_stream* s, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    pa_stream_state_t state = pa_stream_get_state(s);
    if (state == PA_STREAM_READY) self->ready = true;
    // A stream terminated before READY is not reported here; the wait in open sees that state
    // instead.
    if (state == PA_STREAM_FAILED || (state == PA_STREAM_TERMINATED && self->ready)) {
      self->report_failure();
    }
    pa_threaded_mainloop_signal(self->core.loop, 0);
  }

  // Puts front-left and front-right first and the sink's other positions
  // after them, so the server maps our first two channels to the sink's
  // front pair and our silent channels to the rest, without remixing.
  static pa_channel_map stream_map(const pa_channel_map* sink_map, std::uint8_t channels) {
    pa_channel_map map;
    if (sink_map != nullptr && sink_map->channels == channels && channels > 2 &&
        pa_channel_map_has_position(sink_map, PA_CHANNEL_POSITION_FRONT_LEFT) &&
        pa_channel_map_has_position(sink_map, PA_CHANNEL_POSITION_FRONT_RIGHT)) {
      pa_channel_map_init(&map);
      map.channels = channels;
      map.map[0] = PA_CHANNEL_POSITION_FRONT_LEFT;
      map.map[1] = PA_CHANNEL_POSITION_FRONT_RIGHT;
      std::uint8_t k = 2;
      for (std::uint8_t i = 0; i < channels; ++i) {
        pa_channel_position_t p = sink_map->map[i];
        if (p != PA_CHANNEL_POSITION_FRONT_LEFT && p != PA_CHANNEL_POSITION_FRONT_RIGHT) {
          map.map[k++] = p;
        }
      }
      if (pa_channel_map_valid(&map)) return map;
    }
    if (sink_map != nullptr && sink_map->channels == channels && pa_channel_map_valid(sink_map)) {
      return *sink_map;
    }
    if (pa_channel_map_init_extend(&map, channels, PA_CHANNEL_MAP_DEFAULT) == nullptr) {
      pa_channel_map_init(&map);
    }
    return map;
  }
};

PulsePlayback::PulsePlayback(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Callbacks are cleared under the lock before disconnecting, so the loop thread cannot call into
// Impl during teardown; shutdown then joins the thread before impl_ is freed.
PulsePlayback::~PulsePlayback() {
  PulseCore& core = impl_->core;
  if (core.loop != nullptr && impl_->stream != nullptr) {
    pa_threaded_mainloop_lock(core.loop);
    pa_stream_set_write_callback(impl_->stream, nullptr, nullptr);
    pa_stream_set_state_callback(impl_->stream, nullptr, nullptr);
    pa_stream_set_underflow_callback(impl_->stream, nullptr, nullptr);
    pa_stream_set_overflow_callback(impl_->stream, nullptr, nullptr);
    pa_stream_disconnect(impl_->stream);
    pa_stream_unref(impl_->stream);
    impl_->stream = nullptr;
    core.on_lost = nullptr;
    pa_threaded_mainloop_unlock(core.loop);
  }
  core.shutdown();
}

// fn runs on the loop thread without the loop lock held. Only the latest fn is kept, so two calls
// before the first runs both run the second.
void PulsePlayback::run_on_thread(std::function<void()> fn) {
  PulseCore& core = impl_->core;
  pa_threaded_mainloop_lock(core.loop);
  impl_->on_thread = std::move(fn);
  // Set under the lock the loop holds when it takes the call, so the loop
  // thread sees it.
  pa_threaded_mainloop_once_unlocked(
      core.loop,
      [](pa_threaded_mainloop*, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        if (self->on_thread) self->on_thread();
      },
      impl_.get());
  pa_threaded_mainloop_unlock(core.loop);
}

std::unique_ptr<PulsePlayback> PulsePlayback::open(const std::string& sink,
                                                   const PulseFormat& format,
                                                   const PulseLatency& latency, DataFn on_data,
                                                   EventFn on_event,
                                                   const std::string& thread_name,
                                                   std::chrono::milliseconds timeout) {
  pa_sample_spec ss;
  ss.format = native_format(format.sample);
  ss.rate = format.rate;
  ss.channels = format.channels;
  // on_data is required because on_write calls it without checking.
  if (!pa_sample_spec_valid(&ss) || !on_data) return nullptr;

  auto impl = std::make_unique<Impl>();
  Impl* raw = impl.get();
  impl->on_data = std::move(on_data);
  impl->on_event = std::move(on_event);
  // Example: s16 stereo gives 4 bytes per frame.
  impl->frame_bytes = pa_frame_size(&ss);
  impl->core.on_lost = [raw] { raw->report_failure(); };
  // Builds the object first so every early return below tears down what was
  // made so far.
  std::unique_ptr<PulsePlayback> playback(new PulsePlayback(std::move(impl)));
  PulseCore& core = raw->core;
  // A failed start returns null; no error text reaches the caller.
  if (!core.start("VORELL Vade", thread_name, timeout)) return nullptr;

  pa_threaded_mainloop_lock(core.loop);
  // A sink name the server does not know ends the open here.
  const std::optional<pa_channel_map> sink_map =
      channel_map_locked<pa_sink_info>(core, &pa_context_get_sink_info_by_name, sink, timeout);
  bool ok = sink_map.has_value();

  if (ok) {
    pa_channel_map map = Impl::stream_map(&*sink_map, format.channels);
    raw->stream = pa_stream_new(core.context, "Speakers", &ss, &map);
    ok = raw->stream != nullptr;
  }
  if (ok) {
    pa_stream_set_state_callback(raw->stream, &Impl::on_state, raw);
    pa_stream_set_write_callback(raw->stream, &Impl::on_write, raw);
    pa_stream_set_underflow_callback(
        raw->stream,
        [](pa_stream*, void* userdata) {
          auto* self = static_cast<Impl*>(userdata);
          if (self->on_event) self->on_event(PulseStreamEvent::underflow);
        },
        raw);
    pa_stream_set_overflow_callback(
        raw->stream,
        [](pa_stream*, void* userdata) {
          auto* self = static_cast<Impl*>(userdata);
          if (self->on_event) self->on_event(PulseStreamEvent::overflow);
        },
        raw);

    // A small explicit latency instead of the server's default of about two
    // seconds; the mixer keeps its own 90 ms ahead in the ring.
    pa_buffer_attr attr;
    // -1 leaves the value to the server. With a target of 40 ms at 48000 Hz and 8-byte frames,
    // tlength is 1920 frames, or 15360 bytes.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(
        pa_usec_to_bytes(static_cast<pa_usec_t>(latency.target_ms) * PA_USEC_PER_MSEC, &ss));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(
        pa_usec_to_bytes(static_cast<pa_usec_t>(latency.request_ms) * PA_USEC_PER_MSEC, &ss));
    attr.fragsize = static_cast<std::uint32_t>(-1);
    // Never moved to another sink: when this sink goes away the stream fails
    // and the mixer chooses again.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    // ADJUST_LATENCY asks the server to size its own buffering to fit tlength.
    ok = pa_stream_connect_playback(raw->stream, sink.c_str(), &attr, flags, nullptr,
                                    nullptr) >= 0;
  }
  if (ok) {
    ok = core.wait_locked(
        [raw] {
          pa_stream_state_t s = pa_stream_get_state(raw->stream);
          return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        },
        timeout);
    // failure_reported also catches a stream that became ready and then failed before the wait
    // returned.
    ok = ok && pa_stream_get_state(raw->stream) == PA_STREAM_READY && !raw->failure_reported;
  }
  pa_threaded_mainloop_unlock(core.loop);
  // Returning null destroys playback, whose destructor closes the stream and the loop.
  if (!ok) return nullptr;
  return playback;
}

// ---------------------------------------------------------------------------
// PulseRecord

struct PulseRecord::Impl {
  PulseCore core;
  pa_stream* stream = nullptr;
  DataFn on_data;
  EventFn on_event;
  bool ready = false;
  bool failure_reported = false;

  // On the loop thread, lock held.
  void report_failure() {
    if (failure_reported) return;
    failure_reported = true;
    if (on_event) on_event(PulseStreamEvent::failed, core.error_text_locked());
  }

  // Drains everything readable each time; every peek, hole or data, must be followed by a drop.
  // Zero bytes means nothing is queued.
  static void on_read(pa_stream* s, std::size_t, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
      if (data == nullptr) {
        // A hole: the server dropped part of the recording.
        if (self->on_event) self->on_event(PulseStreamEvent::overflow, std::string());
      } else {
        self->on_data(data, n);
      }
      pa_stream_drop(s);
    }
  }

  static void on_state(pa_stream* s, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    pa_stream_state_t state = pa_stream_get_state(s);
    if (state == PA_STREAM_READY) self->ready = true;
    // Unlike playback, a failure before READY raises no event; open returns it as text instead.
    if (self->ready && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)) {
      self->report_failure();
    }
    pa_threaded_mainloop_signal(self->core.loop, 0);
  }
};

PulseRecord::PulseRecord(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Same order as PulsePlayback's destructor: callbacks off under the lock, disconnect, then join
// the loop.
PulseRecord::~PulseRecord() {
  PulseCore& core = impl_->core;
  if (core.loop != nullptr && impl_->stream != nullptr) {
    pa_threaded_mainloop_lock(core.loop);
    pa_stream_set_read_callback(impl_->stream, nullptr, nullptr);
    pa_stream_set_state_callback(impl_->stream, nullptr, nullptr);
    pa_stream_disconnect(impl_->stream);
    pa_stream_unref(impl_->stream);
    impl_->stream = nullptr;
    core.on_lost = nullptr;
    pa_threaded_mainloop_unlock(core.loop);
  }
  core.shutdown();
}

std::variant<std::unique_ptr<PulseRecord>, std::string> PulseRecord::open(
    const std::string& source, PulseWire wire, std::uint32_t rate, std::uint8_t channels,
    std::uint32_t fragment_ms, DataFn on_data, EventFn on_event, const std::string& thread_name,
    std::chrono::milliseconds timeout) {
  pa_sample_spec ss;
  ss.format = pa_format_of(wire);
  ss.rate = rate;
  ss.channels = channels;
  // An invalid wire or count, zero rate, or missing on_data all give the library's
  // invalid-argument text.
  if (!pa_sample_spec_valid(&ss) || !on_data) return std::string(pa_strerror(PA_ERR_INVALID));

  auto impl = std::make_unique<Impl>();
  Impl* raw = impl.get();
  impl->on_data = std::move(on_data);
  impl->on_event = std::move(on_event);
  impl->core.on_lost = [raw] {
    // Before READY, loss is left for open to return as text rather than as an event.
    if (raw->ready) raw->report_failure();
  };
  // Built first so every early return below tears down what was made.
  std::unique_ptr<PulseRecord> record(new PulseRecord(std::move(impl)));
  PulseCore& core = raw->core;
  if (!core.start("VORELL Vade", thread_name, timeout)) {
    // Without a loop there is no context to ask, so the internal-error text stands in.
    if (core.loop == nullptr) return std::string(pa_strerror(PA_ERR_INTERNAL));
    pa_threaded_mainloop_lock(core.loop);
    std::string text = core.error_text_locked();
    pa_threaded_mainloop_unlock(core.loop);
    return text;
  }

  pa_threaded_mainloop_lock(core.loop);
  const std::optional<pa_channel_map> source_map = channel_map_locked<pa_source_info>(
      core, &pa_context_get_source_info_by_name, source, timeout);
  bool ok = source_map.has_value();

  if (ok) {
    // The source's own map, so the server never remixes.
    pa_channel_map map = *source_map;
    // The source's map is only usable when its width matches; otherwise the default map for
    // `channels` is used.
    if (map.channels != channels || !pa_channel_map_valid(&map)) {
      if (pa_channel_map_init_extend(&map, channels, PA_CHANNEL_MAP_DEFAULT) == nullptr) {
        pa_channel_map_init(&map);
      }
    }
    raw->stream = pa_stream_new(core.context, "Input", &ss, &map);
    ok = raw->stream != nullptr;
  }
  if (ok) {
    pa_stream_set_state_callback(raw->stream, &Impl::on_state, raw);
    pa_stream_set_read_callback(raw->stream, &Impl::on_read, raw);
    // Small fragments instead of the server's default of about two seconds.
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    // Example: 20 ms at 48000 Hz mono s16 is 960 frames, or 1920 bytes.
    attr.fragsize = static_cast<std::uint32_t>(
        pa_usec_to_bytes(static_cast<pa_usec_t>(fragment_ms) * PA_USEC_PER_MSEC, &ss));
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    ok = pa_stream_connect_record(raw->stream, source.c_str(), &attr, flags) >= 0;
  }
  if (ok) {
    // The wait's answer is not used; the stream state is read directly below.
    core.wait_locked(
        [raw] {
          pa_stream_state_t s = pa_stream_get_state(raw->stream);
          return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        },
        timeout);
    ok = pa_stream_get_state(raw->stream) == PA_STREAM_READY && !raw->failure_reported;
    // A stream still connecting means the wait ran out, so the error text says time-out.
    if (!ok && PA_STREAM_IS_GOOD(pa_stream_get_state(raw->stream))) core.timed_out = true;
  }
  // The text is read while the lock is still held.
  std::string text = ok ? std::string() : core.error_text_locked();
  pa_threaded_mainloop_unlock(core.loop);
  if (!ok) return text;
  return record;
}

}  // namespace vade::platform

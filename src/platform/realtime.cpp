#include "platform/realtime.h"

#include <gio/gio.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "platform/mutex.h"

namespace vade::platform {

namespace {

constexpr const char* kService = "org.freedesktop.RealtimeKit1";
constexpr const char* kServicePath = "/org/freedesktop/RealtimeKit1";

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// The error's message; frees the error.
std::string reason_of(GError* error) {
  std::string text = error != nullptr ? error->message : "no reason given";
  if (error != nullptr) g_error_free(error);
  return text;
}

// What the service allows: run time without sleeping, and priority.
struct ServiceLimits {
  std::int64_t rttime_usec = 0;
  std::int32_t max_priority = 0;
};

struct State {
  Mutex m;
  std::optional<ServiceLimits> limits GUARDED_BY(m);
  // Why the service failed; once set it is not asked again.
  std::optional<std::string> service_failure GUARDED_BY(m);
  bool told GUARDED_BY(m) = false;
};

// The calling thread was made real-time, and its processor time when it
// last rested.
thread_local bool t_realtime = false;
thread_local std::int64_t t_rested_ns = 0;

std::int64_t thread_cpu_ns() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

RealtimeGrant granted(RealtimeGrant grant) {
  t_realtime = true;
  t_rested_ns = thread_cpu_ns();
  return grant;
}

// Never destroyed: audio threads may still ask while the process ends.
State& state() {
  static State* s = new State();
  return *s;
}

// One exchange with the service over a connection of its own.
class ServiceCall {
 public:
  ServiceCall() {
    GError* error = nullptr;
    // DBUS_SYSTEM_BUS_ADDRESS, else the system bus's well-known socket; a
    // system bus is never started.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (address == nullptr) {
      failure_ = reason_of(error);
      return;
    }
    bus_.reset(g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error));
    g_free(address);
    if (!bus_) failure_ = reason_of(error);
  }
  ~ServiceCall() {
    if (bus_) g_dbus_connection_close_sync(bus_.get(), nullptr, nullptr);
  }
  ServiceCall(const ServiceCall&) = delete;
  ServiceCall& operator=(const ServiceCall&) = delete;

  // Why the last step failed, if one did.
  const std::optional<std::string>& failure() const { return failure_; }

  // A property of the service's interface, of type `type`; none on failure.
  Variant property(const char* name, const GVariantType* type) {
    Variant reply = call("org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kService, name), G_VARIANT_TYPE("(v)"));
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    Variant owned(value);
    if (!g_variant_is_of_type(value, type)) {
      failure_ = std::string("the service's ") + name + " is not of the expected type";
      return nullptr;
    }
    return owned;
  }

  bool make_realtime(pid_t tid, std::uint32_t priority) {
    return call(kService, "MakeThreadRealtime",
                g_variant_new("(tu)", static_cast<guint64>(tid), static_cast<guint32>(priority)),
                nullptr) != nullptr;
  }

 private:
  Variant call(const char* interface, const char* method, GVariant* args,
               const GVariantType* reply_type) {
    if (!bus_) {
      g_variant_unref(g_variant_ref_sink(args));
      return nullptr;
    }
    GError* error = nullptr;
    Variant reply(g_dbus_connection_call_sync(
        bus_.get(), kService, kServicePath, interface, method, args, reply_type,
        G_DBUS_CALL_FLAGS_NONE, static_cast<int>(kRealtimeAskTimeout.count()), nullptr, &error));
    if (!reply) failure_ = reason_of(error);
    return reply;
  }

  std::unique_ptr<GDBusConnection, Unref> bus_;
  std::optional<std::string> failure_;
};

// Lowers RLIMIT_RTTIME to what the service allows (it refuses a process
// without one): a thread that runs that long without sleeping is ended.
std::optional<std::string> limit_run_time(std::int64_t usec) {
  if (usec <= 0) return "the service allows no run time";
  rlimit limit{};
  if (getrlimit(RLIMIT_RTTIME, &limit) != 0) return std::strerror(errno);
  const auto allowed = static_cast<rlim_t>(usec);
  if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > allowed) limit.rlim_max = allowed;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
  }
  if (setrlimit(RLIMIT_RTTIME, &limit) != 0) {
    return std::string("RLIMIT_RTTIME: ") + std::strerror(errno);
  }
  return std::nullopt;
}

// With the state's lock held: asks the service; its failure otherwise.
std::optional<std::string> ask_service(State& s, pid_t tid, int priority) REQUIRES(s.m) {
  ServiceCall service;
  if (!s.limits && !service.failure()) {
    Variant rttime = service.property("RTTimeUSecMax", G_VARIANT_TYPE_INT64);
    Variant max = rttime ? service.property("MaxRealtimePriority", G_VARIANT_TYPE_INT32) : nullptr;
    if (max) s.limits = ServiceLimits{g_variant_get_int64(rttime.get()), g_variant_get_int32(max.get())};
  }
  if (service.failure()) return service.failure();
  if (s.limits->max_priority < 1) return "the service allows no real-time priority";
  if (auto failed = limit_run_time(s.limits->rttime_usec)) return failed;
  const int allowed = std::min(priority, static_cast<int>(s.limits->max_priority));
  if (!service.make_realtime(tid, static_cast<std::uint32_t>(allowed))) return service.failure();
  return std::nullopt;
}

}  // namespace

RealtimeGrant make_this_thread_realtime(AudioThread role) {
  // The service takes the kernel's id of the thread.
  const pid_t tid = gettid();
  const int priority = static_cast<int>(role);
  State& s = state();
  MutexLock lock(s.m);
  if (!s.service_failure) {
    s.service_failure = ask_service(s, tid, priority);
    if (!s.service_failure) return granted(RealtimeGrant::service);
  }

  sched_param param{};
  param.sched_priority = priority;
  if (sched_setscheduler(tid, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0) {
    return granted(RealtimeGrant::fifo);
  }
  const std::string fifo_failure = std::strerror(errno);
  if (!s.told) {
    s.told = true;
    std::fprintf(stderr,
                 "VORELL Vade: the audio threads run at normal priority (real-time service: %s; "
                 "SCHED_FIFO: %s)\n",
                 s.service_failure->c_str(), fifo_failure.c_str());
  }
  return RealtimeGrant::none;
}

void rest_if_running_long() {
  if (!t_realtime) return;
  const std::int64_t now = thread_cpu_ns();
  if (now - t_rested_ns < std::chrono::nanoseconds(kRealtimeRunBeforeRest).count()) return;
  // Long enough that the thread really leaves the processor rather than
  // finding its timer already due.
  timespec nap{0, 50000};
  nanosleep(&nap, nullptr);
  t_rested_ns = now;
}

}  // namespace vade::platform

// Real-time scheduling as the audio threads ask for it, seen in a probe
// program (realtime_probe.cpp). First it runs four ways: with a fake of the
// desktop's real-time service that grants or refuses, with no service as
// root, and with no service as an unprivileged user without RLIMIT_RTPRIO
// (then, a real-time thread's long work under RLIMIT_RTTIME). The real
// service cannot run here: it needs the system bus, the authority service
// behind it and a logged-in seat. The fake keeps the real one's rules that
// matter to a caller: it refuses a process whose hard RLIMIT_RTTIME is above
// its RTTimeUSecMax, a thread of another process and a priority above its
// MaxRealtimePriority, and grants SCHED_RR with SCHED_RESET_ON_FORK.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/bus_fake.h"
#include "common/files.h"

#ifndef VADE_REALTIME_PROBE
#error "VADE_REALTIME_PROBE must name the probe program"
#endif

namespace vade::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kServiceRunTime = 150000;
constexpr std::int32_t kServiceMaxPriority = 3;

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.RealtimeKit1">
    <method name="MakeThreadRealtime">
      <arg name="thread" type="t" direction="in"/>
      <arg name="priority" type="u" direction="in"/>
    </method>
    <property name="RTTimeUSecMax" type="x" access="read"/>
    <property name="MaxRealtimePriority" type="i" access="read"/>
  </interface>
</node>)";

// The hard RLIMIT_RTTIME of process `pid` as /proc shows it; -1 for none.
long long hard_run_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Max realtime timeout")) continue;
    std::istringstream fields(line.substr(20));
    std::string soft, hard;
    fields >> soft >> hard;
    return hard == "unlimited" ? -1 : std::stoll(hard);
  }
  return -1;
}

// A fake of the desktop's real-time service, on a private bus.
class RealtimeServiceFake {
 public:
  RealtimeServiceFake(const std::string& bus_address, bool refuse) : refuse_(refuse) {
    BusObject object;
    object.name = "org.freedesktop.RealtimeKit1";
    object.path = "/org/freedesktop/RealtimeKit1";
    object.introspection = kIntrospection;
    object.property = [](const std::string& name) -> GVariant* {
      if (name == "RTTimeUSecMax") return g_variant_new_int64(kServiceRunTime);
      if (name == "MaxRealtimePriority") return g_variant_new_int32(kServiceMaxPriority);
      return nullptr;
    };
    object.call = [this](const std::string&, GVariant* parameters,
                         GDBusMethodInvocation* invocation) {
      guint64 tid = 0;
      guint32 priority = 0;
      g_variant_get(parameters, "(tu)", &tid, &priority);
      const std::string refusal = check(BusServiceFake::caller_pid(invocation), tid, priority);
      if (!refusal.empty()) {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.AccessDenied", refusal.c_str());
        return;
      }
      g_dbus_method_invocation_return_value(invocation, nullptr);
    };
    service_ = std::make_unique<BusServiceFake>(bus_address, std::move(object));
  }

  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  // Grants the request, or answers why not.
  std::string check(pid_t pid, guint64 tid, guint32 priority) {
    {
      std::lock_guard lock(mutex_);
      ++calls_;
    }
    if (refuse_) return "refused by the test";
    const long long hard = hard_run_time(pid);
    if (hard < 0 || hard > kServiceRunTime) return "RLIMIT_RTTIME is not set";
    if (priority < 1 || priority > static_cast<guint32>(kServiceMaxPriority)) return "priority too high";
    if (!fs::exists("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid))) {
      return "not a thread of the caller";
    }
    sched_param param{};
    param.sched_priority = static_cast<int>(priority);
    if (sched_setscheduler(static_cast<pid_t>(tid), SCHED_RR | SCHED_RESET_ON_FORK, &param) != 0) {
      return "sched_setscheduler failed";
    }
    return {};
  }

  const bool refuse_;
  mutable std::mutex mutex_;
  int calls_ = 0;
  std::unique_ptr<BusServiceFake> service_;
};

enum class Service { none, grants, refuses };

struct Case {
  const char* name;
  Service service;
  bool unprivileged;
  // Every thread's grant and policy; priorities of mixer, reader, device.
  const char* grant;
  int policy;
  int priorities[3];
  int service_calls;
  bool run_time_lowered;
  bool told;
};

std::string limit_text(rlim_t value) {
  return value == RLIM_INFINITY ? "unlimited" : std::to_string(value);
}

TEST(Realtime, TheAudioThreadsAskTheServiceThenTheSchedulerThenRunOnAtNormalPriority) {
  const Case cases[] = {
      // Capped at the service's highest priority.
      {"the service grants", Service::grants, false, "service", SCHED_RR, {3, 2, 3}, 3, true, false},
      // Asked once: its first refusal rules it out for the process.
      {"the service refuses", Service::refuses, false, "fifo", SCHED_FIFO, {3, 2, 4}, 1, true, false},
      {"no service, root", Service::none, false, "fifo", SCHED_FIFO, {3, 2, 4}, 0, false, false},
      {"no service, no right to real time", Service::none, true, "none", SCHED_OTHER, {0, 0, 0}, 0,
       false, true},
  };
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the fake grants real time to another process";

  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &own), 0);
  TempDir dir;
  // A folder an unprivileged user can enter, holding a copy of the probe.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const fs::path probe = dir / "realtime_probe";
  fs::copy_file(VADE_REALTIME_PROBE, probe);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateBus bus;
    std::unique_ptr<RealtimeServiceFake> fake;
    std::string address = "unix:path=" + (dir / "no-bus").string();
    if (c.service != Service::none) {
      ASSERT_NO_FATAL_FAILURE(bus.start());
      fake = std::make_unique<RealtimeServiceFake>(bus.address(), c.service == Service::refuses);
      address = bus.address();
    }
    const fs::path errors = dir / "stderr";
    int status = -1;
    const std::string out = command_output(
        "env DBUS_SYSTEM_BUS_ADDRESS='" + address + "' prlimit --rtprio=0 -- " +
            (c.unprivileged ? "setpriv --reuid=65534 --regid=65534 --clear-groups -- " : "") + "'" +
            probe.string() + "' 2>'" + errors.string() + "'",
        &status);
    const std::vector<std::string> told = read_lines(errors);
    ASSERT_EQ(status, 0) << out;

    std::string expected;
    const char* names[] = {"mixer", "reader", "device"};
    for (int i = 0; i < 3; ++i) {
      // A thread a real-time thread starts begins at normal priority.
      expected += std::string(names[i]) + " " + c.grant + " " + std::to_string(c.policy) + " " +
                  std::to_string(c.priorities[i]) + " " + std::to_string(SCHED_OTHER) + "\n";
    }
    expected += "rttime " +
                (c.run_time_lowered ? std::to_string(kServiceRunTime) + " " + std::to_string(kServiceRunTime)
                                    : limit_text(own.rlim_cur) + " " + limit_text(own.rlim_max)) +
                "\n";
    EXPECT_EQ(out, expected);
    if (fake) {
      EXPECT_EQ(fake->calls(), c.service_calls);
    }
    if (c.told) {
      // One line for the process, however many threads were refused.
      ASSERT_EQ(told.size(), 1u);
      EXPECT_TRUE(told[0].starts_with("VORELL Vade: the audio threads run at normal priority "
                                      "(real-time service: "))
          << told[0];
      EXPECT_TRUE(told[0].ends_with("; SCHED_FIFO: Operation not permitted)")) << told[0];
    } else {
      EXPECT_TRUE(told.empty()) << told.front();
    }
  }
}

// A reader seeking far into a long file decodes for tens of milliseconds
// without sleeping; under the service's RLIMIT_RTTIME the kernel ends a
// real-time process whose thread runs that long, unless it rests.
TEST(Realtime, ARealTimeThreadThatWorksLongRestsBeforeTheKernelEndsTheProgram) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to be granted real time without the service";
  TempDir dir;
  const struct {
    const char* how;
    bool survives;
  } cases[] = {{"rest", true}, {"no-rest", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    int status = -1;
    const std::string out = command_output("DBUS_SYSTEM_BUS_ADDRESS='unix:path=" + (dir / "no-bus").string() +
                                               "' exec '" VADE_REALTIME_PROBE "' long-work " + c.how,
                                           &status);
    if (c.survives) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_EQ(out, "done\n");
    } else {
      // The limit is really in force.
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      EXPECT_EQ(out, "");
    }
  }
}

}  // namespace
}  // namespace vade::testing

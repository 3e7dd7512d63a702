// A private D-Bus bus for one test, and a fake service on it.
//
// PrivateBus runs dbus-daemon with a configuration of its own: one socket
// in a temporary folder, no service activation (a name nobody owns fails
// at once), everything allowed. BusServiceFake owns a name on such a bus
// and serves one object: its method calls and property reads go to the
// functions it was given.
//
// Thread rules: the fake serves on a thread of its own with its own GLib
// main context, where the functions it was given run.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/files.h"

typedef struct _GMainLoop GMainLoop;
typedef struct _GMainContext GMainContext;
typedef struct _GVariant GVariant;
typedef struct _GDBusMethodInvocation GDBusMethodInvocation;

namespace vade::testing {

class PrivateBus {
 public:
  PrivateBus() = default;
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Waits until the bus takes connections; a test failure when it does
  // not within a minute (use with ASSERT_NO_FATAL_FAILURE).
  void start();
  // "unix:path=…", for DBUS_SESSION_BUS_ADDRESS or DBUS_SYSTEM_BUS_ADDRESS.
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
};

struct BusObject {
  std::string name;           // the well-known name owned
  std::string path;           // the object's path
  std::string introspection;  // <node> with the object's one interface
  // A method call: answer `invocation` (g_dbus_method_invocation_return_*).
  std::function<void(const std::string& method, GVariant* parameters,
                     GDBusMethodInvocation* invocation)>
      call;
  // A property read: a new value, or null when there is none.
  std::function<GVariant*(const std::string& property)> property;
};

class BusServiceFake {
 public:
  // Owns the name on the bus before it returns; throws when it cannot.
  BusServiceFake(const std::string& bus_address, BusObject object);
  // Gives the name back before it returns.
  ~BusServiceFake();
  BusServiceFake(const BusServiceFake&) = delete;
  BusServiceFake& operator=(const BusServiceFake&) = delete;

  // From a method call: the calling process, as the bus knows it; -1 when
  // the bus does not say.
  static pid_t caller_pid(GDBusMethodInvocation* invocation);

 private:
  void serve(const std::string& bus_address);

  BusObject object_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  std::string failure_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
};

}  // namespace vade::testing

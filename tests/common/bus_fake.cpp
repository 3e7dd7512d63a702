/*
 * Starts a private dbus-daemon for a test and serves one fake object on it. PrivateBus::start
 * writes a bus configuration into its temporary folder, spawns the daemon and polls its socket
 * until it takes connections; the destructor stops the daemon. BusServiceFake's constructor starts
 * a thread running serve and blocks until serve reports success or failure. serve connects,
 * registers the object, asks for the name and then runs its own main loop until the destructor
 * quits it. After that, serve releases the name and frees what it made.
 */
#include "common/bus_fake.h"

#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

// Passed to posix_spawnp so the daemon inherits the test's environment.
extern char** environ;

namespace vade::testing {

namespace {

// A successful connect means the daemon is listening. The path is truncated to fit sun_path with
// its terminator.
bool socket_answers(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A call to the bus itself; null on failure (the error, if asked for, set).
GVariant* call_bus(GDBusConnection* bus, const char* method, GVariant* args,
                   const GVariantType* reply_type, GError** error) {
  // Blocks for up to 30000 ms, the timeout given here.
  return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", method, args, reply_type,
                                     G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, error);
}

}  // namespace

void PrivateBus::start() {
  const std::string socket = (dir_ / "bus").string();
  const std::string config = (dir_ / "bus.conf").string();
  // A session-type bus on one socket in the temporary folder, with EXTERNAL authentication and a
  // default policy that allows every send, eavesdrop and name ownership. No service folders are
  // listed.
  write_bytes(config,
              R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" +
                  socket + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
  std::string config_arg = "--config-file=" + config;
  char* argv[] = {const_cast<char*>("dbus-daemon"), config_arg.data(),
                  const_cast<char*>("--nofork"), const_cast<char*>("--nopidfile"), nullptr};
  // spawnp searches PATH for dbus-daemon; --nofork keeps pid_ as the daemon itself, so it can be
  // waited for and killed.
  ASSERT_EQ(::posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, argv, environ), 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // Polls every 20 ms and fails after a minute, or at once if waitpid reports that the daemon has
  // exited.
  while (!socket_answers(socket)) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the private bus did not start";
    int status = 0;
    ASSERT_EQ(::waitpid(pid_, &status, WNOHANG), 0) << "dbus-daemon ended";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Set only once the socket answers, so an empty address means start did not succeed.
  address_ = "unix:path=" + socket;
}

// pid_ stays -1 unless the spawn succeeded.
PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

BusServiceFake::BusServiceFake(const std::string& bus_address, BusObject object)
    : object_(std::move(object)) {
  // The thread runs serve while the constructor waits on ready_, which serve sets on success and
  // on failure alike.
  thread_ = std::thread([this, bus_address] { serve(bus_address); });
  std::unique_lock lock(mutex_);
  ready_cv_.wait(lock, [this] { return ready_; });
  // On failure serve does not run the loop, so it returns and join completes before the throw.
  if (!failure_.empty()) {
    lock.unlock();
    thread_.join();
    throw std::runtime_error(failure_);
  }
}

BusServiceFake::~BusServiceFake() {
  // Through the loop's own context, so a quit never comes before the run.
  g_main_context_invoke(
      context_,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  thread_.join();
}

// Asks the bus for the process ID behind the caller's unique name; -1 when that call fails.
pid_t BusServiceFake::caller_pid(GDBusMethodInvocation* invocation) {
  GVariant* reply =
      call_bus(g_dbus_method_invocation_get_connection(invocation), "GetConnectionUnixProcessID",
               g_variant_new("(s)", g_dbus_method_invocation_get_sender(invocation)),
               G_VARIANT_TYPE("(u)"), nullptr);
  if (reply == nullptr) return -1;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

void BusServiceFake::serve(const std::string& bus_address) {
  GMainContext* context = g_main_context_new();
  // With the context as this thread's default, the connection made below dispatches its calls on
  // this thread's loop.
  g_main_context_push_thread_default(context);
  GError* error = nullptr;
  // Connects as a client and registers with the bus so the connection gets a unique name and can
  // own names.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(object_.introspection.c_str(), nullptr);
  guint registered = 0;
  GVariant* owned = nullptr;
  if (bus != nullptr) {
    // Static, so every fake shares these functions; `this` comes back as `self` to reach the
    // object's handlers.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
          static_cast<BusServiceFake*>(self)->object_.call(method, parameters, invocation);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
           GError** error, gpointer self) -> GVariant* {
          // A property function that is missing or returns null becomes an UnknownProperty error
          // for the caller.
          const auto& read = static_cast<BusServiceFake*>(self)->object_.property;
          GVariant* value = read ? read(property) : nullptr;
          if (value == nullptr) {
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s",
                        property);
          }
          return value;
        },
        nullptr,
        {}};
    // Only the node's first interface is served.
    registered = g_dbus_connection_register_object(bus, object_.path.c_str(),
                                                   node->interfaces[0], &vtable, this, nullptr,
                                                   &error);
    if (registered != 0) {
      // DBUS_NAME_FLAG_DO_NOT_QUEUE; the answer 1 is "primary owner".
      owned = call_bus(bus, "RequestName", g_variant_new("(su)", object_.name.c_str(), 4u),
                       G_VARIANT_TYPE("(u)"), &error);
    }
  }
  // owner stays 0 after any failure above, so only a reply of 1 counts as success.
  guint32 owner = 0;
  if (owned != nullptr) {
    g_variant_get(owned, "(u)", &owner);
    g_variant_unref(owned);
  }
  // Set before ready_ so the destructor's quit has a context and loop to target.
  context_ = context;
  loop_ = g_main_loop_new(context, FALSE);
  {
    std::lock_guard lock(mutex_);
    if (owner != 1) {
      failure_ = "the fake could not own " + object_.name +
                 (error != nullptr ? std::string(": ") + error->message : std::string());
    }
    ready_ = true;
  }
  ready_cv_.notify_all();
  // Returns only after the destructor's quit has run in this context.
  if (owner == 1) g_main_loop_run(loop_);

  // Teardown runs in reverse order: the name is released, then the object is unregistered, then
  // the connection is closed.
  if (bus != nullptr) {
    if (owner == 1) {
      GVariant* released = call_bus(bus, "ReleaseName", g_variant_new("(s)", object_.name.c_str()),
                                    nullptr, nullptr);
      if (released != nullptr) g_variant_unref(released);
    }
    if (registered != 0) g_dbus_connection_unregister_object(bus, registered);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  if (error != nullptr) g_error_free(error);
  g_dbus_node_info_unref(node);
  g_main_loop_unref(loop_);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

}  // namespace vade::testing

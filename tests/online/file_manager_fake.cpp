#include "online/file_manager_fake.h"

#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace vade::testing {

namespace {

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="uris" direction="in"/>
      <arg type="s" name="startup_id" direction="in"/>
    </method>
  </interface>
</node>)";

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

}  // namespace

void PrivateBus::start() {
  const std::string socket = (dir_ / "bus").string();
  const std::string config = (dir_ / "bus.conf").string();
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
  ASSERT_EQ(::posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, argv, environ), 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!socket_answers(socket)) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the private bus did not start";
    int status = 0;
    ASSERT_EQ(::waitpid(pid_, &status, WNOHANG), 0) << "dbus-daemon ended";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  address_ = "unix:path=" + socket;
}

PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

FileManagerFake::FileManagerFake(const std::string& bus_address) {
  thread_ = std::thread([this, bus_address] { serve(bus_address); });
  std::unique_lock lock(mutex_);
  ready_cv_.wait(lock, [this] { return ready_; });
  if (!failure_.empty()) {
    lock.unlock();
    thread_.join();
    throw std::runtime_error(failure_);
  }
}

FileManagerFake::~FileManagerFake() {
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

std::vector<std::vector<std::string>> FileManagerFake::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FileManagerFake::serve(const std::string& bus_address) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  guint object = 0;
  GVariant* owned = nullptr;
  if (bus != nullptr) {
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self_ptr) {
          auto* self = static_cast<FileManagerFake*>(self_ptr);
          GVariant* uris_v = g_variant_get_child_value(parameters, 0);
          gsize n = 0;
          const gchar** uris = g_variant_get_strv(uris_v, &n);
          std::vector<std::string> call(uris, uris + n);
          g_free(uris);
          g_variant_unref(uris_v);
          {
            std::lock_guard lock(self->mutex_);
            self->calls_.push_back(std::move(call));
          }
          if (self->refuse_) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.Failed", "refused by the test");
          } else {
            g_dbus_method_invocation_return_value(invocation, nullptr);
          }
        },
        nullptr,
        nullptr,
        {}};
    object = g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1",
                                               node->interfaces[0], &vtable, this, nullptr, &error);
    if (object != 0) {
      // DBUS_NAME_FLAG_DO_NOT_QUEUE; the answer 1 is "primary owner".
      owned = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
    }
  }
  guint32 owner = 0;
  if (owned != nullptr) {
    g_variant_get(owned, "(u)", &owner);
    g_variant_unref(owned);
  }
  context_ = context;
  loop_ = g_main_loop_new(context, FALSE);
  {
    std::lock_guard lock(mutex_);
    if (owner != 1) {
      failure_ = std::string("the file manager fake could not own its name") +
                 (error != nullptr ? std::string(": ") + error->message : std::string());
    }
    ready_ = true;
  }
  ready_cv_.notify_all();
  if (owner == 1) g_main_loop_run(loop_);

  if (bus != nullptr) {
    if (owner == 1) {
      GVariant* released = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "ReleaseName", g_variant_new("(s)", "org.freedesktop.FileManager1"), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, nullptr);
      if (released != nullptr) g_variant_unref(released);
    }
    if (object != 0) g_dbus_connection_unregister_object(bus, object);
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

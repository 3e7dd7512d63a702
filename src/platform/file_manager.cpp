/*
 * Asks the desktop file manager over the D-Bus session bus to reveal a path, and returns the
 * failure as one sentence. The bus address is worked out from the environment, the path becomes a
 * file URI, a private connection is opened, ShowItems is called synchronously and the connection
 * is closed. Each failing step returns a sentence to which with_reason appends the GError message
 * and then frees that error.
 */
#include "platform/file_manager.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

namespace vade::platform {

namespace {

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
// Deleter for the connection, so every early return drops it.
struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};

// Takes ownership of error: its message is appended after a colon and it is freed; a null error
// leaves the sentence unchanged.
std::string with_reason(std::string sentence, GError* error) {
  if (error != nullptr) {
    sentence += ": ";
    sentence += error->message;
    g_error_free(error);
  }
  return sentence;
}

// The session bus's address, without ever starting one (GLib's own lookup
// may launch a bus for a display).
std::optional<std::string> session_bus_address() {
  const char* named = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // A set variable wins even when its bus cannot be reached; that case then fails at the
  // connection step.
  if (named != nullptr && *named != '\0') return std::string(named);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return std::nullopt;
  const std::string socket = std::string(runtime) + "/bus";
  struct stat st {};
  // Only an existing socket counts; a missing path or any other kind of file gives nullopt.
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  // Escaped so that characters special in a D-Bus address inside the runtime directory cannot
  // break the address.
  char* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

}  // namespace

std::optional<std::string> show_in_file_manager(const std::filesystem::path& item) {
  const auto address = session_bus_address();
  if (!address) return "Can't ask the file manager: no session bus";

  GError* error = nullptr;
  char* uri = g_filename_to_uri(item.c_str(), nullptr, &error);
  if (uri == nullptr) return with_reason("Can't show " + item.string(), error);
  std::unique_ptr<char, decltype(&g_free)> uri_owner(uri, &g_free);

  // MESSAGE_BUS_CONNECTION makes GLib register with the bus before returning, so the call can be
  // routed by the well-known name.
  std::unique_ptr<GDBusConnection, Unref> bus(g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  if (!bus) return with_reason("Can't ask the file manager", error);

  // Null-terminated, as the ^as format expects.
  const char* uris[] = {uri, nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, static_cast<int>(kShowItemsTimeout.count()), nullptr, &error);
  // Closed at once: a connection per call keeps no state between them.
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  // A null reply carries the error from the call, such as no file manager owning the name or the
  // time-out passing.
  if (reply == nullptr) return with_reason("The file manager did not show " + item.string(), error);
  g_variant_unref(reply);
  return std::nullopt;
}

}  // namespace vade::platform

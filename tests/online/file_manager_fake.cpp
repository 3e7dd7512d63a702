/*
 * Answers ShowItems calls on the private bus. Each call's URI array is copied out of the D-Bus
 * message and appended to calls_ under the mutex. The call is then answered with an empty success,
 * or with a Failed error while refuse_ is set. The BusServiceFake built at the end of the
 * constructor is what serves these calls.
 */
#include "online/file_manager_fake.h"

#include <gio/gio.h>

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

}  // namespace

FileManagerFake::FileManagerFake(const std::string& bus_address) {
  BusObject object;
  object.name = "org.freedesktop.FileManager1";
  object.path = "/org/freedesktop/FileManager1";
  object.introspection = kIntrospection;
  object.call = [this](const std::string&, GVariant* parameters,
                       GDBusMethodInvocation* invocation) {
    GVariant* uris_v = g_variant_get_child_value(parameters, 0);
    gsize n = 0;
    // g_variant_get_strv returns a newly allocated array whose strings still point into uris_v. So
    // the strings are copied into call first, then only the array is g_free'd, and only after that
    // is the child variant released.
    const gchar** uris = g_variant_get_strv(uris_v, &n);
    std::vector<std::string> call(uris, uris + n);
    g_free(uris);
    g_variant_unref(uris_v);
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(call));
    }
    if (refuse_) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 "refused by the test");
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  };
  service_ = std::make_unique<BusServiceFake>(bus_address, std::move(object));
}

std::vector<std::vector<std::string>> FileManagerFake::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace vade::testing

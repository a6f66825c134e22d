/*
 * Asks the session bus who owns an application name. It tells a running copy of this program from
 * another owner by introspecting the owner's object at the path GApplication derives from the
 * identifier. Both queries go through call(), which blocks for at most the timeout and drops the
 * error, so any failure shows only as a null reply.
 */
#include "desktop/shell/bus_name.h"

#include <string_view>

namespace spotra {
namespace {

// GApplication's object path for an identifier: "/" + the identifier with '.' as '/' and '-' as '_'.
std::string object_path_of(const std::string& identifier) {
  std::string path = "/";
  // For example "a.b-c" becomes "/a/b_c".
  for (char c : identifier) path += c == '.' ? '/' : c == '-' ? '_' : c;
  return path;
}

GVariant* call(GDBusConnection* bus, const char* destination, const char* path, const char* interface,
               const char* method, GVariant* parameters, const GVariantType* reply_type, int timeout_ms) {
  // NO_AUTO_START keeps the query from launching a service just to answer it.
  return g_dbus_connection_call_sync(bus, destination, path, interface, method, parameters, reply_type,
                                     G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, nullptr);
}

}  // namespace

BusName find_bus_name_owner(const std::string& identifier, int timeout_ms) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return BusName::kNoBus;
  BusName result = BusName::kFree;
  GVariant* owner = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                         g_variant_new("(s)", identifier.c_str()), G_VARIANT_TYPE("(s)"), timeout_ms);
  // A null reply leaves kFree, whether the name is unowned or the call failed or timed out.
  if (owner != nullptr) {
    const char* unique_name = nullptr;
    // unique_name borrows the reply's storage, so it is used before owner is released below.
    g_variant_get(owner, "(&s)", &unique_name);
    result = BusName::kForeign;
    const std::string path = object_path_of(identifier);
    GVariant* xml = call(bus, unique_name, path.c_str(), "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
                         G_VARIANT_TYPE("(s)"), timeout_ms);
    if (xml != nullptr) {
      const char* text = nullptr;
      g_variant_get(xml, "(&s)", &text);
      if (std::string_view(text).find("\"org.gtk.Application\"") != std::string_view::npos) result = BusName::kOurs;
      g_variant_unref(xml);
    }
    g_variant_unref(owner);
  }
  g_object_unref(bus);
  return result;
}

}  // namespace spotra

// Who holds the program's name on the D-Bus session bus, for the choice of the single-instance
// guard: GApplication keeps one copy per session bus only when the name's owner is a copy of this
// program; when another program holds the name, GApplication would hand every start to it (and
// fail), so the lock-file guard of instance_guard.h keeps the one copy instead.
//
// Thread safety: main thread only (synchronous bus calls).
#pragma once

#include <gio/gio.h>

#include <string>

namespace spotra {

enum class BusName {
  kNoBus,    // no session bus to use
  kFree,     // nobody holds the name
  kOurs,     // a running copy of this program holds it
  kForeign,  // another program holds it
};

// Who holds the application name `identifier` on the session bus. A holder counts as this program
// when its object for the identifier offers GApplication's interface; a holder that does not
// answer within `timeout_ms` counts as another program.
BusName find_bus_name_owner(const std::string& identifier, int timeout_ms = 2000);

}  // namespace spotra

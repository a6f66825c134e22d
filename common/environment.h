// Environment: read access to environment variables, the one seam through which both programs read
// them (per-user folders, model folder, device and download settings). Code takes an Environment;
// only the programs' start-up picks Environment::process(). Tests give a MapEnvironment
// (common/testing/map_environment.h).
//
// Thread safety: implementations allow get() from any thread; the process environment must not be
// changed (setenv) meanwhile.
#pragma once

#include <optional>
#include <string>

namespace spotra {

class Environment {
 public:
  virtual ~Environment() = default;
  // The value of `name`, or nothing when it is unset (an empty value is returned as empty).
  virtual std::optional<std::string> get(const std::string& name) const = 0;

  // The process's own environment (a process-wide object, never destroyed).
  static const Environment& process();
};

}  // namespace spotra

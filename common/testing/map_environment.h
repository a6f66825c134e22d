// MapEnvironment: an Environment of given variables only, for tests. Variables may be set and
// unset while other threads read them.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/environment.h"

namespace spotra {

class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  explicit MapEnvironment(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}

  std::optional<std::string> get(const std::string& name) const override {
    std::lock_guard lock(mu_);
    auto it = vars_.find(name);
    if (it == vars_.end()) return std::nullopt;
    return it->second;
  }
  void set(const std::string& name, std::string value) {
    std::lock_guard lock(mu_);
    vars_[name] = std::move(value);
  }
  void unset(const std::string& name) {
    std::lock_guard lock(mu_);
    vars_.erase(name);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> vars_;
};

}  // namespace spotra

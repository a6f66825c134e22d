// SystemAppServices: the AppServices of the running program: the per-user folders of the Linux
// layer (common/folders.h), the process environment, and detached threads as the background task
// runtime.
//
// Thread safety: every method is safe from any thread (do not change the environment meanwhile).
#pragma once

#include "desktop/host/app_services.h"

namespace spotra {

class SystemAppServices final : public AppServices {
 public:
  Result<std::filesystem::path> app_config_dir() const override;
  Result<std::filesystem::path> app_local_data_dir() const override;
  Result<std::filesystem::path> app_cache_dir() const override;
  const Environment& environment() const override;
  // Throws std::system_error when no thread can be started.
  void spawn_task(std::function<void()> task) override;
};

}  // namespace spotra

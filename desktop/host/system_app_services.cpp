/*
 * Answers the folder and environment queries from the process environment through the shared
 * folder helpers, and runs each background task on a thread of its own that is detached at once.
 */
#include "desktop/host/system_app_services.h"

#include <thread>

#include "common/folders.h"

namespace spotra {

Result<std::filesystem::path> SystemAppServices::app_config_dir() const {
  return spotra::app_config_dir(Environment::process());
}
Result<std::filesystem::path> SystemAppServices::app_local_data_dir() const {
  return spotra::app_local_data_dir(Environment::process());
}
Result<std::filesystem::path> SystemAppServices::app_cache_dir() const {
  return spotra::app_cache_dir(Environment::process());
}
const Environment& SystemAppServices::environment() const { return Environment::process(); }
void SystemAppServices::spawn_task(std::function<void()> task) {
  // The thread is detached so spawn_task returns without waiting. The catch-all matters because an
  // exception escaping a thread's function calls std::terminate and would end the whole process.
  std::thread([task = std::move(task)] {
    try {
      task();
    } catch (...) {
      // A task reports its own failures; nothing may end the process from here.
    }
  }).detach();
}

}  // namespace spotra

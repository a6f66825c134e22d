// The back-end's front door: start-up, command calls and an orderly stop.
#include "desktop/backend/backend.h"

#include <exception>
#include <string>
#include <utility>

#include "common/json.h"
#include "desktop/backend/page_commands.h"

namespace spotra {

// Counts one task while it (or any copy of it) exists.
class Backend::TrackedServices::Ticket {
 public:
  explicit Ticket(TrackedServices& owner) : owner_(owner) {
    std::lock_guard lock(owner_.mu_);
    ++owner_.running_;
  }
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  ~Ticket() {
    // Notified under the lock: wait_for_tasks cannot return (and the owner go) before it is released.
    std::lock_guard lock(owner_.mu_);
    if (--owner_.running_ == 0) owner_.idle_.notify_all();
  }

 private:
  TrackedServices& owner_;
};

void Backend::TrackedServices::spawn_task(std::function<void()> task) {
  auto ticket = std::make_shared<Ticket>(*this);
  inner_.spawn_task([ticket = std::move(ticket), task = std::move(task)] { task(); });
}

void Backend::TrackedServices::wait_for_tasks() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

Backend::Backend(AppServices& services, EventSink& events, Clipboard* clipboard, SegmenterLoader load_engine)
    : services_(services), app_{&services_, &events, std::move(load_engine), clipboard} {}

Backend::~Backend() { stop(); }

Result<std::unique_ptr<Backend>> Backend::start(AppServices& services, EventSink& events, Clipboard* clipboard,
                                                SegmenterLoader load_engine) {
  std::unique_ptr<Backend> backend(new Backend(services, events, clipboard, std::move(load_engine)));
  auto started = setup_app(backend->app_);
  if (!started.ok()) return started.status();
  backend->state_ = std::move(started->state);
  backend->worker_ = std::move(started->worker_thread);
  return backend;
}

std::optional<CommandAnswer> Backend::invoke(std::string_view name, const nlohmann::json& args) {
  const PageCommand* command = find_page_command(name);
  if (!command) return std::nullopt;
  if (stopped_ || !state_) return CommandAnswer(Status::error("the back-end has stopped"));
  return run_page_command(*command, app_, *state_, args);
}

void Backend::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (state_) {
    // Long work stops at its next test of its flag; the request in hand is the last one served.
    state_->cancel_download();
    state_->cancel_batch();
    state_->close_worker();
  }
  services_.wait_for_tasks();
  if (worker_.joinable()) worker_.join();
}

}  // namespace spotra

// The model download: the background task that fetches the missing model files into the default
// model folder, resuming ".part" files that an earlier run left, reports "model:progress" at most
// every 200 ms, and ends with "model:done" (after its owner's reload hook) or "model:error"
// {message}. A pause is a cancel; resuming is a new run. The download knows nothing of the worker
// or the shared state: its owner (the command download_model) hands it the cancel flag and the
// hooks of DownloadHooks.
//
// Files come from MODEL_BASE_URL + "/" + file name; the environment variable
// SPOTRA_MODEL_BASE_URL, when set and not empty, replaces MODEL_BASE_URL (a mirror, a local
// server).
//
// Uses: desktop/contract/ (events), desktop/models/, desktop/host/, common/.
// Thread safety: a run happens on the background task runtime, at most one at a time (its owner's
// download flag guards that); the hooks are called on the task's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "common/result.h"
#include "desktop/host/app_services.h"
#include "desktop/models/http_client.h"
#include "desktop/models/model_folder.h"

namespace spotra {

// The model host's address followed by "/models/sam3" (the host is a build setting).
extern const char* const MODEL_BASE_URL;

// Progress events of one file are at least this far apart (monotonic clock).
inline constexpr std::chrono::milliseconds PROGRESS_INTERVAL{200};

// What a run works with. download_models uses default_download_plan; tests pass a small file
// table, a scripted client or a local server's address, and a clock of their own.
struct DownloadPlan {
  std::span<const ModelFile> files = MODEL_FILES;            // in download order; plain file names only
  uint64_t total = MODEL_TOTAL_BYTES;                        // the sum of the files' sizes
  std::string base_url;                                      // without a trailing "/"
  std::function<std::unique_ptr<HttpClient>()> make_client;  // called once per run
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// The base URL in effect: SPOTRA_MODEL_BASE_URL when set and not empty, else MODEL_BASE_URL.
std::string model_base_url(const AppServices& services);

// MODEL_FILES, MODEL_TOTAL_BYTES, model_base_url and a libcurl client.
DownloadPlan default_download_plan(const AppServices& services);

// A reference-counted flag that the owner sets to stop the run.
using DownloadCancel = std::shared_ptr<std::atomic<bool>>;

// What the owner of a run learns besides the events. Both are called on the task's thread and
// must not throw.
struct DownloadHooks {
  // Called once when the run ends, however it ends, before its last event (the owner forgets its
  // cancel flag here, so that the page can start a new run as soon as it hears of the end).
  std::function<void()> ended;
  // Called after a successful run, before "model:done" (the owner reloads the engine).
  std::function<void()> reload;
};

// The task body started by the command download_model: run_download with the default plan.
void download_models(const AppHandle& app, const DownloadCancel& cancel, const DownloadHooks& hooks);

// One run. Fills the default model folder (model_dir), whatever SPOTRA_MODEL_DIR says, holding
// the folder's DownloadLock from before it looks at the first file until it ends: while another
// run (of this program or another) holds it, the run ends at once with "model:error"
// {"message": DOWNLOAD_RUNNING} and touches no file. A file counts as complete when its name
// leads, a link followed, to a regular file of the listed size; it is then left as it is. Calls
// hooks.ended when it ends, however it ends, before its last event; after success calls
// hooks.reload and emits "model:done" {}; otherwise emits "model:error" {"message": text},
// "download cancelled" when `cancel` was set. Never throws.
void run_download(const AppHandle& app, const DownloadCancel& cancel, const DownloadPlan& plan,
                  const DownloadHooks& hooks);

// Fetches one file into the model folder open as `folder` (a directory descriptor; every name is
// taken relative to it): resumes "{name}.part" with a range request (a 206 answer is appended only
// when its Content-Range starts at the part file's end and names the listed size; any other
// accepted answer starts a new part file), stops as soon as more than the listed size has arrived,
// checks the length, and renames the part file to `name`, replacing that name in the folder. The
// validator (strong ETag, else Last-Modified) of the answer that started the part file is kept in
// "{name}.part.validator" and sent as If-Range on resume; a 206 answer with another validator is
// refused and the part file dropped, so a file changed on the server is fetched whole, never
// spliced. An encoded body (Content-Encoding other than identity) is refused before any of it is
// written. The part file is opened without following a link and must be a regular file with no
// other name; one that is not (a link, say) is removed as damaged and the file fetched from 0.
// Before the rename the part file's own size (not the count of bytes this run wrote) must be the
// listed size. A cancel that comes once the body is whole keeps the file. `completed` is what earlier files count
// towards the progress events. On other failures the part file stays with whatever it holds. Used
// by run_download.
Status fetch_model_file(int folder, const ModelFile& file, uint64_t completed, const DownloadPlan& plan,
                        const AppHandle& app, HttpClient& client, const std::atomic<bool>& cancel);

// Emits "model:progress" {"received", "total"}; a failure to emit is ignored.
void emit_model_progress(const AppHandle& app, uint64_t received, uint64_t total) noexcept;

}  // namespace spotra

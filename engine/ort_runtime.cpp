#include "engine/ort_runtime.h"

#include <mutex>
#include <string>
#include <system_error>

#include "common/path_util.h"
#include "engine/quiet_stderr.h"

namespace spotra {
namespace {

// ONNX Runtime's graph optimisation level 3, "ORT_ENABLE_LAYOUT": the headers of C API 21 lack the
// name, the 1.24 library accepts the value. Not ORT_ENABLE_ALL (99).
constexpr auto GRAPH_OPTIMIZATION_LAYOUT = static_cast<GraphOptimizationLevel>(3);

void discard_log(void*, OrtLoggingLevel, const char*, const char*, const char*, const char*) {}

std::mutex env_mutex;
Ort::Env* env = nullptr;  // never released: see the header
int envs_created = 0;

EngineResult<Ort::Env*> runtime_env() {
  std::lock_guard lock(env_mutex);
  if (env == nullptr) {
    try {
      auto* created = new Ort::Env(ORT_LOGGING_LEVEL_VERBOSE, "default", discard_log, nullptr);
      created->EnableTelemetryEvents();
      env = created;
      ++envs_created;
    } catch (const Ort::Exception& e) {
      return EngineError("ort: " + narrow_text_as_utf8(e.what()));
    }
  }
  return env;
}

}  // namespace

EngineError ort_error(const Ort::Exception& e) { return EngineError(narrow_text_as_utf8(e.what())); }

int runtime_environments_created() {
  std::lock_guard lock(env_mutex);
  return envs_created;
}

EngineResult<CreatedSession> create_session(const std::filesystem::path& model_file, Device device,
                                            const SessionThreads& threads) {
  auto environment = runtime_env();
  if (!environment.ok()) return std::move(environment).error();
  try {
    Ort::SessionOptions options;
#if ORT_API_VERSION >= 22
    // Prefer the most efficient device; a failure here changes nothing and is ignored.
    Ort::GetApi().SessionOptionsSetEpSelectionPolicy(options, OrtExecutionProviderDevicePolicy_MAX_EFFICIENCY);
#endif
    options.SetGraphOptimizationLevel(GRAPH_OPTIMIZATION_LAYOUT);
    // The runtime's own default can be a single thread (on virtual machines whose CPUID hides the
    // core layout), so the count is always set.
    if (threads.intra_op > 0) options.SetIntraOpNumThreads(static_cast<int>(threads.intra_op));
    if (!threads.allow_spinning) options.AddConfigEntry("session.intra_op.allow_spinning", "0");

    CreatedSession created;
    switch (device) {
      case Device::Cpu:
        break;
      case Device::WebGpu: {
        // The GPU stack prints warnings of its own while the provider looks for an adapter.
        const QuietStderr quiet;
        OrtStatus* status = Ort::GetApi().SessionOptionsAppendExecutionProvider(options, "WebGPU", nullptr, nullptr, 0);
        if (status == nullptr) {
          created.device = Device::WebGpu;
        } else {
          // Refused (no adapter, or a build without the provider): the CPU provider runs the model.
          Ort::GetApi().ReleaseStatus(status);
        }
        break;
      }
      case Device::Cuda:
        return EngineError("spotra-engine built without the `cuda` feature");
    }

    std::error_code ec;
    if (!std::filesystem::exists(model_file, ec)) {
      return EngineError("ort: File at `" + path_display_text(model_file) + "` does not exist");
    }
    created.session = Ort::Session(**environment, model_file.c_str(), options);
    return created;
  } catch (const Ort::Exception& e) {
    return EngineError("ort: " + narrow_text_as_utf8(e.what()));
  } catch (const std::exception& e) {
    return EngineError("ort: " + narrow_text_as_utf8(e.what()));
  }
}

}  // namespace spotra

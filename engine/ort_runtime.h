// The process-wide ONNX Runtime environment and inference-session creation.
// create_session() may be called from any thread; the environment is created once, under a lock,
// and never released (the runtime can hang while releasing it after it refused the WebGPU provider).
#pragma once

#include <onnxruntime_cxx_api.h>

#include <filesystem>

#include "engine/engine_error.h"
#include "engine/types.h"

namespace spotra {

struct CreatedSession {
  Ort::Session session{nullptr};
  Device device = Device::Cpu;  // what the session really runs on
};

// How a session's CPU work is spread over threads.
struct SessionThreads {
  unsigned intra_op = 0;       // threads of one operator, the caller's included; 0: the runtime's default
  bool allow_spinning = true;  // whether idle pool threads spin a while before they sleep
};

// Creates one inference session for `model_file` on `device`. Runtime failures come back as
// "ort: {}" with the runtime's message; Cuda is refused with
// "spotra-engine built without the `cuda` feature". A WebGPU provider the runtime refuses to add is
// skipped silently: the session then runs on the CPU and `device` says so.
EngineResult<CreatedSession> create_session(const std::filesystem::path& model_file, Device device,
                                            const SessionThreads& threads = {});

// How many runtime environments this process has created (0 or 1).
int runtime_environments_created();

// Converts an exception thrown by the runtime's C++ API into an EngineError with the runtime's
// message, without prefix.
EngineError ort_error(const Ort::Exception& e);

}  // namespace spotra

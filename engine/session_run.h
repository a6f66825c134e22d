// One run of an inference session that requests all of the model's outputs and hands them out by
// name. Converts the runtime's exceptions into EngineErrors whose text is the runtime's message.
// Not thread-safe: use from the thread that owns the session.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_error.h"

namespace spotra {

class SessionOutputs {
 public:
  // Runs `session` with the named inputs (same order in both spans), asking for every output.
  // The inputs are only read; shared tensors can be passed without copying.
  static EngineResult<SessionOutputs> run(Ort::Session& session, std::span<const char* const> input_names,
                                          std::span<const OrtValue* const> inputs);

  // Removes and returns the output called `name`; nullopt when the model has no such output.
  std::optional<Ort::Value> take(std::string_view name);

 private:
  std::vector<std::string> names_;
  std::vector<Ort::Value> values_;
};

}  // namespace spotra

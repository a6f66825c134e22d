/*
 * Runs an ONNX Runtime session once through the C API, asking for every output the model declares.
 * The outputs are kept paired with their names so that callers can take them one at a time.
 * Runtime exceptions and allocation failures are returned as EngineErrors instead of escaping.
 */
#include "engine/session_run.h"

#include <new>

#include "engine/ort_runtime.h"

namespace spotra {

EngineResult<SessionOutputs> SessionOutputs::run(Ort::Session& session, std::span<const char* const> input_names,
                                                 std::span<const OrtValue* const> inputs) {
  try {
    SessionOutputs out;
    Ort::AllocatorWithDefaultOptions allocator;
    const size_t count = session.GetOutputCount();
    std::vector<const char*> output_names;
    out.names_.reserve(count);
    // The runtime's allocated name is freed at the end of this expression, so it is copied into an
    // owned string. output_names then points into these strings.
    for (size_t i = 0; i < count; ++i) out.names_.emplace_back(session.GetOutputNameAllocated(i, allocator).get());
    for (const std::string& name : out.names_) output_names.push_back(name.c_str());
    std::vector<OrtValue*> raw(count, nullptr);
    out.values_.reserve(count);  // before the run: nothing can fail between the run and taking ownership
    Ort::ThrowOnError(Ort::GetApi().Run(session, nullptr, input_names.data(), inputs.data(), inputs.size(),
                                        output_names.data(), output_names.size(), raw.data()));
    // Wrapping each handle in an Ort::Value takes ownership, so the outputs are released together
    // with `out`.
    for (OrtValue* v : raw) out.values_.emplace_back(v);  // owned from here on
    return out;
  } catch (const Ort::Exception& e) {
    return ort_error(e);
  } catch (const std::bad_alloc&) {
    return EngineError("out of memory");
  }
}

std::optional<Ort::Value> SessionOutputs::take(std::string_view name) {
  for (size_t i = 0; i < names_.size(); ++i) {
    // A value already taken is a moved-from Ort::Value with a null handle. A second take of the
    // same name therefore gives nullopt.
    if (names_[i] == name && static_cast<const OrtValue*>(values_[i]) != nullptr) return std::move(values_[i]);
  }
  return std::nullopt;
}

}  // namespace spotra

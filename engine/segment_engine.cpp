// Loading of the engine: model file names, the three sessions and the tokenizer.
#include "engine/segment_engine.h"

#include <system_error>

#include "common/cpu_cores.h"
#include "common/file_io.h"
#include "common/path_util.h"
#include "engine/ort_runtime.h"
#include "engine/segment_engine_impl.h"

namespace spotra {

std::string_view device_name(Device device) {
  switch (device) {
    case Device::Cpu:
      return "Cpu";
    case Device::Cuda:
      return "Cuda";
    case Device::WebGpu:
      return "WebGpu";
  }
  return "Cpu";
}

SharedTensor share_tensor(Ort::Value value) {
  return SharedTensor(value.release(), [](OrtValue* v) { Ort::GetApi().ReleaseValue(v); });
}

EngineResult<std::filesystem::path> model_path(const std::filesystem::path& model_dir, std::string_view base_name,
                                               bool fp16) {
  std::string name(base_name);
  if (fp16) name += "_fp16";
  name += ".onnx";
  std::filesystem::path path = model_dir / name;
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);  // metadata query; a folder passes
  if (ec || status.type() == std::filesystem::file_type::not_found)
    return EngineError("model file not found: " + path_display_text(path));
  return path;
}

namespace {

// The message of a session the runtime could not create: `context`, then the path and the reason
// where either is known.
// - When the model file or its weights file cannot be opened: the first of them that cannot and
//   the system's reason ("loading image encoder: C:\m\sam3_image_encoder_fp16.onnx.data: The
//   system cannot find the file specified. (os error 2)"): a weights file missing from an
//   unfinished download, a path longer than Windows allows, a file another program holds locked.
// - Else, when the runtime's own text names the model's folder or one of its two files as a path
//   ("..." or [...], as file system errors quote them), a file system call of the runtime failed:
//   the model file and the runtime's text (a model folder whose paths pass 260 characters failed
//   so, inside the runtime, with only "loading image encoder").
// - Else the runtime refused what the files hold: `context` alone (the runtime's text stays in the
//   cause).
std::string session_failure_message(const char* context, const std::filesystem::path& model_file,
                                    const EngineError& cause) {
  const std::filesystem::path weights(model_file.native() + std::filesystem::path(".data").native());
  for (const std::filesystem::path& file : {model_file, weights}) {
    Result<InputFile> opened = InputFile::open(file);
    if (!opened.ok()) return std::string(context) + ": " + path_display_text(file) + ": " + opened.message();
  }
  std::string_view runtime = cause.message();
  if (runtime.starts_with("ort: ")) runtime.remove_prefix(5);
  for (const std::filesystem::path& named : {model_file.parent_path(), model_file, weights}) {
    const std::string shown = path_display_text(named);
    if (runtime.find('"' + shown + '"') != std::string_view::npos ||
        runtime.find('[' + shown + ']') != std::string_view::npos) {
      return std::string(context) + ": " + path_display_text(model_file) + ": " + std::string(runtime);
    }
  }
  return context;
}

// Looks up one model file and creates its session; `context` names the step on failure.
EngineResult<CreatedSession> load_model(const std::filesystem::path& model_dir, std::string_view base_name, bool fp16,
                                        Device device, unsigned threads, bool allow_spinning, const char* context) {
  auto path = model_path(model_dir, base_name, fp16);
  if (!path.ok()) return std::move(path).error();
  auto session = create_session(*path, device, SessionThreads{threads, allow_spinning});
  if (!session.ok()) {
    EngineError cause = std::move(session).error();
    std::string message = session_failure_message(context, *path, cause);
    return EngineError(std::move(message), std::move(cause));
  }
  return session;
}

}  // namespace

EngineThreads default_engine_threads() {
  // Runs of the three models never overlap, so each may use every core; a click waits for the
  // decoder, so it gets as many threads as the encoder. Idle threads do not spin: a pool left
  // spinning after one model's run takes the cores from the next model's pool, and on a machine
  // busy with other work spinning threads slow every run down (bench/model_bench compares).
  const unsigned cores = usable_cores();
  return EngineThreads{cores, cores, cores, false};
}

EngineResult<SegmentEngine> SegmentEngine::load(const std::filesystem::path& model_dir, bool fp16, Device device) {
  return load(model_dir, fp16, device, default_engine_threads());
}

EngineResult<SegmentEngine> SegmentEngine::load(const std::filesystem::path& model_dir, bool fp16, Device device,
                                                const EngineThreads& threads) {
  // Each model's path is looked up right before its own session is created; sessions created so
  // far are released on failure (they are owned by `impl`).
  auto impl = std::make_unique<Impl>();
  auto image = load_model(model_dir, "sam3_image_encoder", fp16, device, threads.image_encoder, threads.allow_spinning,
                          "loading image encoder");
  if (!image.ok()) return std::move(image).error();
  impl->image_encoder = std::move(image->session);

  auto language = load_model(model_dir, "sam3_language_encoder", fp16, device, threads.language_encoder,
                             threads.allow_spinning, "loading language encoder");
  if (!language.ok()) return std::move(language).error();
  impl->language_encoder = std::move(language->session);

  auto decoder =
      load_model(model_dir, "sam3_decoder", fp16, device, threads.decoder, threads.allow_spinning, "loading decoder");
  if (!decoder.ok()) return std::move(decoder).error();
  impl->decoder = std::move(decoder->session);

  impl->tokenizer = ClipTokenizer::builtin();

  // Report the device the sessions really run on: when the runtime refused the WebGPU provider,
  // they run on the CPU, and saying WebGpu would show the user a GPU that is not used.
  const bool all_webgpu =
      image->device == Device::WebGpu && language->device == Device::WebGpu && decoder->device == Device::WebGpu;
  return SegmentEngine(std::move(impl), all_webgpu ? Device::WebGpu : Device::Cpu);
}

SegmentEngine::SegmentEngine(std::unique_ptr<Impl> impl, Device device) : impl_(std::move(impl)), device_(device) {}
SegmentEngine::SegmentEngine(SegmentEngine&&) noexcept = default;
SegmentEngine& SegmentEngine::operator=(SegmentEngine&&) noexcept = default;
SegmentEngine::~SegmentEngine() = default;

size_t SegmentEngine::text_cache_size() const { return impl_->text_cache.size(); }

}  // namespace spotra

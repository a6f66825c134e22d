// The Batch request: one text prompt over a list of image files, every found instance written as its
// own cropped PNG cut-out "{stem}_{n}.png". One "spotra:batch-progress" per file handled, one
// "spotra:batch-done" at the end; the cancel flag is tested before each file. The worker's open
// image is neither used nor changed.
//
// A cut-out never replaces one of the batch's own input files (an input named like "photo_1.png"
// beside "photo.png"), nor the image the worker has open: that file fails with "could not save {}: {}"
// instead. Cut-outs are written whole or not at all.
#include <filesystem>
#include <new>
#include <set>
#include <string>
#include <system_error>

#include "common/image_codecs.h"
#include "common/path_util.h"
#include "desktop/cutout.h"
#include "desktop/event_payloads.h"
#include "desktop/request_handlers.h"
#include "engine/mask_postprocess.h"

namespace spotra {
namespace {

namespace fs = std::filesystem;

// The batch's input files by their resolved paths (links followed), so that no spelling of an
// output path can name one of them unnoticed.
class InputFiles {
 public:
  explicit InputFiles(const std::vector<fs::path>& paths) {
    for (const fs::path& path : paths) {
      std::error_code ec;
      fs::path resolved = fs::canonical(path, ec);
      if (!ec) resolved_.insert(std::move(resolved));
    }
  }

  bool contains(const fs::path& file) const {
    if (resolved_.empty()) return false;
    std::error_code ec;
    const fs::path resolved = fs::canonical(file, ec);  // fails at once for a file not there yet
    return !ec && resolved_.count(resolved) > 0;
  }

 private:
  std::set<fs::path> resolved_;
};

// Decodes, encodes and segments one file and writes its cut-outs; the result is the number written.
Result<uint64_t> run_file(const fs::path& input, const BatchRequest& request, const RequestScope& scope,
                          const InputFiles& inputs) {
  auto image = read_image(input);
  if (!image.ok()) return Status::error("could not open: " + image.message());

  std::vector<Detection> detections;
  {
    auto features = scope.engine.encode_image(*image);
    if (!features.ok()) return Status::error(features.error().message());
    auto found = scope.engine.segment(*features, Prompt::text_prompt(request.text));
    if (!found.ok()) return Status::error(found.error().message());
    detections = std::move(found).value();
  }

  const std::string stem = cutout_stem(input, "image");
  const fs::path folder = request.out_dir ? *request.out_dir : parent_of(input).value_or(".");
  if (Status made = ensure_directories(folder); !made.ok()) return made;

  for (size_t i = 0; i < detections.size(); ++i) {
    const Detection& detection = detections[i];
    const PixelBox box = box_to_pixels(detection.bbox, image->width, image->height);
    auto cutout = make_cutout_from_mask(*image, detection.mask, box);
    if (!cutout.ok()) return Status::error(cutout.error().message());
    const fs::path file = folder / numbered_png_name(stem, i + 1);
    Status written;
    if (inputs.contains(file)) {
      written = Status::error("the file is an input of this batch");
    } else if (scope.loaded && is_same_file(file, scope.loaded->source)) {
      written = Status::error(OPEN_IMAGE_TARGET);
    } else {
      written = write_image(file, *cutout);
    }
    if (!written.ok()) return Status::error("could not save " + path_display_text(file) + ": " + written.message());
  }
  return uint64_t{detections.size()};
}

// run_file, with anything thrown (memory exhausted) turned into the file's failure so that the run
// goes on with the next file.
Result<uint64_t> guarded_run_file(const fs::path& input, const BatchRequest& request, const RequestScope& scope,
                                  const InputFiles& inputs) {
  try {
    return run_file(input, request, scope, inputs);
  } catch (const std::bad_alloc&) {
    return Status::error("out of memory");
  } catch (const std::exception& e) {
    return Status::error(e.what());
  }
}

}  // namespace

void handle_batch(const BatchRequest& request, const RequestScope& scope) {
  scope.set_state("working");
  BatchSummary summary;
  summary.files = request.paths.size();
  summary.id = request.id;
  const InputFiles inputs(request.paths);
  for (size_t i = 0; i < request.paths.size(); ++i) {
    if (request.cancel && request.cancel->load()) {
      summary.cancelled = true;
      break;
    }
    const fs::path& input = request.paths[i];
    const Result<uint64_t> found = guarded_run_file(input, request, scope, inputs);
    BatchProgress progress{request.id, i, request.paths.size(), path_display_text(input), 0, std::nullopt};
    if (found.ok()) {
      progress.found = *found;
      summary.exported += *found;
    } else {
      progress.error = found.message();
      ++summary.failed;
    }
    scope.emit(EVENT_BATCH_PROGRESS, batch_progress_payload(progress));
  }
  scope.emit(EVENT_BATCH_DONE, batch_summary_payload(summary));
  scope.set_state("ready");
}

}  // namespace spotra

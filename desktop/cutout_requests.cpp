// The Export and Copy requests: cut-outs of the open image's current instances, written as files or
// put on the clipboard, answered on "spotra:export". Neither changes the open image or the status.
//
// Files are written in the format that their extension selects (common/image_codecs.h), each one
// whole or not at all: a failed write leaves an existing file at that path as it was. A cut-out is
// RGBA, so only PNG (what the page's save dialog offers) can hold it; other extensions fail with
// the codecs' text (JPEG: "... does not support the color type `Rgba8`") rather than lose the
// transparency that makes it a cut-out. The open image itself is never a target: writing over it
// fails with "could not save {}: it is the open image", and a separate export keeps the files it
// wrote before.
#include <filesystem>
#include <span>
#include <string>

#include "common/image_codecs.h"
#include "common/path_util.h"
#include "desktop/clipboard.h"
#include "desktop/cutout.h"
#include "desktop/event_payloads.h"
#include "desktop/request_handlers.h"

namespace spotra {
namespace {

Status could_not_save(const std::filesystem::path& file, const Status& written) {
  return Status::error("could not save " + path_display_text(file) + ": " + written.message());
}

// Writes one cut-out, unless `file` is the open image itself (under any name or link): replacing
// the photo being edited with a cut-out of it would lose the photo.
Status save_cutout(const std::filesystem::path& file, const RgbaImage& cutout, const LoadedImage& open) {
  const Status written = is_same_file(file, open.source) ? Status::error(OPEN_IMAGE_TARGET) : write_image(file, cutout);
  return written.ok() ? written : could_not_save(file, written);
}

// Writes the cut-outs; the result is the answer's `dest` text.
Result<std::string> export_cutouts(const ExportRequest& request, const LoadedImage& open) {
  const std::span<const uint64_t> indices = request.indices;
  if (request.separate && indices.size() >= 2) {
    // One "{stem}_{n}.png" per instance, n being the position in the list; the first failure ends
    // the export and the files written before it stay.
    const std::string stem = cutout_stem(request.dest, "cutout");
    const std::filesystem::path folder = parent_of(request.dest).value_or(".");
    for (size_t i = 0; i < indices.size(); ++i) {
      auto cutout = build_cutout(open.image, open.detections, indices.subspan(i, 1), request.crop);
      if (!cutout.ok()) return cutout.status();
      const std::filesystem::path file = folder / numbered_png_name(stem, i + 1);
      if (Status saved = save_cutout(file, *cutout, open); !saved.ok()) return saved;
    }
    return std::to_string(indices.size()) + " files in " + path_display_text(folder);
  }
  auto cutout = build_cutout(open.image, open.detections, indices, request.crop);
  if (!cutout.ok()) return cutout.status();
  if (Status saved = save_cutout(request.dest, *cutout, open); !saved.ok()) return saved;
  return path_display_text(request.dest);
}

Status copy_to_clipboard(const CopyRequest& request, const LoadedImage& open, Clipboard* clipboard) {
  auto cutout = build_cutout(open.image, open.detections, request.indices, /*crop=*/true);
  if (!cutout.ok()) return cutout.status();
  const Status put = clipboard ? clipboard->put_image(*cutout) : Status::error(CLIPBOARD_UNAVAILABLE);
  if (!put.ok()) return Status::error("clipboard: " + put.message());
  return Status();
}

void answer(const RequestScope& scope, uint64_t id, const Result<std::string>& dest) {
  scope.emit(EVENT_EXPORT, dest.ok() ? export_result_payload(id, true, *dest, std::nullopt)
                                     : export_result_payload(id, false, std::nullopt, dest.message()));
}

}  // namespace

void handle_export(const ExportRequest& request, const RequestScope& scope) {
  if (!scope.loaded) return answer(scope, request.id, Status::error("no image open"));
  answer(scope, request.id, export_cutouts(request, *scope.loaded));
}

void handle_copy(const CopyRequest& request, const RequestScope& scope) {
  if (!scope.loaded) return answer(scope, request.id, Status::error("no image open"));
  const Status copied = copy_to_clipboard(request, *scope.loaded, scope.app.clipboard);
  answer(scope, request.id, copied.ok() ? Result<std::string>("clipboard") : Result<std::string>(copied));
}

}  // namespace spotra

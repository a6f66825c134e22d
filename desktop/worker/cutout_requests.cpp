// The Export and Copy requests: cut-outs of the open image's current instances, written as files or
// put on the clipboard, answered on "spotra:export". Neither changes the open image or the status.
//
// Files are written in the format that their extension selects (common/image_codecs.h), each one
// whole or not at all: a failed write leaves an existing file at that path as it was. A cut-out is
// RGBA, so only PNG (what the page's save dialog offers) can hold it; other extensions fail with
// the codecs' text (JPEG: "... does not support the color type `Rgba8`") rather than lose the
// transparency that makes it a cut-out. The open image itself is never a target: writing over it
// fails with "could not save {}: it is the open image", and a separate export keeps the files it
// wrote before. The destination folder is opened once and every file written inside the folder so
// opened (common/output_folder.h); a separate export builds cut-out n + 1 while file n is written
// (common/png_series_writer.h).
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "common/image_codecs.h"
#include "common/output_folder.h"
#include "common/path_util.h"
#include "common/png_series_writer.h"
#include "desktop/host/clipboard.h"
#include "desktop/worker/cutout.h"
#include "desktop/contract/event_payloads.h"
#include "desktop/worker/request_handlers.h"

namespace spotra {

Status could_not_save(const std::filesystem::path& file, const Status& why) {
  return Status::error("could not save " + path_display_text(file) + ": " + why.message());
}

bool is_open_image(const std::optional<FileIdentity>& target, const LoadedImage& open) {
  return open.source && target == open.source;
}

namespace {

// One file for all chosen instances at `dest`, in the format its extension selects. The folder is
// opened once and the file written inside it.
Status save_cutout(const std::filesystem::path& dest, const RgbaImage& cutout, const LoadedImage& open) {
  const std::filesystem::path name = dest.filename();
  Result<OutputFolder> folder = OutputFolder::open(dest.parent_path());
  if (folder.ok() && is_open_image(folder->identity_of(name), open))
    return could_not_save(dest, Status::error(OPEN_IMAGE_TARGET));
  // The codecs' word on the extension comes before the folder's.
  if (Result<ImageFormat> format = image_format_for_path(dest); !format.ok())
    return could_not_save(dest, format.status());
  if (!folder.ok()) return could_not_save(dest, folder.status());
  const Status written = write_image(*folder, name, cutout);
  return written.ok() ? written : could_not_save(dest, written);
}

// One "{stem}_{n}.png" per instance, n being the position in the list. Cut-out n + 1 is built while
// file n is written; the first failure ends the export and the files written before it stay.
Result<std::string> export_separate(const ExportRequest& request, const LoadedImage& open) {
  const std::span<const uint64_t> indices = request.indices;
  const std::string stem = cutout_stem(request.dest, "cutout");
  const std::filesystem::path folder_path = parent_of(request.dest).value_or(".");
  Result<OutputFolder> folder = OutputFolder::open(folder_path);
  std::optional<Status> stopped;  // a failure before a file was handed to the writer
  {
    std::optional<PngSeriesWriter> writer;
    if (folder.ok()) writer.emplace(*folder);
    for (size_t i = 0; i < indices.size() && !stopped; ++i) {
      auto cutout = build_cutout(open.image, open.detections, indices.subspan(i, 1), request.crop);
      const std::filesystem::path name = numbered_png_name(stem, i + 1);
      if (!cutout.ok()) {
        stopped = cutout.status();
      } else if (!folder.ok()) {
        stopped = could_not_save(folder_path / name, folder.status());
      } else if (is_open_image(folder->identity_of(name), open)) {
        stopped = could_not_save(folder->file_path(name), Status::error(OPEN_IMAGE_TARGET));
      } else if (!writer->add(name, std::move(*cutout))) {
        break;
      }
    }
    // A failed file comes before whatever stopped the export after it.
    if (writer) {
      if (auto failed = writer->finish()) return could_not_save(folder->file_path(failed->name), failed->status);
    }
  }
  if (stopped) return *stopped;
  return std::to_string(indices.size()) + " files in " + path_display_text(folder_path);
}

// Writes the cut-outs; the result is the answer's `dest` text.
Result<std::string> export_cutouts(const ExportRequest& request, const LoadedImage& open) {
  if (request.separate && request.indices.size() >= 2) return export_separate(request, open);
  auto cutout = build_cutout(open.image, open.detections, request.indices, request.crop);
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

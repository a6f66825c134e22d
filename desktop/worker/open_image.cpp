// The Open request: decode the file, write its preview JPEG, encode it, make it the open image.
#include <string>

#include "common/image_codecs.h"
#include "common/path_util.h"
#include "common/preview_resize.h"
#include "desktop/contract/event_payloads.h"
#include "desktop/worker/request_handlers.h"

namespace spotra {
namespace {

// Steps that can fail, in order; the first failure's text goes to the page.
Result<LoadedImage> open_and_preview(const OpenRequest& request, const RequestScope& scope, OpenedImage& opened) {
  auto image = read_image(request.path);
  if (!image.ok()) return Status::error("could not open image: " + image.message());
  std::optional<FileIdentity> source = file_identity(request.path);

  auto cache = scope.app.services->app_cache_dir();
  if (!cache.ok()) return cache.status();
  const std::filesystem::path view = *cache / "view";
  if (Status made = ensure_directories(view); !made.ok()) return made;
  const std::filesystem::path preview_path = view / (std::to_string(request.id) + ".jpg");

  const auto [preview_width, preview_height] = preview_size(image->width, image->height);
  Status written = (preview_width == image->width && preview_height == image->height)
                       ? write_image(preview_path, *image)
                       : write_image(preview_path, resize_triangle(*image, preview_width, preview_height));
  if (!written.ok()) return written;

  auto features = scope.engine.encode_image(*image);
  if (!features.ok()) return Status::error(features.error().message());

  opened = {request.id, image->width, image->height, path_display_text(preview_path)};
  return LoadedImage{std::move(image).value(), {}, std::move(features).value(), source};
}

}  // namespace

void handle_open(const OpenRequest& request, const RequestScope& scope) {
  scope.set_state("working");
  OpenedImage opened;
  auto loaded = open_and_preview(request, scope, opened);
  if (loaded.ok()) {
    scope.emit(EVENT_OPENED, opened_payload(opened));
    scope.loaded = std::move(loaded).value();
  } else {
    // The previous image and its detections stay open.
    scope.emit(EVENT_OPENED_ERROR, open_failure_payload(request.id, loaded.message()));
  }
  scope.set_state("ready");
}

}  // namespace spotra

#include "desktop/worker/cutout.h"

#include <algorithm>
#include <new>
#include <optional>
#include <vector>

#include "common/path_util.h"
#include "common/utf8_text.h"
#include "engine/mask_postprocess.h"

namespace spotra {
namespace {

// The union of the instances' pixel boxes: smallest left and top, largest right and bottom.
PixelBox union_box(const RgbImage& image, std::span<const Detection> detections, std::span<const uint64_t> indices) {
  PixelBox box = box_to_pixels(detections[indices[0]].bbox, image.width, image.height);
  for (uint64_t index : indices.subspan(1)) {
    const PixelBox next = box_to_pixels(detections[index].bbox, image.width, image.height);
    box.left = std::min(box.left, next.left);
    box.top = std::min(box.top, next.top);
    box.right = std::max(box.right, next.right);
    box.bottom = std::max(box.bottom, next.bottom);
  }
  return box;
}

// The pixels of `region` as an image of their own; parts outside `image` are black.
RgbImage copy_region(const RgbImage& image, const CutoutRegion& region) {
  RgbImage out{region.width, region.height, PixelVector(size_t{region.width} * region.height * 3, 0)};
  if (region.left >= image.width || region.top >= image.height) return out;
  const size_t columns = std::min(region.width, image.width - region.left);
  const size_t rows = std::min(region.height, image.height - region.top);
  for (size_t r = 0; r < rows; ++r) {
    const uint8_t* src = image.pixels.data() + ((region.top + r) * size_t{image.width} + region.left) * 3;
    std::copy_n(src, columns * 3, out.pixels.data() + r * region.width * 3);
  }
  return out;
}

// Several instances: their masks are upsampled over the cut-out's region only and folded into one
// running maximum; the cut-out is then that region of the image with the combined mask, which
// gives exactly the pixels of make_cutout over a full-size combined mask.
Result<RgbaImage> combine_instances(const RgbImage& image, std::span<const Detection> detections,
                                    std::span<const uint64_t> distinct, std::optional<PixelBox> crop) {
  const CutoutRegion region = cutout_region(image.width, image.height, crop);
  std::vector<float> combined(size_t{region.width} * region.height, 0.0f);
  for (uint64_t index : distinct) {
    auto mask = upsample_mask_region(detections[index].mask, image.width, image.height, region);
    if (!mask.ok()) return Status::error(mask.error().message());
    for (size_t i = 0; i < combined.size(); ++i) {
      const float v = (*mask)[i];
      if (v > combined[i]) combined[i] = v;  // false for NaN: the pixel keeps its value
    }
  }
  const bool whole =
      region.left == 0 && region.top == 0 && region.width == image.width && region.height == image.height;
  auto cutout = whole ? make_cutout(image, combined, std::nullopt)
                      : make_cutout(copy_region(image, region), combined, std::nullopt);
  if (!cutout.ok()) return Status::error(cutout.error().message());
  return std::move(cutout).value();
}

}  // namespace

Result<RgbaImage> build_cutout(const RgbImage& image, std::span<const Detection> detections,
                               std::span<const uint64_t> indices, bool crop) {
  if (indices.empty()) return Status::error("nothing selected");
  for (uint64_t index : indices) {
    if (index >= detections.size()) return Status::error("instance " + std::to_string(index) + " out of range");
  }
  try {
    const std::optional<PixelBox> box =
        crop ? std::optional<PixelBox>(union_box(image, detections, indices)) : std::nullopt;
    std::vector<uint64_t> distinct(indices.begin(), indices.end());
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    if (distinct.size() > 1) return combine_instances(image, detections, distinct, box);
    // One instance: the maximum with the zero mask changes no alpha (negative and NaN values give
    // alpha 0 either way), so the detection's own mask serves.
    auto cutout = make_cutout_from_mask(image, detections[distinct[0]].mask, box);
    if (!cutout.ok()) return Status::error(cutout.error().message());
    return std::move(cutout).value();
  } catch (const std::bad_alloc&) {
    return Status::error("out of memory for a cut-out of " + std::to_string(image.width) + " x " +
                         std::to_string(image.height) + " pixels");
  }
}

std::string cutout_stem(const std::filesystem::path& path, std::string_view fallback) {
  const auto stem = file_stem_of(path);
  if (stem && !stem->empty() && is_valid_utf8(stem->native())) return stem->native();
  return std::string(fallback);
}

std::string numbered_png_name(std::string_view stem, uint64_t n) {
  return std::string(stem) + "_" + std::to_string(n) + ".png";
}

}  // namespace spotra

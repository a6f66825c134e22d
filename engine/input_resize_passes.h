// The passes of the encoder-input resize (image_resize.h), shared by the whole-image resize and the
// streamed one (input_planes_writer.h), so that both give the same bytes from the same arithmetic.
//
// Down first (every image of ordinary shape): each output row runs the column pass over the source
// rows it reads, then the row pass into the three planes. Rows wider than a block are worked
// through in blocks of output columns (TriangleBlock), so a thread holds the column sums of one
// block, not of a whole row: memory does not grow with the width.
//
// Across first (very wide, short images): computing the column sums of all 1008 output rows over
// the whole width would cost about 12,000 operations per source column whatever the height (a
// minute and more for a 100,000,000 x 1 strip), so such images run the same two passes the other
// way round: each source row is reduced to its 1008 column sums first (unrounded floats), then
// every output row runs the vertical pass over those sums and rounds. Each value is the same
// arithmetic as the down-first passes on the image turned on its side, and the cost follows the
// pixel count. The two orders round differently in the last bits of the floats, so a byte of such
// an image may differ by one from what the down-first order gives; every image whose down-first
// resize costs less than ACROSS_MIN_WORK (all images up to 66,000 pixels wide, and any image as
// tall as the input) takes the down-first order.
//
// Thread safety: pure functions over their arguments; they run their work on the thread pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/triangle_filter.h"
#include "engine/types.h"

namespace spotra {

// Multiply-adds per channel under which an image always takes the down-first order.
inline constexpr uint64_t ACROSS_MIN_WORK = uint64_t{1} << 28;

// Floats per source row of the across-first sums: 1008 pixels of four lanes (the fourth unused).
inline constexpr size_t ACROSS_ROW_FLOATS = size_t{INPUT_SIDE} * 4;

struct InputResizePlan {
  uint32_t width = 0;
  uint32_t height = 0;
  bool across_first = false;
  TriangleTaps vertical;              // height to 1008
  TriangleTaps horizontal;            // width to 1008
  std::vector<TriangleBlock> blocks;  // of `horizontal`, for the down-first passes
  size_t block_floats = 0;            // column sums of the largest block, plus one float
};

// The taps and the order for a width x height image. Throws std::bad_alloc when memory runs out.
// REQUIRES: width > 0 and height > 0.
InputResizePlan plan_input_resize(uint32_t width, uint32_t height);

// Down first: output rows begin .. end - 1 into `planes` (INPUT_BYTES), from source rows held
// `stride` bytes apart, source row r at rows + (r - base) x stride; they must include every row
// that those output rows read. Throws std::bad_alloc when memory runs out.
void write_down_first(const InputResizePlan& plan, const uint8_t* rows, uint32_t base, size_t stride, uint32_t begin,
                      uint32_t end, uint8_t* planes);

// Across first, step one: source rows begin .. end - 1 (row `begin` at `rows`, `stride` bytes
// apart) to their column sums, source row r at sums + r x ACROSS_ROW_FLOATS.
void sum_across(const InputResizePlan& plan, const uint8_t* rows, size_t stride, uint32_t begin, uint32_t end,
                float* sums);
// Step two: every output row into `planes` from the sums of all source rows.
void write_across_first(const InputResizePlan& plan, const float* sums, uint8_t* planes);

}  // namespace spotra

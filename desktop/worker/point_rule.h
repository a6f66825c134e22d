// The point rule: which detection a click on the image keeps.
//
// Thread safety: pure function.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "engine/types.h"

namespace spotra {

// The grid cell of a normalised coordinate: trunc(v * 288) in 32-bit float, 0 when negative or
// NaN, at most 287.
size_t point_cell(float v);

// The index of the first detection (in the given order) whose mask value at the clicked cell is
// above 0.5; else of the first whose box contains the point (edges included); else nothing.
// A mask too short to hold the cell does not cover it.
std::optional<size_t> pick_point_detection(const std::vector<Detection>& detections, float x, float y);

}  // namespace spotra

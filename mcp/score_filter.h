// filter_by_score: keeps the detections whose score reaches a minimum, in place.
//
// Thread safety: a pure function over the list it is given.
#pragma once

#include <vector>

#include "engine/types.h"

namespace spotra::mcp {

// Keeps, in their order, the detections with score >= min_score (an ordered comparison: a NaN
// score or a NaN minimum keeps nothing); the others are destroyed at once. Works in the list's
// own storage: kept detections are moved forward (their masks are not copied) and the capacity
// stays. Allocates nothing.
std::vector<Detection> filter_by_score(std::vector<Detection> detections, float min_score);

}  // namespace spotra::mcp

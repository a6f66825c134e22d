// Base64 with the standard alphabet (A-Z, a-z, 0-9, '+', '/'), '=' padding, no line breaks.
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace spotra {

std::string base64_encode(std::span<const uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Decodes padded standard Base64; fails (InvalidArgument) on any other character, a wrong length
// or misplaced padding.
Result<std::vector<uint8_t>> base64_decode(std::string_view text);

}  // namespace spotra

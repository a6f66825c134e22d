// The content type of a served file, chosen by its extension (case-insensitive).
// Thread safety: pure function.
#pragma once

#include <string_view>

namespace spotra {

// "text/html", "text/javascript", "image/jpeg", ...; "application/octet-stream" for anything
// unknown or without an extension.
std::string_view content_type_for(std::string_view path);

}  // namespace spotra

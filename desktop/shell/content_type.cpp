/*
 * Maps a path's extension to a content type by a linear search of a fixed table, falling back to
 * application/octet-stream.
 */
#include "desktop/shell/content_type.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace spotra {

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> TYPES{{
      {"html", "text/html"},  {"htm", "text/html"},         {"js", "text/javascript"},   {"mjs", "text/javascript"},
      {"css", "text/css"},    {"json", "application/json"}, {"map", "application/json"}, {"svg", "image/svg+xml"},
      {"png", "image/png"},   {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},      {"gif", "image/gif"},
      {"webp", "image/webp"}, {"ico", "image/x-icon"},      {"woff", "font/woff"},       {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},    {"wasm", "application/wasm"}, {"txt", "text/plain"},       {"bmp", "image/bmp"},
  }};
  const size_t slash = path.rfind('/');
  // Only the last segment is searched for a dot, so in "/dir.d/noext" the directory's dot is
  // ignored.
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // A trailing dot, as in "/a.", counts as no extension.
  if (dot == std::string_view::npos || dot + 1 == name.size()) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  // Lowered through unsigned char so bytes above 127 are valid for tolower; "JPG" then matches
  // "jpg".
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [known, type] : TYPES) {
    if (known == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace spotra

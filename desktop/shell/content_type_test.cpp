/*
 * Table test of content_type_for covering case folding, dotted directory names, a trailing dot and
 * unknown extensions.
 */
#include "desktop/shell/content_type.h"

#include <gtest/gtest.h>

namespace spotra {
namespace {

TEST(ContentType, ByExtension) {
  const struct {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-B1IChJmy.js", "text/javascript"},
      {"/assets/index-DHOGFUDC.css", "text/css"},
      {"/view/12.JPG", "image/jpeg"},
      {"/view/12.jpeg", "image/jpeg"},
      {"/a.png", "image/png"},
      {"/a.svg", "image/svg+xml"},
      {"/a.webp", "image/webp"},
      {"/a.json", "application/json"},
      {"/a.woff2", "font/woff2"},
      {"/a.wasm", "application/wasm"},
      {"/noext", "application/octet-stream"},
      {"/dir.d/noext", "application/octet-stream"},
      {"/a.", "application/octet-stream"},
      {"/a.unknown", "application/octet-stream"},
  };
  // Each failure names its path, since one loop checks every case.
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace spotra

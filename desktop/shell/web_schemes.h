// The two URI schemes the web view reads through the program:
//   spotra://localhost/...  the page's embedded files (HTML responses carry the content policy)
//   asset://localhost/<encoded absolute path>  preview images below the application cache's
//                                               folder "view", read-only, byte ranges honoured
//
// Thread safety: registered and served on the main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>

#include "desktop/shell/asset_source.h"

namespace spotra {

struct SchemeSources {
  std::shared_ptr<const AssetSource> assets;
  std::string policy;                    // the configured content security policy
  std::filesystem::path preview_folder;  // $APPCACHE/view
};

// Registers both schemes on `context` (secure, CORS-enabled) and serves them from `sources`,
// which must outlive the context.
void register_web_schemes(WebKitWebContext* context, const SchemeSources* sources);

}  // namespace spotra

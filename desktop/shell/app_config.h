// The desktop program's application configuration, compiled in: identity, the one window "main",
// the page assets and their content security policy, the local-file scope, the page's grants, the
// package information and the default window icon. build_context() assembles it once at start-up.
//
// Thread safety: the constants are immutable; build_context is a pure function of its argument and
// the context it returns is a plain value, moved to the main thread whole.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/app_identity.h"
#include "desktop/shell/asset_source.h"

namespace spotra {

inline constexpr std::string_view PRODUCT_NAME = APP_PRODUCT_NAME;
inline constexpr std::string_view APP_VERSION = DESKTOP_VERSION;
inline constexpr std::string_view PACKAGE_NAME = DESKTOP_PACKAGE_NAME;
inline constexpr std::string_view PACKAGE_DESCRIPTION = DESKTOP_PACKAGE_DESCRIPTION;
// The MCP server shipped in the same folder as the program (never started by it).
inline constexpr std::string_view SIDECAR_PROGRAM = MCP_EXECUTABLE_NAME;

struct SemanticVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  std::string pre_release;
  std::string build;
  bool operator==(const SemanticVersion&) const = default;
};

// "major.minor.patch[-pre][+build]"; nothing for anything else.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct WindowConfig {
  std::string label = "main";
  std::string start_page = "index.html";
  std::string title = std::string(PRODUCT_NAME);
  double width = 1100;
  double height = 760;
  double min_width = 760;
  double min_height = 540;
  bool resizable = true;
  bool decorations = true;
  bool file_drop = true;
  bool keyboard_zoom = false;
  bool private_browsing = false;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The default window icon: 32 x 32, 8-bit RGBA, rows top to bottom.
inline constexpr int DEFAULT_ICON_SIDE = 32;
std::span<const uint8_t> default_window_icon();

struct AppContext {
  std::string identifier;
  WindowConfig window;
  std::string content_security_policy;
  std::string local_file_scope;  // "$APPCACHE/view/**"
  std::shared_ptr<const AssetSource> assets;
  PackageInfo package;
  std::span<const uint8_t> icon_rgba;
};

// Assembles the application context around `assets`. Reads nothing else.
AppContext build_context(std::shared_ptr<const AssetSource> assets);

}  // namespace spotra

/*
 * Builds the compiled-in application context from constants and parses the version text it
 * carries; the window keeps WindowConfig's defaults and the authors stay empty.
 */
#include "desktop/shell/app_config.h"

#include <charconv>

#include "common/folders.h"
#include "desktop/shell/content_policy.h"

namespace spotra {
namespace {

#include "desktop/shell/icons/default_icon_rgba.inc"

// Fails the build unless the embedded icon holds exactly 32 x 32 pixels of four bytes each, 4096
// bytes in all.
static_assert(sizeof(DEFAULT_ICON_RGBA) == DEFAULT_ICON_SIDE * DEFAULT_ICON_SIDE * 4);

bool parse_number(std::string_view text, unsigned& out) {
  // Rejects empty parts and leading zeros, so "0" passes but "01" does not; from_chars then
  // rejects signs, overflow and any trailing character.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), out);
  return err == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::span<const uint8_t> default_window_icon() { return DEFAULT_ICON_RGBA; }

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  // The build suffix is cut off first, so a '-' inside it never counts as the pre-release dash:
  // "1.2.3+a-b" has build "a-b" and no pre-release.
  if (const size_t plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (v.build.empty()) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (v.pre_release.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  const size_t dot1 = text.find('.');
  // Trace "1.22.3": dot1 = 1 and dot2 = 4, giving "1", "22" and "3"; a third dot stays in the
  // patch part and makes it fail.
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : text.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return std::nullopt;
  if (!parse_number(text.substr(0, dot1), v.major) || !parse_number(text.substr(dot1 + 1, dot2 - dot1 - 1), v.minor) ||
      !parse_number(text.substr(dot2 + 1), v.patch)) {
    return std::nullopt;
  }
  return v;
}

AppContext build_context(std::shared_ptr<const AssetSource> assets) {
  AppContext context;
  context.identifier = APP_IDENTIFIER;
  context.content_security_policy = std::string(CONTENT_SECURITY_POLICY);
  context.local_file_scope = "$APPCACHE/view/**";
  context.assets = std::move(assets);
  context.package.name = std::string(PRODUCT_NAME);
  // A version text that does not parse leaves 0.0.0 with empty suffixes rather than stopping
  // start-up.
  context.package.version = parse_semantic_version(APP_VERSION).value_or(SemanticVersion{});
  context.package.description = std::string(PACKAGE_DESCRIPTION);
  context.package.package_name = std::string(PACKAGE_NAME);
  context.icon_rgba = default_window_icon();
  return context;
}

}  // namespace spotra

/*
 * Holds fixed tables of granted and refused shell services, and the checks built on them. A
 * service call is granted only when the window label, the page origin and the granted table all
 * agree. A web address may be opened only when it matches a link-scope pattern under a small glob
 * matcher.
 */
#include "desktop/shell/permissions.h"

#include <algorithm>
#include <array>

namespace spotra {
namespace {

constexpr std::array<std::string_view, 16> GRANTED = {
    "app:name",          "app:version",  "app:identifier",      "event:listen",
    "event:unlisten",    "event:emit",   "event:emit-to",       "dialog:message",
    "dialog:open",       "dialog:save",  "opener:open-url",     "window:inner-size",
    "window:outer-size", "window:title", "window:is-maximized", "window:toggle-maximize",
};

// check_service consults only GRANTED, so these names are refused exactly like unknown ones.
constexpr std::array<std::string_view, 12> REFUSED = {
    "dialog:confirm",       "dialog:ask",          "opener:open-path",      "opener:reveal-item",
    "clipboard:write-text", "clipboard:read-text", "clipboard:write-image", "clipboard:read-image",
    "window:set-title",     "window:close",        "window:start-dragging", "window:set-size",
};

}  // namespace

std::span<const std::string_view> granted_services() { return GRANTED; }
std::span<const std::string_view> refused_services() { return REFUSED; }

bool is_own_page(std::string_view page_uri) {
  // The trailing slash stops a host that merely starts with the origin, such as localhostx, and
  // the bare origin without a path is refused too.
  const std::string prefix = std::string(PAGE_ORIGIN) + "/";
  return page_uri.substr(0, prefix.size()) == prefix;
}

Status check_service(std::string_view service, std::string_view window_label, std::string_view page_uri) {
  const bool granted = window_label == MAIN_WINDOW_LABEL && is_own_page(page_uri) &&
                       std::find(GRANTED.begin(), GRANTED.end(), service) != GRANTED.end();
  if (granted) return Status();
  return Status::error("Command " + std::string(service) + " not allowed by ACL");
}

std::span<const std::string> link_scope() {
  static const std::array<std::string, 2> scope = {std::string(MAKER_SITE) + "/*", std::string(MAKER_SITE)};
  return scope;
}

bool scope_pattern_matches(std::string_view pattern, std::string_view text) {
  // Iterative glob with backtracking to the last "*".
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // After the loop skips trailing stars, which may match nothing, "*" matches empty text.
  return p == pattern.size();
}

Status check_open_url(std::string_view url) {
  for (const std::string& pattern : link_scope()) {
    if (scope_pattern_matches(pattern, url)) return Status();
  }
  return Status::error("Not allowed to open url " + std::string(url));
}

}  // namespace spotra

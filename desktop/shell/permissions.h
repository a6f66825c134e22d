// What the page may call of the shell's own services, and where it may send the user's browser.
//
// A page call whose name has a ":" is a shell service ("dialog:open", "opener:open-url", ...) and
// runs only when it is granted to the calling window and the page comes from the program's own
// origin; the program's commands (names without ":") are not checked here. The one scoped service,
// opening a web address, opens only addresses matching the link scope.
//
// Thread safety: pure functions over constant tables.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace spotra {

// The window every grant is given to, and the page origin it must show.
inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
inline constexpr std::string_view PAGE_ORIGIN = "spotra://localhost";

// The maker's website: the link scope allows it and every address below it.
inline constexpr std::string_view MAKER_SITE = "https://korvane.com";

// The service names granted to the window "main", and the names the shell knows but refuses.
std::span<const std::string_view> granted_services();
std::span<const std::string_view> refused_services();

// Ok when the page in window `window_label` showing `page_uri` may call the service `service`;
// otherwise the refusal "Command {service} not allowed by ACL".
Status check_service(std::string_view service, std::string_view window_label, std::string_view page_uri);

// Whether `page_uri` is a page of the program's own origin ("spotra://localhost/...").
bool is_own_page(std::string_view page_uri);

// The link scope's allow list, in order: MAKER_SITE + "/*", then MAKER_SITE.
std::span<const std::string> link_scope();

// Whether `pattern` matches `text` wholly; "*" stands for any text (also none).
bool scope_pattern_matches(std::string_view pattern, std::string_view text);

// Ok when `url` matches an entry of the link scope; otherwise "Not allowed to open url {url}".
Status check_open_url(std::string_view url);

}  // namespace spotra

// The page's content security policy and how it is applied to an HTML response.
//
// The configured policy names what the page may load: everything from its own origin, images also
// from the local-file protocol and data addresses, inline style attributes. Applying it to a page
// adds the "script-src" directive: 'self', one fresh nonce per nonce placeholder found in the
// HTML (the placeholder is replaced by the nonce), the global script hashes, then the page's
// inline-script hashes; style nonces go to "style-src" the same way.
//
// Thread safety: pure functions, apart from the nonce source the caller passes in.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace spotra {

// The configured policy, before the shell's additions.
inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; img-src 'self' asset: asset://localhost data:; style-src 'self' 'unsafe-inline'";

// Placeholders an HTML page may carry where a nonce belongs, e.g. <script nonce="...">.
inline constexpr std::string_view SCRIPT_NONCE_PLACEHOLDER = "__SPOTRA_SCRIPT_NONCE__";
inline constexpr std::string_view STYLE_NONCE_PLACEHOLDER = "__SPOTRA_STYLE_NONCE__";

struct PolicedPage {
  std::string html;    // the page with its nonce placeholders replaced
  std::string header;  // the value of its Content-Security-Policy header
};

// Applies `policy` to `html`. `make_nonce` gives a fresh random nonce per call (Base64 text).
PolicedPage apply_content_policy(std::string_view policy, std::string html,
                                 const std::vector<std::string>& script_hashes,
                                 const std::vector<std::string>& inline_script_hashes,
                                 const std::function<std::string()>& make_nonce);

// 16 random bytes in standard Base64, for a nonce source.
std::string random_nonce();

}  // namespace spotra

// The hash source of a script as a content security policy names it: "'sha256-" + the standard
// Base64 of the SHA-256 digest of the script's bytes + "'".
// Thread safety: pure function.
#pragma once

#include <string>
#include <string_view>

namespace spotra {

std::string script_hash_source(std::string_view script);

}  // namespace spotra

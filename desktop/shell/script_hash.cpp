/*
 * Feeds the script's bytes to a GLib SHA-256 checksum, reads the 32-byte digest into a buffer of
 * that size, Base64-encodes it and wraps it as 'sha256-…' in single quotes.
 */
#include "desktop/shell/script_hash.h"

#include <glib.h>

#include <cstdint>

#include "common/base64.h"

namespace spotra {

std::string script_hash_source(std::string_view script) {
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(script.data()), static_cast<gssize>(script.size()));
  uint8_t digest[32];
  gsize length = sizeof digest;
  g_checksum_get_digest(checksum, digest, &length);
  g_checksum_free(checksum);
  return "'sha256-" + base64_encode(std::span<const uint8_t>(digest, length)) + "'";
}

}  // namespace spotra

/*
 * Converts bytes to padded standard Base64 and back. Encoding turns each whole 3-byte group into 4
 * characters, then pads a tail of one or two bytes with '='. Decoding builds a reverse table from
 * the same alphabet on each call, needs a length that is a multiple of 4, and reads padding only
 * in the final quartet.
 */
#include "common/base64.h"

namespace spotra {

namespace {
constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64_encode(std::span<const uint8_t> bytes) {
  std::string out;
  // Every 3 input bytes, and any tail of 1 or 2, take 4 characters: 4 bytes give (4+2)/3*4 = 8.
  out.resize((bytes.size() + 2) / 3 * 4);
  char* o = out.data();
  size_t i = 0;
  const size_t n = bytes.size();
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    *o++ = ALPHABET[v >> 18];
    *o++ = ALPHABET[(v >> 12) & 63];
    *o++ = ALPHABET[(v >> 6) & 63];
    *o++ = ALPHABET[v & 63];
  }
  // One leftover byte gives two characters and "=="; two leftover bytes give three characters and
  // "=".
  if (i < n) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (i + 1 < n) v |= uint32_t{bytes[i + 1]} << 8;
    *o++ = ALPHABET[v >> 18];
    *o++ = ALPHABET[(v >> 12) & 63];
    *o++ = i + 1 < n ? ALPHABET[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::vector<uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return Status::invalid_argument("base64: length is not a multiple of 4");
  // Bytes outside the alphabet stay at -1, which the loop below refuses.
  int8_t table[256];
  for (auto& t : table) t = -1;
  for (int k = 0; k < 64; ++k) table[static_cast<uint8_t>(ALPHABET[k])] = static_cast<int8_t>(k);
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    // A '=' anywhere else is not in the table, so it fails as an invalid character.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      // Padded positions shift in zero bits, so the real bits stay at the top of the 24.
      if (k >= 4 - pad) {
        v <<= 6;
        continue;
      }
      int8_t d = table[static_cast<uint8_t>(text[i + k])];
      if (d < 0) return Status::invalid_argument("base64: invalid character");
      v = v << 6 | static_cast<uint32_t>(d);
    }
    out.push_back(static_cast<uint8_t>(v >> 16));
    // For example, "QQ==" has pad 2: v is 16 << 18, so only v >> 16 = 0x41 ('A') is kept.
    if (pad < 2) out.push_back(static_cast<uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

}  // namespace spotra

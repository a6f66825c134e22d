/*
 * Serves the page's packed files: request paths are percent-decoded and normalised into table
 * keys, looked up with fallbacks, and decompressed on every lookup by a streaming Brotli decoder.
 * The table views the caller's PackedAsset paths and bytes without copying them, and the
 * inline-script hashes sit in a map searchable by string_view.
 */
#include "desktop/shell/asset_source.h"

#include <brotli/decode.h>

#include "common/utf8_text.h"

namespace spotra {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Any non-hex character gives -1, which makes percent_decode leave the whole escape as written.
  return -1;
}

std::optional<std::string> brotli_decompress(const unsigned char* data, size_t size) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  size_t available_in = size;
  const uint8_t* next_in = data;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Each pass drains up to 16384 bytes into the output; the loop stops on success, on error or on
  // a need for more input.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buffer[16384];
    size_t available_out = sizeof buffer;
    uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
  }
  // A stream that ends early asks for more input, which there is none of: that is a broken stream.
  const bool ok = result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0;
  BrotliDecoderDestroyInstance(state);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // "%41" becomes 'A' (4 * 16 + 1 = 65); "%4G", or a '%' among the last two characters, is
    // copied as is.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string asset_key(std::string_view request_path) {
  if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  // Decoding comes before splitting, so "%2F" acts as a separator: "/a%2Fb" gives "/a/b".
  const std::string decoded = to_valid_utf8(percent_decode(request_path));
  std::string key;
  size_t start = 0;
  // "/assets//./index.js/" loses its final '/', then the parts "", "assets", "", "." and
  // "index.js" give "/assets/index.js".
  while (start <= decoded.size()) {
    size_t end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    const std::string_view part(decoded.data() + start, end - start);
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    start = end + 1;
  }
  return key.empty() ? "/index.html" : key;
}

AssetSource::AssetSource(std::span<const PackedAsset> assets, std::vector<std::string> script_hashes,
                         std::map<std::string, std::vector<std::string>> inline_script_hashes)
    : script_hashes_(std::move(script_hashes)),
      inline_script_hashes_(inline_script_hashes.begin(), inline_script_hashes.end()) {
  // emplace keeps the first asset of a repeated path.
  for (const PackedAsset& asset : assets) table_.emplace(asset.path, asset);
}

std::optional<std::string> AssetSource::get(std::string_view key) const {
  const auto it = table_.find(key);
  if (it == table_.end()) return std::nullopt;
  return brotli_decompress(it->second.data, it->second.size);
}

std::optional<FoundAsset> AssetSource::find(std::string_view request_path) const {
  const std::string key = asset_key(request_path);
  // For "/about" the candidates are "/about", "/about.html", "/about/index.html" and
  // "/index.html"; each is a copy so the one found can be moved into the result.
  for (std::string candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    if (auto bytes = get(candidate)) return FoundAsset{std::move(candidate), std::move(*bytes)};
  }
  return std::nullopt;
}

const std::vector<std::string>& AssetSource::inline_script_hashes(std::string_view path) const {
  // A static empty vector lets an absent path still return a valid reference.
  static const std::vector<std::string> none;
  const auto it = inline_script_hashes_.find(path);
  return it == inline_script_hashes_.end() ? none : it->second;
}

std::vector<std::string> AssetSource::keys() const {
  std::vector<std::string> out;
  for (const auto& [key, asset] : table_) out.emplace_back(key);
  return out;
}

}  // namespace spotra

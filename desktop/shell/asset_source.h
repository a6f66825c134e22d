// The page's files as the program carries them: a table of Brotli-compressed files keyed by request
// path, the SHA-256 hashes of the page's scripts, and the lookup that turns a request path of the
// page's own protocol into one of them.
//
// Thread safety: an AssetSource is immutable after construction; every method is safe from any
// thread. get() returns a fresh copy per call.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace spotra {

// One file of the table as the build writes it.
struct PackedAsset {
  std::string_view path;  // "/index.html", "/assets/index-1234.js"
  const unsigned char* data = nullptr;
  size_t size = 0;  // compressed size
};

// A served asset: the key it was found under and its decompressed bytes.
struct FoundAsset {
  std::string path;
  std::string bytes;
};

class AssetSource {
 public:
  // `assets` and `script_hashes` must outlive the source (the program passes its static tables).
  // `inline_script_hashes` maps an HTML path to the hashes of that page's inline scripts.
  AssetSource(std::span<const PackedAsset> assets, std::vector<std::string> script_hashes,
              std::map<std::string, std::vector<std::string>> inline_script_hashes);

  // The decompressed bytes stored under exactly `key`, or nothing when the key is absent or its
  // stream does not decompress.
  std::optional<std::string> get(std::string_view key) const;

  // The asset served for the request path `request_path` (as it appears in the URL, still
  // percent-encoded): exact key, then key + ".html", then key + "/index.html", then "/index.html".
  // Nothing only when even the start page is missing.
  std::optional<FoundAsset> find(std::string_view request_path) const;

  // Every script's hash, "'sha256-<base64>'".
  const std::vector<std::string>& script_hashes() const { return script_hashes_; }
  // The inline-script hashes of the HTML page `path` (empty when it has none).
  const std::vector<std::string>& inline_script_hashes(std::string_view path) const;

  std::vector<std::string> keys() const;

 private:
  std::unordered_map<std::string_view, PackedAsset> table_;
  std::vector<std::string> script_hashes_;
  std::map<std::string, std::vector<std::string>, std::less<>> inline_script_hashes_;
};

// The key of the asset table that the request path names, before the fallbacks: one trailing "/"
// dropped, percent-decoded (an invalid escape stays as written, bytes that are not UTF-8 become
// U+FFFD), empty and "." components dropped, "/" in front. An empty path gives "/index.html".
std::string asset_key(std::string_view request_path);

// `text` with every valid %XX escape decoded; invalid escapes stay as written.
std::string percent_decode(std::string_view text);

}  // namespace spotra

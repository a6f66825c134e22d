// Build tool: packs a page's output folder into C++ source for the program. Every file becomes a
// Brotli-compressed entry of the asset table keyed "/" + its path below the folder; every .js file
// contributes its SHA-256 hash source to the script hashes (sorted by path), every .html file an
// entry of inline-script hashes. Also writes the page's full content security policy as the start
// page is served with it, for the page's own tests.
//
// Usage: spotra_asset_packer <page folder> <output .cpp> <output policy .txt>
// The outputs are rewritten only when their content changes.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/shell/content_policy.h"
#include "desktop/shell/script_hash.h"

namespace fs = std::filesystem;
using namespace spotra;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_if_changed(const fs::path& path, const std::string& text) {
  if (fs::exists(path) && read_file(path) == text) return;
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string compress(const std::string& bytes) {
  size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = bytes.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

// The bodies of the page's inline scripts (script elements without a src attribute).
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  std::string lower = html;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  size_t at = 0;
  while ((at = lower.find("<script", at)) != std::string::npos) {
    const size_t tag_end = lower.find('>', at);
    if (tag_end == std::string::npos) break;
    const size_t close = lower.find("</script", tag_end);
    if (close == std::string::npos) break;
    const std::string tag = lower.substr(at, tag_end - at);
    if (tag.find(" src=") == std::string::npos && tag.find("\tsrc=") == std::string::npos &&
        tag.find("\nsrc=") == std::string::npos) {
      out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    }
    at = close;
  }
  return out;
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: spotra_asset_packer <page folder> <output .cpp> <output policy .txt>\n";
    return 2;
  }
  try {
    const fs::path root = fs::canonical(argv[1]);
    std::vector<std::string> keys;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_regular_file()) keys.push_back("/" + fs::relative(entry.path(), root).generic_string());
    }
    std::sort(keys.begin(), keys.end());
    if (std::find(keys.begin(), keys.end(), "/index.html") == keys.end()) {
      std::cerr << "spotra_asset_packer: " << root << " has no index.html\n";
      return 1;
    }

    std::ostringstream cpp;
    cpp << "// Written by spotra_asset_packer from the page's output folder. Do not edit.\n"
        << "#include \"desktop/shell/page_assets.h\"\n\nnamespace spotra {\nnamespace {\n\n";
    std::vector<std::string> script_hashes;
    std::map<std::string, std::vector<std::string>> inline_hashes;
    for (size_t i = 0; i < keys.size(); ++i) {
      const std::string bytes = read_file(root / keys[i].substr(1));
      if (keys[i].ends_with(".js")) script_hashes.push_back(script_hash_source(bytes));
      if (keys[i].ends_with(".html")) {
        auto& list = inline_hashes[keys[i]];
        for (const std::string& script : inline_scripts(bytes)) list.push_back(script_hash_source(script));
      }
      const std::string packed = compress(bytes);
      cpp << "// " << keys[i] << ": " << bytes.size() << " bytes, " << packed.size() << " stored\n";
      cpp << "constexpr unsigned char ASSET_" << i << "[] = {";
      for (size_t j = 0; j < packed.size(); ++j) {
        if (j % 24 == 0) cpp << "\n   ";
        cpp << ' ' << static_cast<unsigned>(static_cast<unsigned char>(packed[j])) << ',';
      }
      cpp << "\n};\n\n";
    }
    cpp << "constexpr PackedAsset ASSETS[] = {\n";
    for (size_t i = 0; i < keys.size(); ++i) {
      cpp << "    {" << quoted(keys[i]) << ", ASSET_" << i << ", sizeof ASSET_" << i << "},\n";
    }
    cpp << "};\n\n}  // namespace\n\nstd::shared_ptr<const AssetSource> make_page_assets() {\n"
        << "  return std::make_shared<const AssetSource>(ASSETS, std::vector<std::string>{";
    for (const std::string& h : script_hashes) cpp << quoted(h) << ", ";
    cpp << "},\n      std::map<std::string, std::vector<std::string>>{";
    for (const auto& [path, list] : inline_hashes) {
      cpp << "{" << quoted(path) << ", {";
      for (const std::string& h : list) cpp << quoted(h) << ", ";
      cpp << "}}, ";
    }
    cpp << "});\n}\n\n}  // namespace spotra\n";
    write_if_changed(argv[2], cpp.str());

    const PolicedPage page =
        apply_content_policy(CONTENT_SECURITY_POLICY, read_file(root / "index.html"), script_hashes,
                             inline_hashes["/index.html"], [] { return random_nonce(); });
    write_if_changed(argv[3], page.header + "\n");
  } catch (const std::exception& e) {
    std::cerr << "spotra_asset_packer: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

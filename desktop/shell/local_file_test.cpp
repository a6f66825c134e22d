#include "desktop/shell/local_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace spotra {
namespace {
namespace fs = std::filesystem;

// An application cache folder with a preview, a file beside the folder, a look-alike folder
// "viewx", a sub-folder and symlinks leading in and out.
class LocalFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("spotra_local_file_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "cache/view/sub");
    fs::create_directories(root_ / "cache/viewx");
    write(root_ / "cache/view/7.jpg", "JPEGDATA");
    write(root_ / "cache/view/sub/deep.jpg", "deep");
    write(root_ / "cache/settings.json", "{}");
    write(root_ / "cache/viewx/7.jpg", "lookalike");
    fs::create_symlink(root_ / "cache/settings.json", root_ / "cache/view/escape.jpg");
    fs::create_symlink(root_ / "cache/view/7.jpg", root_ / "cache/inside-link.jpg");
  }
  void TearDown() override { fs::remove_all(root_); }
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  // The request path of `p` as the page builds it: "/" + encodeURIComponent(p).
  static std::string url_path(const std::string& p) {
    std::string out = "/";
    for (unsigned char c : p) {
      if (std::isalnum(c) || std::string_view("-_.!~*'()").find(c) != std::string_view::npos) {
        out += static_cast<char>(c);
      } else {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      }
    }
    return out;
  }
  Result<fs::path> resolve(const std::string& path) { return resolve_local_file(url_path(path), root_ / "cache/view"); }

  fs::path root_;
};

TEST_F(LocalFiles, ServesFilesBelowTheFolder) {
  auto preview = resolve((root_ / "cache/view/7.jpg").string());
  ASSERT_TRUE(preview.ok()) << preview.message();
  EXPECT_EQ(*preview, fs::canonical(root_ / "cache/view/7.jpg"));
  auto deep = resolve((root_ / "cache/view/sub/deep.jpg").string());
  ASSERT_TRUE(deep.ok()) << deep.message();
  // A link from outside into the folder serves the file it names.
  EXPECT_TRUE(resolve((root_ / "cache/inside-link.jpg").string()).ok());
}

TEST_F(LocalFiles, RefusesEveryOtherForm) {
  const std::string view = (root_ / "cache/view").string();
  const struct {
    std::string url_path;
    const char* why;
  } cases[] = {
      {url_path(view + "/../settings.json"), "dot-dot"},
      {url_path(view + "/./7.jpg"), "dot component"},
      {url_path(view + "/sub/..%2F7.jpg"), "separator encoded twice"},
      {url_path(view + "/sub%5C..%5C7.jpg"), "backslash separator encoded twice"},
      {url_path(view + "\\7.jpg"), "backslash"},
      {url_path(view + "/escape.jpg"), "symlink out of the folder"},
      {url_path(view), "the folder itself"},
      {url_path(view + "/sub"), "a folder"},
      {url_path((root_ / "cache/viewx/7.jpg").string()), "look-alike folder name"},
      {url_path((root_ / "cache/settings.json").string()), "elsewhere in the cache folder"},
      {url_path(view + "/missing.jpg"), "missing file"},
      {url_path("cache/view/7.jpg"), "relative path"},
      {"", "empty"},
      {"relative", "no leading slash"},
      {url_path(view + std::string("/7.jpg\0x", 8)), "NUL"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(resolve_local_file(c.url_path, root_ / "cache/view").ok()) << c.why;
  }
  // Without the folder nothing is served.
  EXPECT_FALSE(resolve_local_file(url_path(view + "/7.jpg"), root_ / "nocache/view").ok());
}

TEST(ByteRange, ParsesTheFormsTheWebViewSends) {
  const struct {
    const char* header;
    uint64_t size;
    bool whole;
    uint64_t first, last;
  } cases[] = {
      {"bytes=0-99", 1000, false, 0, 99},
      {"bytes=100-", 1000, false, 100, 999},
      {"bytes=-100", 1000, false, 900, 999},
      {"bytes=-5000", 1000, false, 0, 999},       // a suffix longer than the file: all of it
      {"bytes=990-5000", 1000, false, 990, 999},  // an end past the file is cut
      {"bytes=0-0", 1, false, 0, 0},
      {"", 1000, true, 0, 0},
      {"items=0-5", 1000, true, 0, 0},
      {"bytes=0-1,5-6", 1000, true, 0, 0},  // several ranges: the whole file
      {"bytes=9-3", 1000, true, 0, 0},      // malformed: the whole file
      {"bytes=x-3", 1000, true, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = parse_byte_range(c.header, c.size);
    ASSERT_TRUE(r.ok()) << c.header;
    if (c.whole) {
      EXPECT_FALSE(r->has_value()) << c.header;
    } else {
      ASSERT_TRUE(r->has_value()) << c.header;
      EXPECT_EQ((*r)->first, c.first) << c.header;
      EXPECT_EQ((*r)->last, c.last) << c.header;
    }
  }
  for (auto [header, size] : {std::pair{"bytes=1000-", 1000}, {"bytes=0-", 0}, {"bytes=-0", 1000}}) {
    EXPECT_FALSE(parse_byte_range(header, size).ok()) << header << " of " << size;
  }
}

}  // namespace
}  // namespace spotra

/*
 * Tests AssetSource over a table of Brotli-compressed entries that a fixture builds. It checks
 * that request paths map to table keys, that bytes come back decompressed, and that the hash lists
 * given at construction are handed back. The fixture compresses each text and keeps the compressed
 * strings in stored_. It then builds PackedAsset views over those strings and only afterwards
 * constructs the source. served() reduces each lookup to the key found, and a last test checks
 * asset_key and percent_decode on their own.
 */
#include "desktop/shell/asset_source.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace spotra {
namespace {

std::string brotli(const std::string& text) {
  // The 16 bytes above the encoder's bound are headroom; size goes in as the buffer's capacity and
  // comes back as the length written, which out is then cut to.
  size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::string out(size, '\0');
  // Quality 5 with the default window; a failed call is reported as a test failure, not thrown.
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// A table like the shipped page's, plus a nested page and a stream that does not decompress.
class AssetTable : public ::testing::Test {
 protected:
  AssetTable() {
    add("/index.html", "<!doctype html><title>start</title>");
    add("/assets/index-B1IChJmy.js", "console.log('page');");
    add("/assets/index-DHOGFUDC.css", "body{margin:0}");
    add("/docs/index.html", "docs start");
    add("/about.html", "about page");
    add("/hello world.txt", "spaced");
    // Stored raw, not compressed, so the source meets a stream that does not decompress; keys_ and
    // stored_ stay index-aligned.
    stored_.push_back("this is not brotli");
    keys_.push_back("/broken.js");
    // The views are built only after every push, because PackedAsset points into stored_'s strings
    // and a later push_back could reallocate stored_ and move them.
    for (size_t i = 0; i < keys_.size(); ++i) {
      packed_.push_back(
          PackedAsset{keys_[i], reinterpret_cast<const unsigned char*>(stored_[i].data()), stored_[i].size()});
    }
    source_ = std::make_unique<AssetSource>(packed_, std::vector<std::string>{"'sha256-a'", "'sha256-b'"},
                                            std::map<std::string, std::vector<std::string>>{{"/index.html", {}}});
  }
  void add(const std::string& key, const std::string& text) {
    keys_.push_back(key);
    stored_.push_back(brotli(text));
  }
  std::string served(const std::string& request) {
    auto found = source_->find(request);
    return found ? found->path : "<none>";
  }

  std::vector<std::string> keys_;
  std::vector<std::string> stored_;
  std::vector<PackedAsset> packed_;
  // Declared last, so it is destroyed before the strings and views it was built from.
  std::unique_ptr<AssetSource> source_;
};

TEST_F(AssetTable, RequestPathsFindTheirAsset) {
  const struct {
    const char* request;
    const char* key;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/index-DHOGFUDC.css", "/assets/index-DHOGFUDC.css"},
      {"/assets/index-DHOGFUDC.css/", "/assets/index-DHOGFUDC.css"},  // one trailing slash dropped
      {"/assets//./index-B1IChJmy.js", "/assets/index-B1IChJmy.js"},  // empty and "." parts dropped
      {"/about", "/about.html"},                                      // then ".html"
      {"/docs", "/docs/index.html"},                                  // then "/index.html"
      {"/docs/", "/docs/index.html"},
      {"/hello%20world.txt", "/hello world.txt"},  // percent-decoded
      {"/nothing/here.png", "/index.html"},        // anything else: the start page
      {"/%zz/bad", "/index.html"},                 // invalid escapes stay, no error
      {"/../index.html", "/index.html"},
      {"/broken.js", "/index.html"},  // a stream that does not decompress counts as absent
  };
  for (const auto& c : cases) EXPECT_EQ(served(c.request), c.key) << "request " << c.request;
}

TEST_F(AssetTable, ServesDecompressedBytesAndHashes) {
  auto css = source_->find("/assets/index-DHOGFUDC.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->bytes, "body{margin:0}");
  EXPECT_EQ(source_->get("/about.html").value_or(""), "about page");
  EXPECT_FALSE(source_->get("/about"));  // get is exact
  EXPECT_EQ(source_->script_hashes(), (std::vector<std::string>{"'sha256-a'", "'sha256-b'"}));
  // The source was given an empty list for /index.html and nothing for /other.html; both read back
  // empty.
  EXPECT_TRUE(source_->inline_script_hashes("/index.html").empty());
  EXPECT_TRUE(source_->inline_script_hashes("/other.html").empty());
}

TEST(AssetKey, DecodesAndNormalises) {
  EXPECT_EQ(asset_key("/a%2Fb"), "/a/b");               // an encoded separator separates after decoding
  EXPECT_EQ(asset_key("/%ff.js"), "/\xEF\xBF\xBD.js");  // not UTF-8: replaced
  EXPECT_EQ(asset_key("/a%"), "/a%");
  EXPECT_EQ(percent_decode("%41%4a%4A%g1"), "AJJ%g1");
}

}  // namespace
}  // namespace spotra

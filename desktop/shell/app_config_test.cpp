/*
 * Checks the assembled context against its identity and window values, that every packed script
 * has a well-formed hash, that the page is exactly its four assets with the start page served
 * under a policy naming both script hashes, and which version texts parse.
 */
#include "desktop/shell/app_config.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/shell/content_policy.h"
#include "desktop/shell/page_assets.h"
#include "desktop/shell/script_hash.h"

namespace spotra {
namespace {

TEST(AppConfig, WindowIdentityAndPackage) {
  const AppContext c = build_context(make_page_assets());
  EXPECT_EQ(c.identifier, "com.korvane.spotra");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.title, "Korvane Spotra");
  EXPECT_EQ(c.window.width, 1100);
  EXPECT_EQ(c.window.height, 760);
  EXPECT_EQ(c.window.min_width, 760);
  EXPECT_EQ(c.window.min_height, 540);
  EXPECT_TRUE(c.window.file_drop);
  EXPECT_FALSE(c.window.keyboard_zoom);
  EXPECT_EQ(c.local_file_scope, "$APPCACHE/view/**");
  EXPECT_EQ(c.package.version, (SemanticVersion{0, 2, 0, "", ""}));
  EXPECT_EQ(c.package.description, "Korvane Spotra \xE2\x80\x94 local object segmentation for Windows");
  EXPECT_EQ(c.package.package_name, "spotra-desktop-app");
  // 32 x 32 pixels of four bytes each.
  EXPECT_EQ(c.icon_rgba.size(), 4096u);
  ASSERT_TRUE(c.assets);
  EXPECT_TRUE(c.assets->get("/index.html"));
}

TEST(AppConfig, BuiltPageHashesItsScripts) {
  const auto assets = make_page_assets();
  size_t scripts = 0;
  // Each bool adds 0 or 1, so this counts the .js keys.
  for (const std::string& key : assets->keys()) scripts += key.ends_with(".js");
  EXPECT_EQ(assets->script_hashes().size(), scripts);
  for (const std::string& h : assets->script_hashes()) {
    // 53 characters: the 8 of "'sha256-", 44 base64 characters for a 32-byte digest ending in its
    // '=' pad, and the closing quote.
    EXPECT_EQ(h.size(), 53u) << h;
    EXPECT_TRUE(h.starts_with("'sha256-") && h.ends_with("='")) << h;
  }
}

// The page as it ships: the start page, the page script, the link opener the page script loads on
// demand, and the stylesheet; a hash for each of the two scripts, taken from their served bytes.
TEST(AppConfig, ShippedPageIsFourAssetsWithTwoScriptHashes) {
  const auto assets = make_page_assets();
  std::vector<std::string> keys = assets->keys();
  // keys() walks an unordered map in no fixed order, so it is sorted before comparing.
  std::sort(keys.begin(), keys.end());
  if (std::find(keys.begin(), keys.end(), "/assets/stand-in.js") != keys.end()) {
    GTEST_SKIP() << "built with the stand-in page";
  }
  EXPECT_EQ(keys,
            (std::vector<std::string>{"/assets/index.css", "/assets/index.js", "/assets/opener.js", "/index.html"}));
  const std::string page_script = assets->get("/assets/index.js").value_or("");
  const std::string opener = assets->get("/assets/opener.js").value_or("");
  // The packer collects hashes in sorted path order, so the page script's hash comes before the
  // opener's.
  EXPECT_EQ(assets->script_hashes(),
            (std::vector<std::string>{script_hash_source(page_script), script_hash_source(opener)}));
  EXPECT_TRUE(assets->inline_script_hashes("/index.html").empty());
  // The start page names the page script and the stylesheet; the page script imports the opener
  // by its relative name, and only when asked to.
  const std::string start = assets->get("/index.html").value_or("");
  EXPECT_NE(start.find("src=\"/assets/index.js\""), std::string::npos) << start;
  EXPECT_NE(start.find("href=\"/assets/index.css\""), std::string::npos) << start;
  EXPECT_NE(page_script.find("import(\"./opener.js\")"), std::string::npos);
  EXPECT_NE(opener.find("opener:open-url"), std::string::npos) << opener;

  const PolicedPage served = apply_content_policy(CONTENT_SECURITY_POLICY, start, assets->script_hashes(),
                                                  assets->inline_script_hashes("/index.html"), [] { return ""; });
  // The policy gains a script-src listing 'self' and then both hashes in that same order.
  EXPECT_EQ(served.header, std::string(CONTENT_SECURITY_POLICY) + "; script-src 'self' " + assets->script_hashes()[0] +
                               " " + assets->script_hashes()[1]);
}

TEST(SemanticVersionText, Parses) {
  EXPECT_EQ(parse_semantic_version("1.22.3-rc.1+b5"), (SemanticVersion{1, 22, 3, "rc.1", "b5"}));
  // Each fails a different step: too few dots, a non-digit, a leading zero, an empty pre-release
  // or build, and a leading dash that leaves no numbers before it.
  for (const char* bad : {"", "1", "1.2", "1.2.x", "01.2.3", "1.2.3-", "1.2.3+", "-1.2.3"}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
}

}  // namespace
}  // namespace spotra

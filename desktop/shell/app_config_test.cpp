#include "desktop/shell/app_config.h"

#include <gtest/gtest.h>

#include "desktop/shell/page_assets.h"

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
  EXPECT_EQ(c.icon_rgba.size(), 4096u);
  ASSERT_TRUE(c.assets);
  EXPECT_TRUE(c.assets->get("/index.html"));
}

TEST(AppConfig, BuiltPageHashesItsScripts) {
  const auto assets = make_page_assets();
  size_t scripts = 0;
  for (const std::string& key : assets->keys()) scripts += key.ends_with(".js");
  EXPECT_EQ(assets->script_hashes().size(), scripts);
  for (const std::string& h : assets->script_hashes()) {
    EXPECT_EQ(h.size(), 53u) << h;
    EXPECT_TRUE(h.starts_with("'sha256-") && h.ends_with("='")) << h;
  }
}

TEST(SemanticVersionText, Parses) {
  EXPECT_EQ(parse_semantic_version("1.22.3-rc.1+b5"), (SemanticVersion{1, 22, 3, "rc.1", "b5"}));
  for (const char* bad : {"", "1", "1.2", "1.2.x", "01.2.3", "1.2.3-", "1.2.3+", "-1.2.3"}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
}

}  // namespace
}  // namespace spotra

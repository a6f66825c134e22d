/*
 * Checks the service grants and the link scope against explicit tables. Every granted name is
 * allowed only for the main window showing an own-origin page, and refused and unknown names get
 * the ACL message. open-url accepts only the maker's site and addresses below it.
 */
#include "desktop/shell/permissions.h"

#include <gtest/gtest.h>

namespace spotra {
namespace {

constexpr std::string_view PAGE = "spotra://localhost/index.html";

TEST(Permissions, GrantsTheMainWindowsPageExactlyItsServices) {
  const struct {
    const char* service;
    bool granted;
  } cases[] = {
      {"dialog:open", true},
      {"dialog:save", true},
      {"dialog:message", true},
      {"dialog:confirm", false},
      {"dialog:ask", false},
      {"opener:open-url", true},
      {"opener:open-path", false},
      {"opener:reveal-item", false},
      {"event:listen", true},
      {"event:unlisten", true},
      {"window:inner-size", true},
      {"window:toggle-maximize", true},
      {"window:set-title", false},
      {"window:close", false},
      {"window:start-dragging", false},
      {"clipboard:write-text", false},
      {"clipboard:read-text", false},
      {"clipboard:write-image", false},
      {"app:name", true},
      {"app:version", true},
      {"app:identifier", true},
      {"made:up", false},
  };
  for (const auto& c : cases) {
    const Status s = check_service(c.service, "main", PAGE);
    EXPECT_EQ(s.ok(), c.granted) << c.service;
    if (!c.granted) {
      EXPECT_EQ(s.message(), "Command " + std::string(c.service) + " not allowed by ACL");
    }
  }
  // Runs over the whole refused list, so a name added there is checked as well.
  for (std::string_view name : refused_services()) EXPECT_FALSE(check_service(name, "main", PAGE).ok()) << name;
}

TEST(Permissions, OtherWindowsAndOriginsGetNothing) {
  for (std::string_view name : granted_services()) {
    EXPECT_TRUE(check_service(name, "main", PAGE).ok()) << name;
    EXPECT_EQ(check_service(name, "other", PAGE).message(), "Command " + std::string(name) + " not allowed by ACL");
    // Each of these addresses fails the own-origin prefix, including the empty one and a host that
    // only starts with localhost.
    for (const char* uri : {"https://korvane.com/", "spotra://localhostx/index.html", "spotra://evil/index.html",
                            "file:///index.html", "about:blank", ""}) {
      EXPECT_FALSE(check_service(name, "main", uri).ok()) << name << " from " << uri;
    }
  }
}

TEST(LinkScope, AllowsTheSiteRootAndBelowOnly) {
  ASSERT_EQ(link_scope().size(), 2u);
  EXPECT_EQ(link_scope()[0], std::string(MAKER_SITE) + "/*");
  EXPECT_EQ(link_scope()[1], MAKER_SITE);
  // Another scheme, a lookalike host, the site text appearing later in the address, and empty
  // input are all refused, because the patterns must match from the first character to the last.
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://korvane.com", true},
      {"https://korvane.com/", true},
      {"https://korvane.com/spotra/help?x=1", true},
      {"https://korvane.com.evil.example/", false},
      {"https://korvane.comx", false},
      {"http://korvane.com/", false},
      {"https://evil.example/https://korvane.com/", false},
      {"mailto:hello@korvane.com", false},
      {"file:///etc/passwd", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const Status s = check_open_url(c.url);
    EXPECT_EQ(s.ok(), c.allowed) << c.url;
    if (!c.allowed) {
      EXPECT_EQ(s.message(), std::string("Not allowed to open url ") + c.url);
    }
  }
}

TEST(LinkScope, PatternStarMatchesAnyRest) {
  // A star takes any run of characters, none included, but the pattern's last literal must end the
  // text, so a*c refuses abcd.
  EXPECT_TRUE(scope_pattern_matches("a*c", "abbbc"));
  EXPECT_TRUE(scope_pattern_matches("a*c", "ac"));
  EXPECT_TRUE(scope_pattern_matches("a*b*c", "axbxbxc"));
  EXPECT_FALSE(scope_pattern_matches("a*c", "abcd"));
  EXPECT_TRUE(scope_pattern_matches("*", ""));
  EXPECT_FALSE(scope_pattern_matches("abc", "ab"));
}

}  // namespace
}  // namespace spotra

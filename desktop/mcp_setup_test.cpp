// Claude Desktop registration on a temporary roaming folder: the exact McpInfo payloads and the
// exact bytes of the configuration file after each edit.
#include "desktop/mcp_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "common/testing/status_matchers.h"
#include "common/testing/temp_dir.h"
#include "common/testing/file_contents.h"
#include "desktop/testing/fake_app.h"

namespace spotra {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary root holding a sidecar file under app/ and an existing Claude
// folder under roaming/, with `paths` naming both; the config file is never created here, so every
// test starts with it absent.
class McpSetupTest : public ::testing::Test {
 protected:
  McpSetupTest() {
    fs::create_directories(root / "app");
    // The app folder must exist before this line, because the stream does not create folders and
    // the sidecar would otherwise silently not exist.
    std::ofstream(sidecar()) << "#!/bin/sh\n";
    fs::create_directories(claude_dir());
    paths = {sidecar(), config()};
  }

  fs::path sidecar() const { return root / "app" / "spotra-mcp"; }
  fs::path claude_dir() const { return root / "roaming" / "Claude"; }
  fs::path config() const { return claude_dir() / "claude_desktop_config.json"; }
  // Binary mode writes the bytes unchanged, so cases with \r\n, a byte-order mark or invalid UTF-8
  // reach the file exactly as given.
  void write_config(const std::string& bytes) { std::ofstream(config(), std::ios::binary) << bytes; }
  // A missing file reads as the text "<absent>", which later checks compare against to prove that
  // no file was created.
  std::string config_bytes() const { return testing::file_contents(config()); }
  // The entry as written for this test's sidecar, at the indent of a server map's member.
  std::string entry() const {
    // The entry's key sits at four spaces and its command at six, two spaces for each level below
    // the top. Every exact-bytes comparison that uses this breaks if the writer's indentation
    // changes.
    return "    \"korvane-spotra\": {\n      \"command\": \"" + sidecar().string() + "\"\n    }";
  }

  testing::TempDir root;
  McpPaths paths;
};

TEST_F(McpSetupTest, InfoPayloads) {
  const std::string exe = sidecar().string();
  // The snippet is compared as it appears inside the payload's JSON string, so its newlines and
  // quotes appear in escaped form.
  const std::string snippet =
      R"({\n  \"mcpServers\": {\n    \"korvane-spotra\": {\n      \"command\": \")" + exe + R"(\"\n    }\n  }\n})";
  EXPECT_EQ(
      mcp_info_json(paths),
      R"({"exe":")" + exe + R"(","claudeInstalled":true,"claudeConfigured":false,"snippet":")" + snippet + R"("})");

  // Being configured needs only the key inside the server object: even a string value such as
  // "anything at all" counts.
  write_config(R"({"mcpServers":{"korvane-spotra":"anything at all"}})");
  EXPECT_EQ(
      mcp_info_json(paths),
      R"({"exe":")" + exe + R"(","claudeInstalled":true,"claudeConfigured":true,"snippet":")" + snippet + R"("})");

  // No sidecar, no Claude folder: still an answer.
  EXPECT_EQ(mcp_info_json({std::nullopt, root / "nowhere" / "Claude" / "claude_desktop_config.json"}),
            R"({"exe":null,"claudeInstalled":false,"claudeConfigured":false,"snippet":null})");
  // Default paths leave both members unset and give the same all-null answer as a missing sidecar
  // and folder.
  EXPECT_EQ(mcp_info_json({}), R"({"exe":null,"claudeInstalled":false,"claudeConfigured":false,"snippet":null})");
}

TEST_F(McpSetupTest, ConfiguredOnlyWithTheEntryInAServerObject) {
  // Only the first shape, the key inside a top-level mcpServers object, counts as configured. A
  // list of servers, a key outside mcpServers, truncation, a byte-order mark and an empty file all
  // read as not configured rather than failing.
  const std::pair<const char*, bool> cases[] = {
      {R"({"mcpServers":{"korvane-spotra":{"command":"/old/path","args":[]}}})", true},
      {R"({"mcpServers":{"other":{}}})", false},
      {R"({"mcpServers":[{"korvane-spotra":{}}]})", false},
      {R"({"korvane-spotra":{}})", false},
      {R"([{"mcpServers":{"korvane-spotra":{}}}])", false},
      {R"({"mcpServers":{"korvane-spotra":{}})", false},                // cut short
      {"\xEF\xBB\xBF{\"mcpServers\":{\"korvane-spotra\":{}}}", false},  // a byte-order mark is not JSON
      {"", false},
  };
  for (const auto& [file, configured] : cases) {
    SCOPED_TRACE(file);
    write_config(file);
    EXPECT_EQ(nlohmann::json::parse(mcp_info_json(paths))["claudeConfigured"], configured);
  }
}

TEST_F(McpSetupTest, AddSortsKeysAndKeepsEveryOtherMember) {
  // The expected bytes show keys sorted at every depth, 1.50 rewritten as 1.5, the new entry
  // placed before "other" because "k" sorts before "o", and the empty array kept as [].
  write_config(R"({"theme":"dark","mcpServers":{"other":{"command":"x","env":{"B":"2","A":1.50}}},"n":[]})");
  ASSERT_OK(add_to_claude(paths));
  EXPECT_EQ(config_bytes(),
            "{\n"
            "  \"mcpServers\": {\n" +
                entry() +
                ",\n"
                "    \"other\": {\n"
                "      \"command\": \"x\",\n"
                "      \"env\": {\n"
                "        \"A\": 1.5,\n"
                "        \"B\": \"2\"\n"
                "      }\n"
                "    }\n"
                "  },\n"
                "  \"n\": [],\n"
                "  \"theme\": \"dark\"\n"
                "}");
  EXPECT_EQ(nlohmann::json::parse(mcp_info_json(paths))["claudeConfigured"], true);
}

TEST_F(McpSetupTest, AddReplacesAnOldEntryWhole) {
  // The old entry's args are dropped, not merged, and its command is replaced by this sidecar's
  // path.
  write_config(R"({"mcpServers":{"korvane-spotra":{"command":"/old/spotra-mcp","args":["-v"]}}})");
  ASSERT_OK(add_to_claude(paths));
  EXPECT_EQ(config_bytes(), "{\n  \"mcpServers\": {\n" + entry() + "\n  }\n}");
}

TEST_F(McpSetupTest, AddToAnAbsentOrBlankFileWritesOnlyTheEntry) {
  // An absent, an empty and a whitespace-only file are each treated as an empty object.
  for (const char* before : {"<absent>", "", " \n\t\r\n"}) {
    SCOPED_TRACE(before);
    fs::remove(config());
    if (std::string(before) != "<absent>") write_config(before);
    ASSERT_OK(add_to_claude(paths));
    EXPECT_EQ(config_bytes(), "{\n  \"mcpServers\": {\n" + entry() + "\n  }\n}");
  }
}

TEST_F(McpSetupTest, AddRefusesAndLeavesTheFileAlone) {
  const std::string not_object = "claude_desktop_config.json is not a JSON object; not touching it";
  struct Case {
    const char* what;
    std::string file;
    std::string message;
  };
  // Invalid UTF-8 is reported just like text that is not JSON. A null mcpServers counts as not an
  // object rather than as missing. In every case the file must keep its exact bytes.
  const Case cases[] = {
      {"not JSON", "{\"mcpServers\": {,}", not_object},
      {"not UTF-8", "{\"theme\":\"\xff\"}", not_object},
      {"an array", "[1, 2]", not_object},
      {"a string", "\"text\"", not_object},
      {"servers not an object", R"({"mcpServers":["a"]})",
       "the mcpServers entry in claude_desktop_config.json is not an object"},
      {"servers null", R"({"mcpServers":null})", "the mcpServers entry in claude_desktop_config.json is not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_config(c.file);
    EXPECT_ERROR_TEXT(add_to_claude(paths), c.message);
    EXPECT_EQ(config_bytes(), c.file);
  }
}

TEST_F(McpSetupTest, AddNeedsTheSidecarAndClaudesFolder) {
  // There are three refusals: no sidecar, no config path, and a config path whose Claude folder
  // does not exist.
  EXPECT_ERROR_TEXT(add_to_claude({std::nullopt, config()}),
                    "spotra-mcp was not found next to the app. Reinstalling fixes this.");
  EXPECT_ERROR_TEXT(add_to_claude({sidecar(), std::nullopt}), "cannot resolve %APPDATA%");
  const fs::path elsewhere = root / "other" / "Claude" / "claude_desktop_config.json";
  EXPECT_ERROR_TEXT(add_to_claude({sidecar(), elsewhere}),
                    "Claude Desktop does not seem to be installed (no Claude folder in AppData). Install it from "
                    "https://claude.ai/download, or use the config snippet with another MCP client.");
  EXPECT_FALSE(fs::exists(root / "other"));  // the folder is never created
  EXPECT_EQ(config_bytes(), "<absent>");
}

TEST_F(McpSetupTest, AFolderNamedLikeTheSidecarOrTheConfigIsNotAFile) {
  fs::remove(sidecar());
  // A directory with the sidecar's name stands in the sidecar's place; the error_code overload
  // reports false instead of throwing.
  fs::create_directory(sidecar());
  // sidecar_exe_path() tests the running program's folder; the same rule is checked here directly.
  std::error_code ec;
  EXPECT_FALSE(fs::is_regular_file(sidecar(), ec));

  fs::create_directory(config());
  // Adding fails with the operating system's error text, and the directory is left in place.
  EXPECT_ERROR_TEXT(add_to_claude(paths), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(config()));
}

TEST_F(McpSetupTest, RemoveTakesOnlyTheEntryAndKeepsTheServerMap) {
  write_config(R"({"mcpServers":{"korvane-spotra":{"command":"/x"}},"theme":"dark"})");
  ASSERT_OK(remove_from_claude(paths));
  // The server map stays as an empty object instead of being removed, and the rest is rewritten in
  // the same sorted form.
  EXPECT_EQ(config_bytes(), "{\n  \"mcpServers\": {},\n  \"theme\": \"dark\"\n}");
  EXPECT_EQ(nlohmann::json::parse(mcp_info_json(paths))["claudeConfigured"], false);
}

TEST_F(McpSetupTest, RemoveWithNothingToRemoveWritesNothing) {
  // When there is nothing to remove, no write happens at all. The first case shows that even its
  // odd spacing survives, so a rewrite only follows removing an entry found in a server object.
  const char* files[] = {
      R"({ "mcpServers" : { "other" : {} },   "z":1 })",  // untouched, not even reformatted
      R"([{"mcpServers":{"korvane-spotra":{}}}])",       R"({"mcpServers":"korvane-spotra"})", "{broken", "",
  };
  for (const char* file : files) {
    SCOPED_TRACE(file);
    write_config(file);
    EXPECT_OK(remove_from_claude(paths));
    EXPECT_EQ(config_bytes(), file);
  }
  fs::remove(config());
  EXPECT_OK(remove_from_claude(paths));
  EXPECT_EQ(config_bytes(), "<absent>");  // never creates the file
  // Removing succeeds with no sidecar and no Claude folder; only a config path that cannot be
  // resolved is an error.
  EXPECT_OK(remove_from_claude({std::nullopt, root / "no" / "Claude" / "claude_desktop_config.json"}));
  EXPECT_ERROR_TEXT(remove_from_claude({sidecar(), std::nullopt}), "cannot resolve %APPDATA%");
}

// The config is a symlink to a file with mode 0600. After adding, the link must still exist, and
// the linked file must hold the new bytes with its mode unchanged.
TEST_F(McpSetupTest, RewriteKeepsPermissionsAndFollowsALink) {
  const fs::path real = root / "dotfiles" / "claude.json";
  fs::create_directories(real.parent_path());
  std::ofstream(real) << R"({"secret":"s"})";
  ::chmod(real.c_str(), 0600);
  fs::create_symlink(real, config());
  ASSERT_OK(add_to_claude(paths));
  EXPECT_TRUE(fs::is_symlink(config()));
  EXPECT_EQ(config_bytes(), "{\n  \"mcpServers\": {\n" + entry() + "\n  },\n  \"secret\": \"s\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(real.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(McpSetupTest, CommandsResolveClaudesFolderFromTheRoamingFolder) {
  testing::FakeServices services;
  AppHandle app{&services, nullptr, nullptr};
  // The fake services start with no environment, so no config path resolves. Remove then fails,
  // while info still answers with claudeInstalled false.
  EXPECT_EQ(claude_config_path(services), std::nullopt);  // no APPDATA, no HOME
  EXPECT_ERROR_TEXT(mcp_remove_claude(app), "cannot resolve %APPDATA%");
  auto info = mcp_info(app);
  ASSERT_OK(info);
  EXPECT_EQ(nlohmann::json::parse(*info)["claudeInstalled"], false);

  // With APPDATA set, the path becomes roaming/Claude/claude_desktop_config.json, which is the
  // fixture's config().
  services.set_env("APPDATA", (root / "roaming").string());
  EXPECT_EQ(claude_config_path(services), config());
  write_config(R"({"mcpServers":{"korvane-spotra":{}}})");
  info = mcp_info(app);
  ASSERT_OK(info);
  const auto parsed = nlohmann::json::parse(*info);
  EXPECT_EQ(parsed["claudeInstalled"], true);
  EXPECT_EQ(parsed["claudeConfigured"], true);
  // A successful remove answers the JSON text null.
  EXPECT_EQ(mcp_remove_claude(app).value(), "null");
  EXPECT_EQ(config_bytes(), "{\n  \"mcpServers\": {}\n}");
  // The sidecar is looked for next to the running program.
  const auto exe = sidecar_exe_path();
  // The test program's own folder may or may not hold a spotra-mcp, so only consistency is
  // checked: info's exe is null exactly when no sidecar is found.
  if (exe) {
    EXPECT_EQ(exe->filename(), "spotra-mcp");
  }
  EXPECT_EQ(parsed["exe"].is_null(), !exe);
}

}  // namespace
}  // namespace spotra

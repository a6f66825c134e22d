// Claude Desktop registration on a temporary roaming folder: the exact McpInfo payloads and the
// exact bytes of the configuration file after each edit.
#include "desktop/user_files/mcp_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/testing/status_matchers.h"
#include "common/testing/temp_dir.h"
#include "common/json.h"
#include "common/testing/file_contents.h"
#include "desktop/testing/fake_app.h"

namespace spotra {
namespace {

namespace fs = std::filesystem;

class McpSetupTest : public ::testing::Test {
 protected:
  McpSetupTest() {
    fs::create_directories(root / "app");
    std::ofstream(sidecar()) << "#!/bin/sh\n";
    fs::create_directories(claude_dir());
    paths = {sidecar(), config()};
  }

  fs::path sidecar() const { return root / "app" / "spotra-mcp"; }
  fs::path claude_dir() const { return root / "roaming" / "Claude"; }
  fs::path config() const { return claude_dir() / "claude_desktop_config.json"; }
  void write_config(const std::string& bytes) { std::ofstream(config(), std::ios::binary) << bytes; }
  std::string config_bytes() const { return testing::file_contents(config()); }
  // The entry as written for this test's sidecar, at the indent of a server map's member.
  std::string entry() const {
    return "    \"korvane-spotra\": {\n      \"command\": \"" + sidecar().string() + "\"\n    }";
  }

  testing::TempDir root;
  McpPaths paths;
};

TEST_F(McpSetupTest, InfoPayloads) {
  const std::string exe = sidecar().string();
  const std::string snippet =
      R"({\n  \"mcpServers\": {\n    \"korvane-spotra\": {\n      \"command\": \")" + exe + R"(\"\n    }\n  }\n})";
  EXPECT_EQ(
      mcp_info_json(paths),
      R"({"exe":")" + exe + R"(","claudeInstalled":true,"claudeConfigured":false,"snippet":")" + snippet + R"("})");

  write_config(R"({"mcpServers":{"korvane-spotra":"anything at all"}})");
  EXPECT_EQ(
      mcp_info_json(paths),
      R"({"exe":")" + exe + R"(","claudeInstalled":true,"claudeConfigured":true,"snippet":")" + snippet + R"("})");

  // No sidecar, no Claude folder: still an answer.
  EXPECT_EQ(mcp_info_json({std::nullopt, root / "nowhere" / "Claude" / "claude_desktop_config.json"}),
            R"({"exe":null,"claudeInstalled":false,"claudeConfigured":false,"snippet":null})");
  EXPECT_EQ(mcp_info_json({}), R"({"exe":null,"claudeInstalled":false,"claudeConfigured":false,"snippet":null})");
}

TEST_F(McpSetupTest, ConfiguredOnlyWithTheEntryInAServerObject) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"mcpServers":{"korvane-spotra":{"command":"/old/path","args":[]}}})", true},
      {R"({"mcpServers":{"other":{}}})", false},
      {R"({"mcpServers":[{"korvane-spotra":{}}]})", false},
      {R"({"korvane-spotra":{}})", false},
      {R"([{"mcpServers":{"korvane-spotra":{}}}])", false},
      {R"({"mcpServers":{"korvane-spotra":{}})", false},               // cut short
      {"\xEF\xBB\xBF{\"mcpServers\":{\"korvane-spotra\":{}}}", true},  // a leading byte-order mark is read past
      {"\xEF\xBB\xBF\xEF\xBB\xBF{\"mcpServers\":{\"korvane-spotra\":{}}}", false},  // only one
      {" \xEF\xBB\xBF{\"mcpServers\":{\"korvane-spotra\":{}}}", false},             // only first
      {"", false},
  };
  for (const auto& [file, configured] : cases) {
    SCOPED_TRACE(file);
    write_config(file);
    EXPECT_EQ(nlohmann::json::parse(mcp_info_json(paths))["claudeConfigured"], configured);
  }
}

TEST_F(McpSetupTest, AddSortsKeysAndKeepsEveryOtherMember) {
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
  write_config(R"({"mcpServers":{"korvane-spotra":{"command":"/old/spotra-mcp","args":["-v"]}}})");
  ASSERT_OK(add_to_claude(paths));
  EXPECT_EQ(config_bytes(), "{\n  \"mcpServers\": {\n" + entry() + "\n  }\n}");
}

TEST_F(McpSetupTest, AddToAnAbsentOrBlankFileWritesOnlyTheEntry) {
  for (const char* before : {"<absent>", "", " \n\t\r\n"}) {
    SCOPED_TRACE(before);
    fs::remove(config());
    if (std::string(before) != "<absent>") write_config(before);
    ASSERT_OK(add_to_claude(paths));
    EXPECT_EQ(config_bytes(), "{\n  \"mcpServers\": {\n" + entry() + "\n  }\n}");
  }
}

// A configuration saved by an editor that starts it with a UTF-8 byte-order mark: the entry is added
// and removed, every other member kept, and the rewritten file keeps its mark.
TEST_F(McpSetupTest, AConfigurationWithAByteOrderMarkIsEditedAndKeepsTheMark) {
  const std::string bom = "\xEF\xBB\xBF";
  write_config(bom +
               "{\r\n  \"theme\": \"dark\",\r\n  \"mcpServers\": {\"other\": {\"command\": \"C:\\\\x.exe\"}}\r\n}\r\n");
  EXPECT_EQ(nlohmann::json::parse(mcp_info_json(paths))["claudeConfigured"], false);
  ASSERT_OK(add_to_claude(paths));
  const std::string other = "    \"other\": {\n      \"command\": \"C:\\\\x.exe\"\n    }\n";
  EXPECT_EQ(config_bytes(),
            bom + "{\n  \"mcpServers\": {\n" + entry() + ",\n" + other + "  },\n  \"theme\": \"dark\"\n}");
  EXPECT_EQ(nlohmann::json::parse(mcp_info_json(paths))["claudeConfigured"], true);
  ASSERT_OK(remove_from_claude(paths));
  EXPECT_EQ(config_bytes(), bom + "{\n  \"mcpServers\": {\n" + other + "  },\n  \"theme\": \"dark\"\n}");

  // A file holding only the mark (and blanks) is an empty configuration, the mark kept.
  for (const std::string& blank : {bom, bom + " \r\n"}) {
    write_config(blank);
    ASSERT_OK(add_to_claude(paths));
    EXPECT_EQ(config_bytes(), bom + "{\n  \"mcpServers\": {\n" + entry() + "\n  }\n}");
  }
}

TEST_F(McpSetupTest, AddRefusesAndLeavesTheFileAlone) {
  const std::string not_object = "claude_desktop_config.json is not a JSON object; not touching it";
  struct Case {
    const char* what;
    std::string file;
    std::string message;
  };
  const Case cases[] = {
      {"not JSON", "{\"mcpServers\": {,}", not_object},
      {"not UTF-8", "{\"theme\":\"\xff\"}", not_object},
      {"an array", "[1, 2]", not_object},
      {"a string", "\"text\"", not_object},
      {"servers not an object", R"({"mcpServers":["a"]})",
       "the mcpServers entry in claude_desktop_config.json is not an object"},
      {"servers null", R"({"mcpServers":null})", "the mcpServers entry in claude_desktop_config.json is not an object"},
      {"a byte-order mark before text that is not JSON", "\xEF\xBB\xBF{\"mcpServers\": {,}", not_object},
      {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{}", not_object},
      {"a byte-order mark in UTF-16", "\xFF\xFE{}", not_object},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_config(c.file);
    EXPECT_ERROR_TEXT(add_to_claude(paths), c.message);
    EXPECT_EQ(config_bytes(), c.file);
  }
}

// A configuration whose top-level object holds, beside an empty server map, `levels` arrays one
// inside the other (the object itself is one level more); `leaves` zeros fill the innermost one.
std::string deep_config(size_t levels, size_t leaves = 0) {
  std::string leaf_text;
  for (size_t i = 0; i < leaves; ++i) leaf_text += i == 0 ? "0" : ",0";
  return "{\"mcpServers\":{},\"deep\":" + std::string(levels, '[') + leaf_text + std::string(levels, ']') + "}";
}

TEST_F(McpSetupTest, DeepOrTrailingConfigurationsAreLeftUntouched) {
  const std::string not_object = "claude_desktop_config.json is not a JSON object; not touching it";
  const size_t limit = static_cast<size_t>(JSON_MAX_NESTING);
  struct Case {
    const char* what;
    std::string file;
  };
  const Case cases[] = {
      {"100,000 levels", deep_config(100000)},
      {"30,000 levels", deep_config(30000)},
      {"10,000 levels", deep_config(10000)},
      {"one level past the limit", deep_config(limit)},
      {"a NUL byte and more after the object", std::string("{\"mcpServers\":{}}\0junk", 22)},
      {"a NUL byte after a registered entry",
       std::string(R"({"mcpServers":{"korvane-spotra":{"command":"/x"}}})") + '\0'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_config(c.file);
    EXPECT_ERROR_TEXT(add_to_claude(paths), not_object);
    EXPECT_EQ(config_bytes(), c.file);
    EXPECT_OK(remove_from_claude(paths));  // not JSON: nothing of ours to remove
    EXPECT_EQ(config_bytes(), c.file);
    EXPECT_EQ(nlohmann::json::parse(mcp_info_json(paths))["claudeConfigured"], false);
  }

  // At the limit the file is an ordinary one: registered, and read back the same.
  write_config(deep_config(limit - 1));
  ASSERT_OK(add_to_claude(paths));
  nlohmann::json expected = nlohmann::json::parse(deep_config(limit - 1));
  expected["mcpServers"]["korvane-spotra"] = {{"command", sidecar().string()}};
  EXPECT_EQ(nlohmann::json::parse(config_bytes()), expected);
  EXPECT_EQ(nlohmann::json::parse(mcp_info_json(paths))["claudeConfigured"], true);
}

// The child half of the tests below, run only when they start it: one edit, named by the
// environment, in a fresh process (whose heap holds no room freed by earlier tests) that may grow
// its address space by the given number of bytes. Prints the edit's failure text in brackets ("[]"
// on success) and exits 0 on success, 1 on failure.
TEST(McpSetupInLittleMemory, DISABLED_Child) {
  const char* edit = std::getenv("SPOTRA_TEST_EDIT");
  const char* room = std::getenv("SPOTRA_TEST_ROOM");
  const char* sidecar = std::getenv("SPOTRA_TEST_SIDECAR");
  const char* config = std::getenv("SPOTRA_TEST_CONFIG");
  if (!edit || !room || !sidecar || !config) GTEST_SKIP() << "started by the tests of little memory only";
  const McpPaths paths{fs::path(sidecar), fs::path(config)};
  std::ifstream status("/proc/self/status");
  size_t size_kib = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) size_kib = std::stoul(line.substr(7));
  }
  const rlim_t limit = static_cast<rlim_t>(size_kib) * 1024 + std::stoull(room);
  const rlimit bound{limit, limit};
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &bound), 0);
  const Status edited = std::string(edit) == "add" ? add_to_claude(paths) : remove_from_claude(paths);
  std::printf("[%s]\n", edited.message().c_str());
  std::fflush(stdout);
  std::_Exit(edited.ok() ? 0 : 1);
}

struct ChildEdit {
  int exit_code = -1;
  std::string output;
};

// Runs add_to_claude ("add") or remove_from_claude ("remove") on `paths` in a fresh run of this
// test program that may grow by `room` bytes.
ChildEdit edit_in_little_memory(const McpPaths& paths, const std::string& edit, size_t room) {
  const fs::path program = fs::read_symlink("/proc/self/exe");
  const fs::path output = paths.config->parent_path().parent_path() / "child-output.txt";
  const std::string command = "SPOTRA_TEST_EDIT=" + edit + " SPOTRA_TEST_ROOM=" + std::to_string(room) +
                              " SPOTRA_TEST_SIDECAR='" + paths.sidecar->string() + "' SPOTRA_TEST_CONFIG='" +
                              paths.config->string() + "' '" + program.string() +
                              "' --gtest_also_run_disabled_tests --gtest_filter=McpSetupInLittleMemory.DISABLED_Child"
                              " >'" +
                              output.string() + "' 2>&1";
  const int status = std::system(command.c_str());
  ChildEdit child{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), testing::file_contents(output)};
  fs::remove(output);
  return child;
}

TEST_F(McpSetupTest, MemoryIsBoundedByTheFileNotByItsPrettyText) {
  // Each edit has 40 bytes of room per byte of the file (and 4 MiB besides): enough for the file,
  // its value and the write. The pretty text can be far bigger and is never held whole.
  std::string objects = R"({"mcpServers":{},"many":[{})";
  for (int i = 1; i < 300000; ++i) objects += ",{}";  // the value that costs the most per byte
  objects += "]}";
  struct Case {
    const char* what;
    std::string file;
    bool text_beyond_room;  // the pretty text alone is more than the room
  };
  const Case cases[] = {
      // 200 KB whose pretty text is 50 MB: each number on a line of its own, 500 spaces in.
      {"250 levels around 100,000 numbers", deep_config(250, 100000), true},
      {"300,000 empty objects", objects, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_config(c.file);
    const size_t room = 40 * c.file.size() + (4u << 20);
    const ChildEdit child = edit_in_little_memory(paths, "add", room);
    EXPECT_EQ(child.exit_code, 0);
    EXPECT_THAT(child.output, ::testing::HasSubstr("\n[]\n"));
    const std::string written = config_bytes();
    EXPECT_EQ(written.size() > room, c.text_beyond_room);
    nlohmann::json expected = nlohmann::json::parse(c.file);
    expected["mcpServers"]["korvane-spotra"] = {{"command", sidecar().string()}};
    EXPECT_TRUE(nlohmann::json::parse(written) == expected);
  }
}

TEST_F(McpSetupTest, RunningOutOfMemoryIsReportedAndLeavesTheFile) {
  // Half a million empty objects: 1.5 MB of text, several tens of MB once built.
  std::string many = R"({"mcpServers":{"korvane-spotra":{"command":"/x"}},"many":[{})";
  for (int i = 1; i < 500000; ++i) many += ",{}";
  many += "]}";
  write_config(many);
  for (const char* edit : {"add", "remove"}) {
    SCOPED_TRACE(edit);
    const ChildEdit child = edit_in_little_memory(paths, edit, 8u << 20);
    EXPECT_EQ(child.exit_code, 1);
    EXPECT_THAT(child.output,
                ::testing::HasSubstr("[out of memory while editing claude_desktop_config.json; not touching it]"));
    EXPECT_TRUE(config_bytes() == many);
  }
}

TEST_F(McpSetupTest, AddNeedsTheSidecarAndClaudesFolder) {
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
  fs::create_directory(sidecar());
  // sidecar_exe_path() tests the running program's folder; the same rule is checked here directly.
  std::error_code ec;
  EXPECT_FALSE(fs::is_regular_file(sidecar(), ec));

  fs::create_directory(config());
  EXPECT_ERROR_TEXT(add_to_claude(paths), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(config()));
}

TEST_F(McpSetupTest, RemoveTakesOnlyTheEntryAndKeepsTheServerMap) {
  write_config(R"({"mcpServers":{"korvane-spotra":{"command":"/x"}},"theme":"dark"})");
  ASSERT_OK(remove_from_claude(paths));
  EXPECT_EQ(config_bytes(), "{\n  \"mcpServers\": {},\n  \"theme\": \"dark\"\n}");
  EXPECT_EQ(nlohmann::json::parse(mcp_info_json(paths))["claudeConfigured"], false);
}

TEST_F(McpSetupTest, RemoveWithNothingToRemoveWritesNothing) {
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
  EXPECT_OK(remove_from_claude({std::nullopt, root / "no" / "Claude" / "claude_desktop_config.json"}));
  EXPECT_ERROR_TEXT(remove_from_claude({sidecar(), std::nullopt}), "cannot resolve %APPDATA%");
}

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
  EXPECT_EQ(claude_config_path(services), std::nullopt);  // no APPDATA, no HOME
  EXPECT_ERROR_TEXT(mcp_remove_claude(app), "cannot resolve %APPDATA%");
  auto info = mcp_info(app);
  ASSERT_OK(info);
  EXPECT_EQ(nlohmann::json::parse(*info)["claudeInstalled"], false);

  services.set_env("APPDATA", (root / "roaming").string());
  EXPECT_EQ(claude_config_path(services), config());
  write_config(R"({"mcpServers":{"korvane-spotra":{}}})");
  info = mcp_info(app);
  ASSERT_OK(info);
  const auto parsed = nlohmann::json::parse(*info);
  EXPECT_EQ(parsed["claudeInstalled"], true);
  EXPECT_EQ(parsed["claudeConfigured"], true);
  EXPECT_EQ(mcp_remove_claude(app).value(), "null");
  EXPECT_EQ(config_bytes(), "{\n  \"mcpServers\": {}\n}");
  // The sidecar is looked for next to the running program.
  const auto exe = sidecar_exe_path();
  if (exe) {
    EXPECT_EQ(exe->filename(), "spotra-mcp");
  }
  EXPECT_EQ(parsed["exe"].is_null(), !exe);
}

}  // namespace
}  // namespace spotra

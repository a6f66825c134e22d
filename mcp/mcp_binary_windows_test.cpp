// spotra-mcp over real pipes on Windows: with no LOCALAPPDATA in its environment the server finds
// its models in the system's own per-user folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/folders.h"
#include "common/path_util.h"
#include "common/testing/map_environment.h"
#include "mcp/mcp_binary_test_fixture.h"

namespace spotra::mcp {
namespace {

namespace fs = std::filesystem;
using testing::count_lines;
using testing::McpBinaryModelTest;
using testing::ProcessOptions;
using testing::ProcessOutput;
using testing::run_server;

// The system's LocalAppData folder: what local_data_dir answers when the variable is not set.
fs::path known_local_app_data() {
  const Result<fs::path> local = local_data_dir(MapEnvironment(std::map<std::string, std::string>{}));
  return local.ok() ? *local : fs::path();
}

TEST_F(McpBinaryModelTest, DefaultFolderUnderTheKnownLocalAppDataFolder) {
  const fs::path local = known_local_app_data();
  ASSERT_FALSE(local.empty());
  const fs::path app = local / "com.korvane.spotra";
  // The test owns the folder while it runs: one left by someone else is not touched.
  ASSERT_FALSE(fs::exists(app)) << app;
  const fs::path folder = app / "models" / "sam3";
  fs::create_directories(folder);
  fs::copy(models_, folder);
  // The variables an MCP client passes on Windows, less LOCALAPPDATA and APPDATA.
  ProcessOptions options;
  options.env = {{"HOME", dir_.path().string()}};
  for (const char* name : {"USERPROFILE", "SystemDrive", "TEMP", "USERNAME"}) {
    if (const char* value = std::getenv(name)) options.env[name] = value;
  }
  const ProcessOutput r = run_server(call_line(1, image()), options);
  std::error_code ec;
  fs::remove_all(app, ec);
  EXPECT_NE(r.out.find("score 0.57"), std::string::npos) << r.out;
  EXPECT_EQ(count_lines(r.err, "[spotra-mcp] models " + path_display_text(folder) + " (Cpu, Fp16)"), 1) << r.err;
}

}  // namespace
}  // namespace spotra::mcp

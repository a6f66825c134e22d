// What the tests of the spotra-mcp binary share: starting it over pipes, and a fixture with a test
// folder, the generated models and a small image. For tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "common/image_codecs.h"
#include "common/path_util.h"
#include "common/testing/temp_dir.h"
#include "mcp/testing_process.h"

namespace spotra::mcp::testing {

inline ProcessOutput run_server(const std::string& input, ProcessOptions options = {}) {
  return run_process(SPOTRA_MCP_EXE, input, options);
}

// Counts the lines of `text` equal to `line`.
inline int count_lines(const std::string& text, const std::string& line) {
  int n = 0;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) n += l == line;
  return n;
}

class McpBinaryModelTest : public ::testing::Test {
 protected:
  ProcessOutput run_with_models(const std::string& input, std::map<std::string, std::string> extra_env = {}) {
    ProcessOptions options;
    options.env = {{"SPOTRA_MODEL_DIR", models_},
                   {"HOME", path_display_text(dir_.path())},
                   {"LOCALAPPDATA", path_display_text(dir_.path())}};
    options.env.insert(extra_env.begin(), extra_env.end());
    return run_server(input, options);
  }
  std::string call_line(int id, const std::string& image) {
    return "{\"id\":" + std::to_string(id) +
           ",\"method\":\"tools/call\",\"params\":{\"name\":\"find_objects\",\"arguments\":{\"path\":" +
           nlohmann::json(image).dump() + ",\"object\":\"red car\"}}}\n";
  }
  std::string image() {
    const std::filesystem::path p = dir_ / "street.png";
    RgbImage img{64, 48, PixelVector(64 * 48 * 3, 200)};
    EXPECT_TRUE(write_image(p, img).ok());
    return path_display_text(p);
  }
  ::spotra::testing::TempDir dir_;
  std::string models_ = std::string(SPOTRA_TEST_MODELS) + "/fp16";
};

}  // namespace spotra::mcp::testing

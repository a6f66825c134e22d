// spotra-mcp itself over real pipes: the transcripts in testdata/transcripts.txt, byte for byte,
// and the cases a file cannot hold well (deep nesting, a closed standard output).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/image_codecs.h"
#include "common/path_util.h"
#include "common/testing/killed_writes.h"
#include "mcp/mcp_binary_test_fixture.h"

namespace spotra::mcp {
namespace {

using testing::count_lines;
using testing::McpBinaryModelTest;
using testing::ProcessOptions;
using testing::ProcessOutput;
using testing::run_server;

struct Transcript {
  std::string name;
  std::string input;
  std::string output;
};

std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') {
      out += '%';
      ++i;
    } else if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Lines: "# name" starts a case; "> text", ">| text" (no line feed) and ">" are input; "< text" is
// expected output. Lines before the first case and empty lines are ignored.
std::vector<Transcript> read_transcripts(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::vector<Transcript> cases;
  std::string line;
  bool in_case = false;
  while (std::getline(file, line)) {
    if (line.rfind("# ", 0) == 0) {
      if (!in_case && cases.empty() && line.find("Transcripts") != std::string::npos) continue;
      cases.push_back({line.substr(2), "", ""});
      in_case = true;
    } else if (!in_case || line.empty()) {
      continue;
    } else if (line == ">") {
      cases.back().input += "\n";
    } else if (line.rfind(">| ", 0) == 0) {
      cases.back().input += unescape(line.substr(3));
    } else if (line.rfind("> ", 0) == 0) {
      cases.back().input += unescape(line.substr(2)) + "\n";
    } else if (line.rfind("< ", 0) == 0) {
      cases.back().output += unescape(line.substr(2)) + "\n";
    } else if (line[0] != '#') {
      ADD_FAILURE() << "unreadable transcript line: " << line;
    }
  }
  return cases;
}

TEST(McpBinaryTest, Transcripts) {
  const std::vector<Transcript> cases = read_transcripts(path_from_utf8(SPOTRA_MCP_TRANSCRIPTS));
  ASSERT_GE(cases.size(), 20u);
  for (const Transcript& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessOutput r = run_server(c.input);
    EXPECT_EQ(r.out, c.output);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
  }
}

TEST(McpBinaryTest, AnswerSizes) {
  EXPECT_EQ(run_server("{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}\n").out.size(), 36u + 1);
  EXPECT_EQ(run_server("{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"foo\"}\n").out.size(), 82u + 1);
}

TEST(McpBinaryTest, NestingDepth127IsAnswered128IsNot) {
  const std::string head = R"({"id":1,"method":"ping","params":)";
  const ProcessOutput ok = run_server(head + std::string(126, '[') + std::string(126, ']') + "}\n");
  EXPECT_EQ(ok.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  const ProcessOutput deep = run_server(head + std::string(127, '[') + std::string(127, ']') + "}\n");
  EXPECT_EQ(deep.out,
            "{\"error\":{\"code\":-32700,\"message\":\"parse error: recursion limit exceeded at line 1 column 160\"},"
            "\"id\":null,\"jsonrpc\":\"2.0\"}\n");
}

TEST(McpBinaryTest, LongLinesAndManyRequests) {
  std::string input;
  for (int i = 0; i < 2000; ++i) input += "{\"id\":" + std::to_string(i) + ",\"method\":\"ping\"}\n";
  input += "{\"id\":\"" + std::string(3 * 1024 * 1024, 'a') + "\",\"method\":\"ping\"}\n";
  const ProcessOutput r = run_server(input);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2001);
  const std::string tail = std::string(5, 'a') + "\",\"jsonrpc\":\"2.0\",\"result\":{}}\n";
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}

TEST(McpBinaryTest, ClosedStandardOutputIsNotFatal) {
  std::string input;
  for (int i = 0; i < 200; ++i) input += "{\"id\":" + std::to_string(i) + ",\"method\":\"tools/list\"}\n";
  ProcessOptions options;
  options.close_stdout = true;
  const ProcessOutput r = run_server(input, options);
  EXPECT_EQ(r.exit_status, 0);  // not killed by SIGPIPE, all input read
  EXPECT_EQ(r.err, "");
}

TEST(McpBinaryTest, NoStandardInputEndsAtOnce) {
  ProcessOptions options;
  options.no_stdin = true;
  const ProcessOutput r = run_server("", options);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);
}

TEST(McpBinaryTest, CommandLineArgumentsChangeNothing) {
  ProcessOptions options;
  options.args = {"--help", "--version", "serve", "-"};
  const ProcessOutput r = run_server("{\"id\":1,\"method\":\"ping\"}\n", options);
  EXPECT_EQ(r.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);
}

TEST_F(McpBinaryModelTest, LoadsOnceAndLogsTheDeviceReallyUsed) {
  const std::string img = image();
  const ProcessOutput r = run_with_models(call_line(1, img) + call_line(2, img));
  const std::string answer =
      "\"result\":{\"content\":[{\"text\":\"Found 1 instance(s) of 'red car':\\n#1: score 0.57, bounding box px "
      "[left 16, top 12, right 48, bottom 36]\\nImage size: 64x48\",\"type\":\"text\"}],\"isError\":false}}\n";
  EXPECT_EQ(r.out, "{\"id\":1,\"jsonrpc\":\"2.0\"," + answer + "{\"id\":2,\"jsonrpc\":\"2.0\"," + answer);
  EXPECT_EQ(r.exit_status, 0);
  // No GPU here and no Vulkan driver given: the WebGPU provider is refused and the CPU runs. The
  // graphics stack's warnings about the missing driver stay out: the one line is all.
  EXPECT_EQ(r.err, "[spotra-mcp] models " + models_ + " (Cpu, Fp16)\n");
}

TEST_F(McpBinaryModelTest, WebGpuThroughASoftwareVulkanDriver) {
  if (*SPOTRA_WEBGPU_SKIP != '\0') GTEST_SKIP() << SPOTRA_WEBGPU_SKIP;
  const ProcessOutput r = run_with_models(call_line(1, image()), {{"VK_ICD_FILENAMES", SPOTRA_VK_ICD}});
  EXPECT_NE(r.out.find("score 0.57"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "[spotra-mcp] models " + models_ + " (WebGpu, Fp16)\n");
}

TEST_F(McpBinaryModelTest, DefaultFolderUnderLocalAppData) {
  const std::filesystem::path local = dir_ / "local";
  const std::filesystem::path folder = local / "com.korvane.spotra" / "models" / "sam3";
  std::filesystem::create_directories(folder);
  std::filesystem::copy(path_from_utf8(models_), folder);
  // SPOTRA_MODEL_DIR naming a file is passed over; the default folder under LOCALAPPDATA is used.
  ProcessOptions options;
  options.env = {{"SPOTRA_MODEL_DIR", image()},
                 {"HOME", path_display_text(dir_.path())},
                 {"LOCALAPPDATA", path_display_text(local)}};
  const ProcessOutput r = run_server(call_line(1, image()), options);
  EXPECT_NE(r.out.find("score 0.57"), std::string::npos) << r.out;
  EXPECT_EQ(count_lines(r.err, "[spotra-mcp] models " + path_display_text(folder) + " (Cpu, Fp16)"), 1) << r.err;
}

// Paths outside ASCII arrive as UTF-8 and name the same files on every system; the answer names
// the cut-out in UTF-8.
TEST_F(McpBinaryModelTest, PathsOutsideAsciiNameTheirFiles) {
  const std::filesystem::path folder = dir_ / path_from_utf8("caf\xc3\xa9 \xe4\xb8\xad");
  std::filesystem::create_directory(folder);
  const std::filesystem::path img = folder / path_from_utf8("rue \xc3\xa9t\xc3\xa9.png");
  ASSERT_TRUE(write_image(img, RgbImage{64, 48, PixelVector(64 * 48 * 3, 200)}).ok());
  const ProcessOutput r = run_with_models(
      "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"cut_out_object\",\"arguments\":{\"path\":" +
      nlohmann::json(path_display_text(img)).dump() + ",\"object\":\"red car\"}}}\n");
  const std::filesystem::path cutout = folder / path_from_utf8("rue \xc3\xa9t\xc3\xa9 (red car).png");
  const std::string answer =
      nlohmann::json("Cut out 1 instance(s) of 'red car':\n" + path_display_text(cutout) + " (score 0.57)").dump();
  EXPECT_NE(r.out.find(answer), std::string::npos) << r.out;
  EXPECT_TRUE(std::filesystem::is_regular_file(cutout));
}

TEST_F(McpBinaryModelTest, RequestsAreStillHandledAfterStandardOutputCloses) {
  const std::string img = image();
  std::string input;
  for (int i = 0; i < 100; ++i) input += "{\"id\":" + std::to_string(i) + ",\"method\":\"tools/list\"}\n";
  input += "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"cut_out_object\",\"arguments\":{\"path\":" +
           nlohmann::json(img).dump() + ",\"object\":\"red car\"}}}\n";
  ProcessOptions options;
  options.env = {{"SPOTRA_MODEL_DIR", models_},
                 {"HOME", path_display_text(dir_.path())},
                 {"LOCALAPPDATA", path_display_text(dir_.path())}};
  options.close_stdout = true;
  const ProcessOutput r = run_server(input, options);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / "street (red car).png"));  // the last call still ran
}

TEST_F(McpBinaryModelTest, MissingModelsAreNotFatal) {
  ProcessOptions options;
  options.env = {{"HOME", path_display_text(dir_.path())}, {"LOCALAPPDATA", path_display_text(dir_.path())}};
  const ProcessOutput r = run_server(call_line(1, image()), options);
  EXPECT_NE(r.out.find("the Spotra models are not installed."), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

// A server killed (SIGKILL; TerminateProcess on Windows) at random moments of series of 20 cut-outs,
// often right while a file is being written: it leaves no temporary file and no half-written
// cut-out in the output folder. The folder is kept from run to run, so files are both made anew and
// replaced.
TEST_F(McpBinaryModelTest, AKilledServerLeavesNoTemporaryFile) {
  // A noisy photo-sized image: each cut-out takes a while to compress.
  constexpr uint32_t W = 1000, H = 750;
  RgbImage photo{W, H, PixelVector(size_t{W} * H * 3)};
  std::mt19937 rng(31);
  for (auto& v : photo.pixels) v = static_cast<uint8_t>(rng());
  const std::filesystem::path photo_path = dir_ / "photo.png";
  ASSERT_TRUE(write_image(photo_path, photo).ok());
  const std::filesystem::path out = dir_ / "cut-outs";
  std::string input;
  for (int i = 0; i < 40; ++i) {
    // One instance per word of the object text: 20 files per call.
    input += "{\"id\":" + std::to_string(i) +
             ",\"method\":\"tools/call\",\"params\":{\"name\":\"cut_out_object\",\"arguments\":{\"path\":" +
             nlohmann::json(path_display_text(photo_path)).dump() +
             ",\"object\":\"a b c d e f g h i j k l m n o p q r s t\",\"min_score\":0,\"output_dir\":" +
             nlohmann::json(path_display_text(out)).dump() + "}}}\n";
  }
  // Under wine each run starts a wine process, several times slower: fewer runs there.
#ifdef _WIN32
  constexpr int RUNS = 10;
#else
  constexpr int RUNS = 20;
#endif
  int caught_writing = 0;
  for (int run = 0; run < RUNS; ++run) {
    SCOPED_TRACE(run);
    ProcessOptions options;
    options.env = {{"SPOTRA_MODEL_DIR", models_},
                   {"HOME", path_display_text(dir_.path())},
                   {"LOCALAPPDATA", path_display_text(dir_.path())}};
    bool caught = false;
    options.kill_after = [&](long pid) { ::spotra::testing::wait_for_kill_moment(pid, out, 1000, rng, caught); };
    const ProcessOutput r = run_server(input, options);
    EXPECT_NE(r.exit_status, 0) << "the server ended before it was killed";
    caught_writing += caught;
    EXPECT_EQ(::spotra::testing::leftover_problems(out), std::vector<std::string>{});
  }
  std::printf("%d of %d kills came while a cut-out was being written\n", caught_writing, RUNS);
  EXPECT_GT(caught_writing, 0);
}

}  // namespace
}  // namespace spotra::mcp

// spotra-mcp itself over real pipes: the transcripts in testdata/transcripts.txt, byte for byte,
// and the cases a file cannot hold well (deep nesting, a closed standard output).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/image_codecs.h"
#include "common/testing/hostile_files.h"
#include "common/testing/temp_dir.h"
#include "mcp/testing_process.h"

namespace spotra::mcp {
namespace {

using testing::ProcessOptions;
using testing::ProcessOutput;
using testing::run_process;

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
std::vector<Transcript> read_transcripts(const std::string& path) {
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

ProcessOutput run_server(const std::string& input, ProcessOptions options = {}) {
  return run_process(SPOTRA_MCP_EXE, input, options);
}

TEST(McpBinaryTest, Transcripts) {
  const std::vector<Transcript> cases = read_transcripts(SPOTRA_MCP_TRANSCRIPTS);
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

// Counts the lines of `text` equal to `line`.
int count_lines(const std::string& text, const std::string& line) {
  int n = 0;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) n += l == line;
  return n;
}

class McpBinaryModelTest : public ::testing::Test {
 protected:
  ProcessOutput run_with_models(const std::string& input, std::map<std::string, std::string> extra_env = {}) {
    ProcessOptions options;
    options.env = {
        {"SPOTRA_MODEL_DIR", models_}, {"HOME", dir_.path().string()}, {"LOCALAPPDATA", dir_.path().string()}};
    options.env.insert(extra_env.begin(), extra_env.end());
    return run_server(input, options);
  }
  std::string call_line(int id, const std::string& image) {
    return "{\"id\":" + std::to_string(id) +
           ",\"method\":\"tools/call\",\"params\":{\"name\":\"find_objects\",\"arguments\":{\"path\":\"" + image +
           "\",\"object\":\"red car\"}}}\n";
  }
  std::string image() {
    const std::filesystem::path p = dir_ / "street.png";
    RgbImage img{64, 48, std::vector<uint8_t>(64 * 48 * 3, 200)};
    EXPECT_TRUE(write_image(p, img).ok());
    return p.string();
  }
  ::spotra::testing::TempDir dir_;
  std::string models_ = std::string(SPOTRA_TEST_MODELS) + "/fp16";
};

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
  const std::string icd = SPOTRA_VK_ICD;
  if (icd.empty()) GTEST_SKIP() << "software Vulkan driver not installed (scripts/setup.sh)";
  const ProcessOutput r = run_with_models(call_line(1, image()), {{"VK_ICD_FILENAMES", icd}});
  EXPECT_NE(r.out.find("score 0.57"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "[spotra-mcp] models " + models_ + " (WebGpu, Fp16)\n");
}

TEST_F(McpBinaryModelTest, DefaultFolderUnderLocalAppData) {
  const std::filesystem::path local = dir_ / "local";
  const std::filesystem::path folder = local / "com.korvane.spotra" / "models" / "sam3";
  std::filesystem::create_directories(folder.parent_path());
  std::filesystem::create_directory_symlink(models_, folder);
  // SPOTRA_MODEL_DIR naming a file is passed over; the default folder under LOCALAPPDATA is used.
  ProcessOptions options;
  options.env = {{"SPOTRA_MODEL_DIR", image()}, {"HOME", dir_.path().string()}, {"LOCALAPPDATA", local.string()}};
  const ProcessOutput r = run_server(call_line(1, image()), options);
  EXPECT_NE(r.out.find("score 0.57"), std::string::npos) << r.out;
  EXPECT_EQ(count_lines(r.err, "[spotra-mcp] models " + folder.string() + " (Cpu, Fp16)"), 1) << r.err;
}

// A model folder whose name is not UTF-8: the answer line and the log line stay UTF-8, the bad
// byte shown as U+FFFD.
TEST_F(McpBinaryModelTest, ModelFolderNamesThatAreNotUtf8) {
  const std::string img = image();
  const std::string empty = (dir_ / "empty\xFF").string();
  std::filesystem::create_directory(empty);
  ProcessOptions options;
  options.env = {{"SPOTRA_MODEL_DIR", empty}, {"HOME", dir_.path().string()}, {"LOCALAPPDATA", dir_.path().string()}};
  ProcessOutput r = run_server(call_line(1, img), options);
  EXPECT_EQ(r.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"model file not found: " +
                       (dir_ / "empty\xEF\xBF\xBD" / "sam3_image_encoder.onnx").string() +
                       "\",\"type\":\"text\"}],\"isError\":true}}\n");
  const std::string linked = (dir_ / "models\xFF").string();
  std::filesystem::create_directory_symlink(models_, linked);
  options.env["SPOTRA_MODEL_DIR"] = linked;
  r = run_server(call_line(1, img), options);
  EXPECT_NE(r.out.find("score 0.57"), std::string::npos) << r.out;
  EXPECT_EQ(count_lines(r.err, "[spotra-mcp] models " + (dir_ / "models\xEF\xBF\xBD").string() + " (Cpu, Fp16)"), 1)
      << r.err;
}

TEST_F(McpBinaryModelTest, RequestsAreStillHandledAfterStandardOutputCloses) {
  const std::string img = image();
  std::string input;
  for (int i = 0; i < 100; ++i) input += "{\"id\":" + std::to_string(i) + ",\"method\":\"tools/list\"}\n";
  input += "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"cut_out_object\",\"arguments\":{\"path\":\"" +
           img + "\",\"object\":\"red car\"}}}\n";
  ProcessOptions options;
  options.env = {{"SPOTRA_MODEL_DIR", models_}, {"HOME", dir_.path().string()}, {"LOCALAPPDATA", dir_.path().string()}};
  options.close_stdout = true;
  const ProcessOutput r = run_server(input, options);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / "street (red car).png"));  // the last call still ran
}

TEST_F(McpBinaryModelTest, MissingModelsAreNotFatal) {
  ProcessOptions options;
  options.env = {{"HOME", dir_.path().string()}, {"LOCALAPPDATA", dir_.path().string()}};
  const ProcessOutput r = run_server(call_line(1, image()), options);
  EXPECT_NE(r.out.find("the Spotra models are not installed."), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

// Hostile paths each get their answer at once, and the request after them is answered too: named
// pipes and links to devices or to the server's own standard input and output are refused before
// a byte is read, a gigabyte of padding after an image is never read, and files that declare
// 23170 x 23170 pixels or a 65535 x 65535 GIF frame fail without taking that memory.
TEST_F(McpBinaryModelTest, HostileFilesAreAnsweredAtOnceAndSoIsTheNextRequest) {
  const auto files = ::spotra::testing::write_hostile_files(dir_.path(), true);
  std::string input;
  for (size_t i = 0; i < files.size(); ++i)
    input += call_line(static_cast<int>(i + 1), (dir_ / files[i].name).string());
  input += call_line(static_cast<int>(files.size() + 1), image());
  ProcessOptions options;
  options.env = {{"SPOTRA_MODEL_DIR", models_}, {"HOME", dir_.path().string()}, {"LOCALAPPDATA", dir_.path().string()}};
  options.timeout_seconds = 60;
  const ProcessOutput r = run_server(input, options);
  ASSERT_FALSE(r.timed_out) << r.out;
  std::istringstream lines(r.out);
  std::string line;
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].name);
    ASSERT_TRUE(std::getline(lines, line));
    const std::string head =
        "{\"id\":" + std::to_string(i + 1) + ",\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"";
    if (files[i].opens) {
      EXPECT_EQ(line.rfind(head + "Found 1 instance(s)", 0), 0u) << line;
      EXPECT_NE(line.find("Image size: 3x2\""), std::string::npos) << line;
    } else if (files[i].name == "folder.png") {
      // The argument check sees a folder first.
      EXPECT_EQ(line.rfind(head + "file not found: " + (dir_ / files[i].name).string() + "\"", 0), 0u) << line;
    } else {
      EXPECT_EQ(line.rfind(head + "cannot open " + (dir_ / files[i].name).string() + ": " + files[i].expected, 0), 0u)
          << line;
      EXPECT_NE(line.find("\"isError\":true"), std::string::npos) << line;
    }
  }
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_NE(line.find("Image size: 64x48"), std::string::npos) << line;
  EXPECT_EQ(r.err, "[spotra-mcp] models " + models_ + " (Cpu, Fp16)\n");
  EXPECT_EQ(r.exit_status, 0);
}

// The damaged huge files cost the server no more memory than a call on a small image.
TEST_F(McpBinaryModelTest, DamagedHugeImagesCostNoPixelMemory) {
  ::spotra::testing::write_hostile_files(dir_.path(), false);
  ProcessOptions options;
  options.env = {{"SPOTRA_MODEL_DIR", models_}, {"HOME", dir_.path().string()}, {"LOCALAPPDATA", dir_.path().string()}};
  options.timeout_seconds = 60;
  const ProcessOutput baseline = run_server(call_line(1, image()), options);
  ASSERT_GT(baseline.peak_rss_kib, 0);
  for (const char* name : {"bomb.png", "bomb.tif", "bomb.gif", "padded.png"}) {
    SCOPED_TRACE(name);
    const ProcessOutput r = run_server(call_line(1, (dir_ / name).string()), options);
    ASSERT_FALSE(r.timed_out);
    // 1.6 GB as RGB each, were the pixels allocated; a few megabytes of noise are allowed.
    EXPECT_LT(r.peak_rss_kib - baseline.peak_rss_kib, 32 * 1024)
        << r.peak_rss_kib << " KiB against " << baseline.peak_rss_kib << " KiB";
  }
}

}  // namespace
}  // namespace spotra::mcp

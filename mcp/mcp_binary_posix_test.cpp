// spotra-mcp over real pipes on Linux: file names that are not UTF-8, and files that are not
// regular files or declare huge images.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "common/testing/folder_swap.h"
#include "common/testing/hostile_files.h"
#include "common/testing/wide_images.h"
#include "mcp/mcp_binary_test_fixture.h"
#include "mcp/testing_session.h"

namespace spotra::mcp {
namespace {

using testing::count_lines;
using testing::McpBinaryModelTest;
using testing::ProcessOptions;
using testing::ProcessOutput;
using testing::run_server;
using testing::ServerSession;

std::string tool_call(int id, const char* tool, const nlohmann::json& arguments) {
  return nlohmann::json::object({{"id", id},
                                 {"jsonrpc", "2.0"},
                                 {"method", "tools/call"},
                                 {"params", {{"name", tool}, {"arguments", arguments}}}})
      .dump();
}

// The text of a tools/call answer line and whether it reports a failure.
std::pair<std::string, bool> answer_of(const std::string& line) {
  const nlohmann::json answer = nlohmann::json::parse(line, nullptr, false);
  if (!answer.contains("result")) return {"no answer: " + line.substr(0, 200), true};
  return {answer["result"]["content"][0]["text"], answer["result"]["isError"] == true};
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

// The output folder race: each call's output folder is swapped for a link to a decoy folder as soon
// as it appears, between its creation and the writing of the cut-outs. Whatever the timing, not a
// byte lands in the decoy: a call that opened its folder before the swap writes its files into that
// folder (now under its new name) and names them, one that finds a link where it made the folder
// fails and writes nothing.
TEST_F(McpBinaryModelTest, OutputFolderSwappedForALinkIsNeverWrittenThrough) {
  const std::string img = image();
  const std::filesystem::path decoy = dir_ / "decoy";
  std::filesystem::create_directory(decoy);
  constexpr int CALLS = 24;
  std::vector<std::filesystem::path> folders;
  std::string input;
  for (int i = 0; i < CALLS; ++i) {
    folders.push_back(dir_ / ("out" + std::to_string(i)));
    input += "{\"id\":" + std::to_string(i) +
             ",\"method\":\"tools/call\",\"params\":{\"name\":\"cut_out_object\",\"arguments\":{\"path\":" +
             nlohmann::json(img).dump() + ",\"object\":\"red car\",\"min_score\":0,\"output_dir\":" +
             nlohmann::json(folders.back().string()).dump() + "}}}\n";
  }
  ::spotra::testing::FolderSwapper swapper(folders, decoy);
  const ProcessOutput r = run_with_models(input);
  const size_t swapped = swapper.stop();
  ASSERT_FALSE(r.timed_out);
  EXPECT_TRUE(std::filesystem::is_empty(decoy));
  std::istringstream lines(r.out);
  std::string line;
  int written_calls = 0;
  for (int i = 0; i < CALLS; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(std::getline(lines, line));
    const nlohmann::json answer = nlohmann::json::parse(line);
    const std::string text = answer["result"]["content"][0]["text"];
    // The folder that was made, under its name or moved aside by the swap.
    const std::filesystem::path moved = folders[i].string() + ".moved";
    const std::filesystem::path made = std::filesystem::is_symlink(folders[i]) ? moved : folders[i];
    if (answer["result"]["isError"] == true) {
      EXPECT_EQ(text, "Not a directory (os error 20)");
      EXPECT_TRUE(!std::filesystem::exists(made) || std::filesystem::is_empty(made));
      continue;
    }
    ++written_calls;
    // Every file the answer names was written into the folder made, and nothing else was.
    std::istringstream answer_lines(text);
    std::string answer_line;
    std::getline(answer_lines, answer_line);
    EXPECT_EQ(answer_line, "Cut out 2 instance(s) of 'red car':");
    size_t named = 0;
    while (std::getline(answer_lines, answer_line)) {
      const std::string prefix = folders[i].string() + "/";
      ASSERT_EQ(answer_line.rfind(prefix, 0), 0u) << answer_line;
      const std::string name = answer_line.substr(prefix.size(), answer_line.find(" (score") - prefix.size());
      EXPECT_TRUE(read_image(made / name).ok()) << name;
      ++named;
    }
    EXPECT_EQ(named, 2u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(made), std::filesystem::directory_iterator()), 2);
  }
  // Most calls are raced; the run shows which way each went.
  std::printf("%zu of %d folders swapped; %d calls wrote their files\n", swapped, CALLS, written_calls);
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

// A one-word object text of 50 MiB costs the whole server (the request line, its JSON value, the
// tokenizer, the answer that quotes it) no more than 8 bytes of memory per byte of text above a
// short prompt's run: the line is freed once parsed and the text is not copied on its way to the
// tokenizer (about 6 bytes per byte, 5.6 of them the tokenizer's, the text included; 11 when the
// line and four copies of the text were held at once).
TEST_F(McpBinaryModelTest, AFiftyMebibyteObjectTextCostsAtMostEightBytesPerByte) {
  constexpr size_t SIZE = size_t{50} << 20;
  const std::string img = image();
  ProcessOptions options;
  options.env = {{"SPOTRA_MODEL_DIR", models_}, {"HOME", dir_.path().string()}, {"LOCALAPPDATA", dir_.path().string()}};
  options.timeout_seconds = 120;
  const auto find = [&](std::string object) {
    return tool_call(1, "find_objects", {{"path", img}, {"object", std::move(object)}}) + "\n";
  };
  const ProcessOutput short_prompt = run_server(find("red car"), options);
  ASSERT_NE(short_prompt.out.find("\"text\":\"Found "), std::string::npos) << short_prompt.out;
  const ProcessOutput long_prompt = run_server(find(std::string(SIZE, 'a')), options);
  ASSERT_FALSE(long_prompt.timed_out);
  // The answer quotes the whole text.
  EXPECT_EQ(long_prompt.out.rfind("{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"Found ", 0), 0u)
      << long_prompt.out.substr(0, 200);
  EXPECT_GT(long_prompt.out.size(), SIZE);
  const double per_byte =
      static_cast<double>(long_prompt.peak_rss_kib - short_prompt.peak_rss_kib) * 1024 / static_cast<double>(SIZE);
  EXPECT_LE(per_byte, 8.0) << long_prompt.peak_rss_kib << " KiB against " << short_prompt.peak_rss_kib << " KiB";
  std::printf("%.2f bytes of memory per byte of object text\n", per_byte);
}

// A cut_out_object that runs out of memory after its image was decoded gives back the image and
// the cut-outs it held: the server's memory returns to what it was before the call, and the small
// calls after it are answered. The address space is capped (RLIMIT_AS) once the models are loaded
// and a first cut-out has started the server's threads, so that the cap does not depend on how
// many cores the machine has: at the server's peak so far plus room for the big image's pixels and
// less than one of its cut-outs.
TEST_F(McpBinaryModelTest, ACallThatRanOutOfMemoryGivesBackWhatItHeld) {
  const auto write_flat_png = [&](const char* name, uint32_t w, uint32_t h) {
    const std::filesystem::path p = dir_ / name;
    EXPECT_TRUE(write_image(p, RgbImage{w, h, PixelVector(size_t{w} * h * 3, 90)}).ok());
    return p.string();
  };
  const std::string small = write_flat_png("small.png", 2000, 1500);
  const std::string big = write_flat_png("big.png", 6000, 4000);
  const std::string out = (dir_ / "out").string();
  const nlohmann::json find_small = {{"path", small}, {"object", "car"}, {"min_score", 0}};
  const nlohmann::json cut_small = {{"path", small}, {"object", "car"}, {"min_score", 0}, {"output_dir", out}};
  // Twenty instances, each a 3008 x 2008 cut-out (24 MB as RGBA, and as much again for its mask).
  const nlohmann::json cut_big = {
      {"path", big}, {"object", "a b c d e f g h i j k l m n o p q r s t"}, {"min_score", 0}, {"output_dir", out}};

  ServerSession server(
      SPOTRA_MCP_EXE,
      {{"SPOTRA_MODEL_DIR", models_}, {"HOME", dir_.path().string()}, {"LOCALAPPDATA", dir_.path().string()}});
  int id = 0;
  const auto call = [&](const char* tool, const nlohmann::json& args) {
    return answer_of(server.call(tool_call(++id, tool, args)));
  };
  ASSERT_EQ(call("find_objects", find_small).second, false);
  ASSERT_EQ(call("cut_out_object", cut_small).second, false);

  constexpr long IMAGE_KIB = 6000L * 4000 * 3 / 1024;
  const long cap_kib = server.status_kib("VmPeak") + IMAGE_KIB + (36 << 10);
  const rlimit cap{static_cast<rlim_t>(cap_kib) * 1024, static_cast<rlim_t>(cap_kib) * 1024};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_AS, &cap, nullptr), 0);
  // The address space (what the cap counts) and the resident memory before the call.
  const long size_before_kib = server.status_kib("VmSize");
  const long resident_before_kib = server.status_kib("VmRSS");

  const auto [text, failed] = call("cut_out_object", cut_big);
  ASSERT_TRUE(failed) << text;
  // The image was decoded: memory ran out while the cut-outs were made.
  EXPECT_EQ(text.rfind("cannot open", 0), std::string::npos) << text;
  EXPECT_NE(text.find("out of memory"), std::string::npos) << text;
  // Kept, the image alone would add IMAGE_KIB to both. Of the resident memory, the C library keeps
  // a few megabytes per pool thread for that thread's next allocations (within address space it
  // already had), so only the address space is held to a bound.
  const long size_after_kib = server.status_kib("VmSize");
  const long resident_after_kib = server.status_kib("VmRSS");
  EXPECT_LT(size_after_kib - size_before_kib, IMAGE_KIB / 2)
      << size_after_kib << " KiB of address space after the call, " << size_before_kib << " KiB before it";
  std::printf("after the failed call: address space %+ld KiB, resident %+ld KiB\n", size_after_kib - size_before_kib,
              resident_after_kib - resident_before_kib);

  for (const auto& [tool, args] : {std::pair{"find_objects", find_small}, std::pair{"find_objects", find_small},
                                   std::pair{"cut_out_object", cut_small}}) {
    SCOPED_TRACE(tool);
    const auto [answer, call_failed] = call(tool, args);
    EXPECT_FALSE(call_failed) << answer;
  }
}

// Tiny files of very wide, short images cost the server their pixels, not their width times the
// encoder input's 1008 rows or times the threads: each call is answered (find_objects with its
// instances and size, cut_out_object with its files) with a peak within a few bytes per pixel above
// a call on a small image. (They once took up to minutes and gigabytes: 4.5 GB for the 100,000,000
// x 1 PNG. bench/wide_image_bench shows the times.)
TEST_F(McpBinaryModelTest, VeryWideImagesCostTheirPixelsNotTheirWidth) {
  const auto files = ::spotra::testing::write_wide_images(dir_.path(), false);
  ProcessOptions options;
  options.env = {{"SPOTRA_MODEL_DIR", models_}, {"HOME", dir_.path().string()}, {"LOCALAPPDATA", dir_.path().string()}};
  options.timeout_seconds = 300;  // a guard against a hang, not a time limit
  const ProcessOutput baseline = run_server(call_line(1, image()), options);
  ASSERT_GT(baseline.peak_rss_kib, 0);
  std::filesystem::create_directory(dir_ / "out");
  const struct {
    const char* tool;
    double bytes_per_pixel;  // the most the peak may rise per pixel, beyond 64 MiB
    const char* answer;
  } tools[] = {
      // The image's rows as RGB (3 bytes per pixel) while they are resized.
      {"find_objects", 5, "Found 2 instance(s) of 'red car':"},
      // The whole RGB image, and the cut-outs (RGBA, half the width here) being made and written:
      // about 12.7 bytes per pixel, and more on a loaded machine, where more of the work overlaps.
      {"cut_out_object", 14, "Cut out 2 instance(s) of 'red car':"},
  };
  for (const auto& file : files) {
    for (const auto& tool : tools) {
      SCOPED_TRACE(file.name + " " + tool.tool);
      const std::string line =
          "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"" + std::string(tool.tool) +
          "\",\"arguments\":{\"path\":" + nlohmann::json((dir_ / file.name).string()).dump() +
          ",\"object\":\"red car\",\"min_score\":0,\"output_dir\":" + nlohmann::json((dir_ / "out").string()).dump() +
          "}}}\n";
      const ProcessOutput r = run_server(line, options);
      ASSERT_FALSE(r.timed_out);
      const nlohmann::json answer = nlohmann::json::parse(r.out.substr(0, r.out.find('\n')));
      const std::string text = answer["result"]["content"][0]["text"];
      EXPECT_EQ(text.rfind(tool.answer, 0), 0u) << text;
      if (std::string(tool.tool) == "find_objects") {
        EXPECT_NE(text.find("Image size: " + std::to_string(file.width) + "x" + std::to_string(file.height)),
                  std::string::npos)
            << text;
      }
      const double rise_bytes = 1024.0 * static_cast<double>(r.peak_rss_kib - baseline.peak_rss_kib);
      EXPECT_LT(rise_bytes, 64.0 * (1 << 20) + tool.bytes_per_pixel * static_cast<double>(file.pixels()))
          << r.peak_rss_kib << " KiB against " << baseline.peak_rss_kib << " KiB";
    }
  }
}

}  // namespace
}  // namespace spotra::mcp

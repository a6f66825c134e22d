// spotra-mcp over real pipes on Windows: with no LOCALAPPDATA in its environment the server finds
// its models in the system's own per-user folder; Windows file-name rules, drives as folders and
// the system's own error codes in the answers.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/folders.h"
#include "common/os_error.h"
#include "common/path_util.h"
#include "common/testing/map_environment.h"
#include "mcp/mcp_binary_test_fixture.h"

namespace spotra::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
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
  // The test owns the folder while it runs: one left by someone else is not touched. It goes
  // again however the test ends, a failed copy included: a folder left there would be the model
  // folder of every later server in this wine prefix.
  ASSERT_FALSE(fs::exists(app)) << app;
  struct Removal {
    const fs::path& folder;
    ~Removal() {
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
  } removal{app};
  const fs::path folder = app / "models" / "sam3";
  fs::create_directories(folder);
  fs::copy(path_from_utf8(models_), folder);
  // The variables an MCP client passes on Windows, less LOCALAPPDATA and APPDATA.
  ProcessOptions options;
  options.env = {{"HOME", path_display_text(dir_.path())}};
  for (const char* name : {"USERPROFILE", "SystemDrive", "TEMP", "USERNAME"}) {
    if (const std::optional<std::string> value = Environment::process().get(name)) options.env[name] = *value;
  }
  const ProcessOutput r = run_server(call_line(1, image()), options);
  EXPECT_NE(r.out.find("score 0.57"), std::string::npos) << r.out;
  EXPECT_EQ(count_lines(r.err, "[spotra-mcp] models " + path_display_text(folder) + " (Cpu, Fp16)"), 1) << r.err;
}

// One tools/call line.
std::string tool_line(int id, const std::string& tool, const json& arguments) {
  return json{{"id", id},
              {"jsonrpc", "2.0"},
              {"method", "tools/call"},
              {"params", {{"name", tool}, {"arguments", arguments}}}}
             .dump() +
         "\n";
}

struct Answer {
  bool is_error = false;
  std::string text;
};

// The tool answers in the server's output, by request id.
std::map<int, Answer> answers(const std::string& out) {
  std::map<int, Answer> by_id;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const json message = json::parse(line);
    const json& result = message.at("result");
    by_id[message.at("id").get<int>()] = {result.at("isError").get<bool>(), result.at("content").at(0).at("text")};
  }
  return by_id;
}

// The names in a folder.
std::vector<std::wstring> entries(const fs::path& folder) {
  std::vector<std::wstring> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().wstring());
  std::sort(names.begin(), names.end());
  return names;
}

// Checks that `text` is the system's own message for a Windows error code followed by that code
// (one of `codes`, or any code when `codes` is empty), not the C runtime's text for a number.
void expect_windows_error(const std::string& text, std::vector<int> codes) {
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, std::regex("(.+) \\(os error ([0-9]+)\\)"))) << text;
  const int code = std::stoi(m[2]);
  if (!codes.empty()) {
    EXPECT_NE(std::find(codes.begin(), codes.end(), code), codes.end()) << text;
  }
  EXPECT_EQ(text, os_error_text(std::error_code(code, std::system_category())));
  EXPECT_NE(text, os_error_text(code)) << "the C runtime's text";
}

// A drive letter over an empty folder, for drive paths ("T:", "T:\"). scripts/test_windows.sh maps
// one and names it in SPOTRA_TEST_DRIVE (wine keeps its drives as links in the prefix); elsewhere
// one is mapped here, over a temporary folder, for the life of the object.
class TestDrive {
 public:
  TestDrive() {
    if (const char* given = std::getenv("SPOTRA_TEST_DRIVE")) {
      name_ = given;
    } else {
      const DWORD used = ::GetLogicalDrives();
      for (char letter = 'T'; letter <= 'Y' && name_.empty(); ++letter) {
        if ((used & (1u << (letter - 'A'))) != 0) continue;
        const std::string name = std::string(1, letter) + ":";
        if (::DefineDosDeviceW(0, fs::path(name).c_str(), folder_.path().c_str())) name_ = name;
      }
      mapped_ = !name_.empty();
    }
    // The drive belongs to the test: it starts empty.
    std::error_code ec;
    if (!name_.empty()) {
      for (const auto& e : fs::directory_iterator(root(), ec)) fs::remove_all(e.path(), ec);
    }
  }
  ~TestDrive() {
    if (mapped_) ::DefineDosDeviceW(DDD_REMOVE_DEFINITION, fs::path(name_).c_str(), nullptr);
  }
  TestDrive(const TestDrive&) = delete;
  TestDrive& operator=(const TestDrive&) = delete;

  // "T:"; empty when no drive could be had.
  const std::string& name() const { return name_; }
  fs::path root() const { return fs::path(name_ + "\\"); }

 private:
  ::spotra::testing::TempDir folder_;
  std::string name_;
  bool mapped_ = false;
};

// Windows file names cannot hold < > : " | ? * nor control characters: such an object text is
// refused before the models load or any folder is made (under wine "a:b" used to write
// "street (a:b).png", on NTFS a hidden stream of a file "street (a").
TEST_F(McpBinaryModelTest, ObjectTextsWindowsFileNamesCannotHoldAreRefused) {
  const std::string path = image();
  const fs::path out = dir_ / "out";
  const std::vector<std::string> objects = {"a<b",
                                            "a>b",
                                            "a:b",
                                            "a\"b",
                                            "a|b",
                                            "a?b",
                                            "a*b",
                                            "C:car",
                                            "car?",
                                            std::string("a\x01z"),
                                            "a\tb",
                                            "a\nb",
                                            std::string("a\x1f") + "b"};
  std::string input;
  for (size_t i = 0; i < objects.size(); ++i) {
    input += tool_line(static_cast<int>(i + 1), "cut_out_object",
                       {{"path", path}, {"object", objects[i]}, {"output_dir", path_display_text(out)}});
  }
  const ProcessOutput r = run_with_models(input);
  const std::map<int, Answer> got = answers(r.out);
  ASSERT_EQ(got.size(), objects.size()) << r.out;
  for (size_t i = 0; i < objects.size(); ++i) {
    SCOPED_TRACE(objects[i]);
    const Answer& a = got.at(static_cast<int>(i + 1));
    EXPECT_TRUE(a.is_error);
    EXPECT_EQ(a.text, "object text cannot be used in a file name: " + objects[i]);
  }
  // Nothing written, and the models were never loaded.
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(entries(dir_.path()), std::vector<std::wstring>{L"street.png"});
  EXPECT_EQ(r.err.find("[spotra-mcp] models"), std::string::npos) << r.err;
}

// output_dir "C:\work\r2\out " answered "Path not found (os error 3)" and left an empty
// C:\work\r2\out behind: Windows made the folder without the trailing space, then found nothing
// under the name with it. A part ending in a space or a dot, last or inner, is refused before any
// folder is made; an existing folder of the name without the ending is left as it was.
TEST_F(McpBinaryModelTest, OutputFoldersEndingInASpaceOrADotAreRefusedAndLeaveNothing) {
  const std::string path = image();
  fs::create_directory(dir_ / "kept");
  struct Case {
    std::string output_dir;  // below dir_
    std::string part;
  };
  const std::vector<Case> cases = {
      {"out ", "out "},     {"out.", "out."},       {"out..", "out.."},       {"out. ", "out. "},
      {"r2\\out ", "out "}, {"r2 \\out", "r2 "},    {"r2.\\out", "r2."},      {"r2\\x \\y\\", "x "},
      {"kept ", "kept "},   {"kept.\\in", "kept."}, {"r2\\out .\\", "out ."}, {"r2/out.", "out."},
  };
  std::string input;
  for (size_t i = 0; i < cases.size(); ++i) {
    input += tool_line(
        static_cast<int>(i + 1), "cut_out_object",
        {{"path", path}, {"object", "red car"}, {"output_dir", path_display_text(dir_ / cases[i].output_dir)}});
  }
  const std::map<int, Answer> got = answers(run_with_models(input).out);
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].output_dir);
    EXPECT_TRUE(got.at(static_cast<int>(i + 1)).is_error);
    EXPECT_EQ(got.at(static_cast<int>(i + 1)).text,
              "folder name cannot end in a space or a dot: \"" + cases[i].part + "\"");
  }
  EXPECT_EQ(entries(dir_.path()), (std::vector<std::wstring>{L"kept", L"street.png"}));
  EXPECT_TRUE(entries(dir_ / "kept").empty());
}

// A bare drive is a folder: "T:" (the drive's current folder, its root here) and "T:\" as
// output_dir, and an image path "T:street.png" whose folder is the drive.
TEST_F(McpBinaryModelTest, DrivesAreFolders) {
  TestDrive drive;
  ASSERT_FALSE(drive.name().empty()) << "no drive letter could be mapped";
  const std::string d = drive.name();
  const std::string path = image();
  fs::copy_file(path_from_utf8(path), dir_ / "other.png");
  fs::copy_file(path_from_utf8(path), drive.root() / "on drive.png");
  const std::string input =
      tool_line(1, "cut_out_object", {{"path", path}, {"object", "red car"}, {"output_dir", d}}) +
      tool_line(2, "cut_out_object",
                {{"path", path_display_text(dir_ / "other.png")}, {"object", "red car"}, {"output_dir", d + "\\"}}) +
      tool_line(3, "cut_out_object", {{"path", d + "on drive.png"}, {"object", "red car"}}) +
      tool_line(4, "find_objects", {{"path", d + "on drive.png"}, {"object", "red car"}}) +
      tool_line(5, "find_objects", {{"path", d + "\\on drive.png"}, {"object", "red car"}});
  const std::map<int, Answer> got = answers(run_with_models(input).out);
  ASSERT_EQ(got.size(), 5u);
  const std::pair<std::string, std::string> expected[] = {
      {d + "street (red car).png", "street (red car).png"},
      {d + "\\other (red car).png", "other (red car).png"},
      {d + "on drive (red car).png", "on drive (red car).png"},
  };
  for (int id = 1; id <= 3; ++id) {
    const auto& [answered, file] = expected[id - 1];
    SCOPED_TRACE(answered);
    EXPECT_FALSE(got.at(id).is_error);
    EXPECT_EQ(got.at(id).text, "Cut out 1 instance(s) of 'red car':\n" + answered + " (score 0.57)");
    EXPECT_TRUE(read_image(drive.root() / file).ok()) << file;
  }
  for (int id : {4, 5}) {
    EXPECT_FALSE(got.at(id).is_error) << got.at(id).text;
    EXPECT_NE(got.at(id).text.find("Image size: 64x48"), std::string::npos) << got.at(id).text;
  }
  // The cut-outs are at the drive's root, not in the server's current folder.
  EXPECT_EQ(entries(drive.root()), (std::vector<std::wstring>{L"on drive (red car).png", L"on drive.png",
                                                              L"other (red car).png", L"street (red car).png"}));
}

// The system's own messages and error codes, not the C runtime's: a device as output_dir, a file
// used as a folder, names longer than the file system takes, a folder at a cut-out's name and an
// image that another program holds locked. A path to a file with a trailing separator names no file.
TEST_F(McpBinaryModelTest, FailuresCarryWindowsErrorCodes) {
  const std::string path = image();
  std::ofstream(dir_ / "file") << "x";
  const std::string long_name(300, 'x');
  fs::create_directories(dir_ / "blocked" / "street (red car).png");
  std::ofstream(dir_ / "locked.png") << "x";
  const HANDLE lock = ::CreateFileW((dir_ / "locked.png").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);

  auto cut = [&](const json& changes) {
    json arguments = {{"path", path}, {"object", "red car"}};
    arguments.update(changes);
    return arguments;
  };
  struct Case {
    const char* what;
    std::string tool;
    json arguments;
    std::string exact;       // the text, or else:
    std::string prefix;      // the text before the system's error text,
    std::vector<int> codes;  // and the Windows codes that may follow it (empty: any)
  };
  const std::string locked = path_display_text(dir_ / "locked.png");
  const std::string long_image = path_display_text(dir_ / (long_name + ".png"));
  const std::vector<Case> cases = {
      {"CON as output_dir", "cut_out_object", cut({{"output_dir", "CON"}}), "", "", {}},
      {"a file as output_dir",
       "cut_out_object",
       cut({{"output_dir", path_display_text(dir_ / "file")}}),
       "",
       "",
       {ERROR_ALREADY_EXISTS}},
      {"a folder below a file",
       "cut_out_object",
       cut({{"output_dir", path_display_text(dir_ / "file" / "sub")}}),
       "",
       "",
       {ERROR_ALREADY_EXISTS}},
      {"a 300-character folder name",
       "cut_out_object",
       cut({{"output_dir", path_display_text(dir_ / "new" / long_name)}}),
       "",
       "",
       {ERROR_FILENAME_EXCED_RANGE}},
      {"a 300-character object text",
       "cut_out_object",
       cut({{"object", long_name}}),
       "",
       "",
       {ERROR_FILENAME_EXCED_RANGE}},
      {"a folder at the cut-out's name",
       "cut_out_object",
       cut({{"output_dir", path_display_text(dir_ / "blocked")}}),
       "",
       "",
       {ERROR_ACCESS_DENIED}},
      {"an image locked by another program",
       "find_objects",
       cut({{"path", locked}}),
       "",
       "cannot open " + locked + ": ",
       {ERROR_SHARING_VIOLATION}},
      {"a trailing backslash", "find_objects", cut({{"path", path + "\\"}}), "file not found: " + path + "\\", "", {}},
      {"a trailing slash", "find_objects", cut({{"path", path + "/"}}), "file not found: " + path + "/", "", {}},
      {"a 300-character image name",
       "find_objects",
       cut({{"path", long_image}}),
       "file not found: " + long_image,
       "",
       {}},
  };
  std::string input;
  for (size_t i = 0; i < cases.size(); ++i) {
    input += tool_line(static_cast<int>(i + 1), cases[i].tool, cases[i].arguments);
  }
  const ProcessOutput r = run_with_models(input);
  ::CloseHandle(lock);
  const std::map<int, Answer> got = answers(r.out);
  ASSERT_EQ(got.size(), cases.size()) << r.out;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Answer& a = got.at(static_cast<int>(i + 1));
    SCOPED_TRACE(std::string(c.what) + ": " + a.text);
    EXPECT_TRUE(a.is_error);
    if (!c.exact.empty()) {
      EXPECT_EQ(a.text, c.exact);
    } else {
      ASSERT_EQ(a.text.substr(0, c.prefix.size()), c.prefix);
      expect_windows_error(a.text.substr(c.prefix.size()), c.codes);
    }
    std::cout << "[ " << c.what << " ] " << a.text << "\n";
  }
  // Nothing was created for the refused names, and no temporary file stays.
  EXPECT_FALSE(fs::exists(dir_ / "new"));
  EXPECT_EQ(entries(dir_ / "blocked"), std::vector<std::wstring>{L"street (red car).png"});
  EXPECT_EQ(entries(dir_.path()), (std::vector<std::wstring>{L"blocked", L"file", L"locked.png", L"street.png"}));
}

// Model folders whose paths pass 260 characters, and model files that cannot be opened. Such a
// folder used to fail inside the runtime with only "loading image encoder". The program is made
// for long paths (its manifest), and wine does not hold a program to the old limit, but the
// runtime's own path handling fails under wine: the answer must then name the model file and give
// the runtime's reason. The folder's name is outside ASCII: the runtime names it in the ANSI code
// page, and the answer must still name it and give the reason, in UTF-8. A weights file that
// another program holds locked is named with the system's reason.
TEST_F(McpBinaryModelTest, ModelFilesThatCannotBeLoadedAreNamedWithTheReason) {
  const std::string path = image();
  fs::path deep = dir_ / path_from_utf8("mod\xc3\xa8les \xc3\x85sa");
  while (deep.native().size() < 300) deep /= std::wstring(60, L'm');
  const fs::path generated = path_from_utf8(models_);
  fs::create_directories(deep);
  fs::copy(generated, deep);
  const fs::path encoder = deep / "sam3_image_encoder_fp16.onnx";
  const fs::path weights = deep / "sam3_image_encoder_fp16.onnx.data";
  ASSERT_GT(encoder.native().size(), 300u);
  models_ = path_display_text(deep);

  const ProcessOutput long_paths = run_with_models(call_line(1, path));
  std::map<int, Answer> got = answers(long_paths.out);
  ASSERT_EQ(got.size(), 1u) << long_paths.out;
  std::cout << "[ a " << encoder.native().size() << "-character model path ] " << got.at(1).text << "\n";
  if (got.at(1).is_error) {
    const std::string prefix = "loading image encoder: " + path_display_text(encoder) + ": ";
    EXPECT_EQ(got.at(1).text.substr(0, prefix.size()), prefix);
    EXPECT_GT(got.at(1).text.size(), prefix.size());
  } else {
    EXPECT_NE(got.at(1).text.find("score 0.57"), std::string::npos) << got.at(1).text;
    EXPECT_EQ(count_lines(long_paths.err, "[spotra-mcp] models " + models_ + " (Cpu, Fp16)"), 1) << long_paths.err;
  }

  // The same files in a short folder, the weights held locked.
  const fs::path shallow = dir_ / "short";
  fs::create_directories(shallow);
  fs::copy(generated, shallow);
  models_ = path_display_text(shallow);
  const HANDLE lock = ::CreateFileW((shallow / weights.filename()).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  const ProcessOutput locked = run_with_models(call_line(1, path));
  ::CloseHandle(lock);
  got = answers(locked.out);
  ASSERT_EQ(got.size(), 1u) << locked.out;
  EXPECT_TRUE(got.at(1).is_error);
  const std::string prefix = "loading image encoder: " + path_display_text(shallow / weights.filename()) + ": ";
  ASSERT_EQ(got.at(1).text.substr(0, prefix.size()), prefix) << got.at(1).text;
  expect_windows_error(got.at(1).text.substr(prefix.size()), {ERROR_SHARING_VIOLATION});
}

}  // namespace
}  // namespace spotra::mcp

/*
 * Tests the model-folder lookup against a temporary tree. The fixture builds a fake project root
 * holding CMakeLists.txt, engine/ and an executable under build/mcp, plus an explicit folder, a
 * default folder and one plain file. A table checks the candidate order. Further tests check that
 * the default folder must exist, that only the nearest project root is used, that inputs are read
 * from an environment map, and that precision follows the fp16 encoder file.
 */
#include "mcp/model_dir.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/folders.h"
#include "common/testing/temp_dir.h"
#include "common/testing/map_environment.h"

namespace spotra::mcp {
namespace {

namespace fs = std::filesystem;

class ModelDirTest : public ::testing::Test {
 protected:
  // The development models folder is not made here, so each test decides whether that candidate
  // exists.
  ModelDirTest() {
    // A project tree: root/CMakeLists.txt, root/engine/, root/build/mcp/spotra-mcp.
    fs::create_directories(root_ / "engine");
    fs::create_directories(root_ / "build" / "mcp");
    std::ofstream(root_ / "CMakeLists.txt") << "";
    std::ofstream(exe_) << "";
    fs::create_directories(explicit_);
    fs::create_directories(default_);
    // A plain file, so that an explicit path naming a file can be shown to be skipped.
    std::ofstream(dir_ / "a-file") << "";
  }
  fs::path dev() const { return root_ / "spike" / "sam3-onnx" / "models"; }

  testing::TempDir dir_;
  // These paths are built from dir_, which is declared first and is therefore initialised before
  // them.
  fs::path root_ = dir_ / "root";
  fs::path exe_ = root_ / "build" / "mcp" / "spotra-mcp";
  fs::path explicit_ = dir_ / "explicit";
  fs::path default_ = dir_ / "local" / "com.korvane.spotra" / "models" / "sam3";
};

TEST_F(ModelDirTest, CandidatesInOrder) {
  // The development folder exists, but it is reached only in the cases that set no default folder.
  fs::create_directories(dev());
  const std::string file = (dir_ / "a-file").string();
  const struct {
    const char* name;
    std::optional<std::string> explicit_dir;
    bool default_set;
    bool exe_set;
    std::optional<fs::path> expected;
  } cases[] = {
      {"explicit folder wins", explicit_.string(), true, true, explicit_},
      {"explicit file is ignored", file, true, true, default_},
      {"explicit missing path is ignored", (dir_ / "nope").string(), true, true, default_},
      {"explicit empty value is ignored", "", true, true, default_},
      {"unset explicit", std::nullopt, true, true, default_},
      {"no default: development folder", std::nullopt, false, true, dev()},
      {"nothing at all", std::nullopt, false, false, std::nullopt},
  };
  // Each case starts from empty inputs; the flags decide whether the default folder and the
  // executable are given.
  for (const auto& c : cases) {
    ModelDirInputs in;
    in.explicit_dir = c.explicit_dir;
    if (c.default_set) in.default_dir = default_;
    if (c.exe_set) in.executable = exe_;
    EXPECT_EQ(find_model_dir(in), c.expected) << c.name;
  }
}

TEST_F(ModelDirTest, DefaultFolderMustExist) {
  ModelDirInputs in;
  in.default_dir = dir_ / "local" / "missing";
  EXPECT_EQ(find_model_dir(in), std::nullopt);
}

TEST_F(ModelDirTest, DevelopmentFolderComesFromTheNearestProjectRoot) {
  ModelDirInputs in;
  in.executable = exe_;
  // The nearest root lacks the models folder: nothing, even though a root higher up would have one.
  fs::create_directories(dir_ / "engine");
  // dir_ now also looks like a project root, one level above root_.
  std::ofstream(dir_ / "CMakeLists.txt") << "";
  fs::create_directories(dir_ / "spike" / "sam3-onnx" / "models");
  EXPECT_EQ(find_model_dir(in), std::nullopt);
  // A folder with only one marker, or the marker file's name as a folder, is not a root.
  fs::remove(root_ / "CMakeLists.txt");
  fs::create_directory(root_ / "CMakeLists.txt");
  // With root_ no longer a root, the walk goes on up to dir_ and uses dir_'s models folder.
  EXPECT_EQ(find_model_dir(in), dir_ / "spike" / "sam3-onnx" / "models");
  // The executable directly in the root: that folder is tested first.
  fs::remove(root_ / "CMakeLists.txt");
  std::ofstream(root_ / "CMakeLists.txt") << "";
  fs::create_directories(dev());
  in.executable = root_ / "spotra-mcp";
  EXPECT_EQ(find_model_dir(in), dev());
}

TEST_F(ModelDirTest, InputsFromTheEnvironment) {
  MapEnvironment env;
  env.set("SPOTRA_MODEL_DIR", "/some/where");
  // The expected default_ path is what model_dir_inputs must build from this LOCALAPPDATA value.
  env.set("LOCALAPPDATA", (dir_ / "local").string());
  const ModelDirInputs in = model_dir_inputs(env);
  EXPECT_EQ(in.explicit_dir, "/some/where");
  EXPECT_EQ(in.default_dir, default_);
  ASSERT_TRUE(in.executable.has_value());
  // Only absoluteness is checked, because the test binary's location varies.
  EXPECT_TRUE(in.executable->is_absolute());
}

TEST_F(ModelDirTest, PrecisionFollowsTheFp16ImageEncoder) {
  EXPECT_EQ(model_precision(explicit_), Precision::Fp32);
  std::ofstream(explicit_ / "sam3_image_encoder_fp16.onnx") << "";
  EXPECT_EQ(model_precision(explicit_), Precision::Fp16);
  fs::remove(explicit_ / "sam3_image_encoder_fp16.onnx");
  // A folder with the encoder's name still gives Fp16, because any kind of entry counts.
  fs::create_directory(explicit_ / "sam3_image_encoder_fp16.onnx");
  EXPECT_EQ(model_precision(explicit_), Precision::Fp16);
  EXPECT_EQ(precision_name(Precision::Fp16), "Fp16");
  EXPECT_EQ(precision_name(Precision::Fp32), "Fp32");
}

}  // namespace
}  // namespace spotra::mcp

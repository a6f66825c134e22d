#include "desktop/models/model_folder.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/testing/status_matchers.h"
#include "desktop/testing/fake_app.h"

namespace spotra {
namespace {

using testing::FakeServices;

// A sparse file of `size` bytes (no disk blocks for the 1.8 GB of a complete folder).
void make_file(const std::filesystem::path& path, uint64_t size) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).flush();
  std::filesystem::resize_file(path, size);
}

void make_complete(const std::filesystem::path& dir) {
  for (const ModelFile& f : MODEL_FILES) make_file(dir / f.name, f.size);
}

TEST(ModelFiles, TotalIsTheSumOfTheTable) {
  uint64_t sum = 0;
  for (const ModelFile& f : MODEL_FILES) sum += f.size;
  EXPECT_EQ(sum, MODEL_TOTAL_BYTES);
  EXPECT_EQ(MODEL_FILES.front().name, "LICENSE");
  EXPECT_EQ(MODEL_FILES.back().name, "sam3_image_encoder_fp16.onnx.data");
}

TEST(ModelFolder, FileComplete) {
  testing::TempDir dir;
  make_file(dir / "a", 10);
  std::filesystem::create_directories(dir / "folder");
  // A link is judged by what it names: model files linked from a copy elsewhere are complete.
  std::filesystem::create_symlink(dir / "a", dir / "link");
  std::filesystem::create_symlink("a", dir / "relative link");
  std::filesystem::create_symlink("link", dir / "link to a link");
  std::filesystem::create_symlink(dir / "missing", dir / "dangling");
  std::filesystem::create_symlink(dir / "folder", dir / "folder link");
  struct Case {
    const char* name;
    uint64_t size;
    bool complete;
  } cases[] = {
      {"a", 10, true},        {"a", 11, false},          {"missing", 0, false},       {"folder", 0, false},
      {"link", 10, true},     {"link", 9, false},        {"relative link", 10, true}, {"link to a link", 10, true},
      {"dangling", 0, false}, {"folder link", 0, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(file_complete(dir.path(), c.name, c.size), c.complete) << c.name << " " << c.size;
}

// A user who keeps the models elsewhere and links them into the default folder has them installed:
// the folder is chosen and counted complete, and a partial download file stays uncounted as a link.
TEST(ModelFolder, LinkedModelFilesAreInstalled) {
  FakeServices services;
  const auto elsewhere = services.root() / "elsewhere";
  make_complete(elsewhere);
  const auto dir = services.default_model_dir();
  std::filesystem::create_directories(dir);
  for (const ModelFile& f : MODEL_FILES) std::filesystem::create_symlink(elsewhere / f.name, dir / f.name);
  EXPECT_EQ(*model_status(services), (ModelStatus{true, MODEL_TOTAL_BYTES, MODEL_TOTAL_BYTES}));
  EXPECT_EQ(resolve_model_dir(services, {}), (ModelChoice{dir, true, Device::WebGpu}));

  // The copy elsewhere loses a byte: that row is missing again, and a link as its partial file
  // counts nothing.
  make_file(elsewhere / "LICENSE", 7352);
  make_file(elsewhere / "LICENSE.part", 100);
  std::filesystem::create_symlink(elsewhere / "LICENSE.part", dir / "LICENSE.part");
  EXPECT_EQ(*model_status(services), (ModelStatus{false, MODEL_TOTAL_BYTES, MODEL_TOTAL_BYTES - 7353}));
  EXPECT_EQ(resolve_model_dir(services, {}).folder, development_folder(model_dir(services)));
}

TEST(ModelFolder, ModelDirIsBelowTheLocalDataFolder) {
  FakeServices services;
  auto dir = model_dir(services);
  ASSERT_OK(dir);
  EXPECT_EQ(*dir, services.local_dir() / "models" / "sam3");
  services.fail_folders("cannot resolve the local data folder: HOME is not set");
  EXPECT_ERROR_TEXT(model_dir(services), "cannot resolve the local data folder: HOME is not set");
  EXPECT_ERROR_TEXT(model_status(services), "cannot resolve the local data folder: HOME is not set");
}

TEST(ModelFolder, ResolveFolderAndPrecision) {
  {
    FakeServices services;  // complete default folder
    make_complete(services.default_model_dir());
    EXPECT_EQ(resolve_model_dir(services, {}), (ModelChoice{services.default_model_dir(), true, Device::WebGpu}));
  }
  {
    FakeServices services;  // LICENSE of another size: the development folder, unchecked
    make_complete(services.default_model_dir());
    make_file(services.default_model_dir() / "LICENSE", 7354);
    EXPECT_EQ(resolve_model_dir(services, {}).folder, development_folder(model_dir(services)));
  }
  {
    FakeServices services;  // no local data folder at all
    services.fail_folders("no home");
    EXPECT_EQ(resolve_model_dir(services, {}).folder, development_folder(model_dir(services)));
  }
  {
    FakeServices services;  // SPOTRA_MODEL_DIR wins over a complete default folder, without a check
    make_complete(services.default_model_dir());
    const auto plain = services.root() / "plain";
    make_file(plain / "sam3_image_encoder.onnx", 1);
    services.set_env("SPOTRA_MODEL_DIR", plain.string());
    EXPECT_EQ(resolve_model_dir(services, {}), (ModelChoice{plain, false, Device::WebGpu}));
    services.set_env("SPOTRA_MODEL_DIR", (services.root() / "missing").string());
    EXPECT_EQ(resolve_model_dir(services, {}).folder, services.root() / "missing");
    services.set_env("SPOTRA_MODEL_DIR", "");
    EXPECT_EQ(resolve_model_dir(services, {}).folder, std::filesystem::path());
  }
  {
    FakeServices services;  // the fp16 image encoder may be anything that exists, a folder too
    const auto dir = services.root() / "m";
    std::filesystem::create_directories(dir / "sam3_image_encoder_fp16.onnx");
    services.set_env("SPOTRA_MODEL_DIR", dir.string());
    EXPECT_TRUE(resolve_model_dir(services, {}).fp16);
  }
}

// The development model folder is used by the program the build wrote, in its own folder, and by
// nothing else: an installed copy falls back to the default folder, even when it is installed
// inside the project tree.
TEST(ModelFolder, FallbackFolderOnlyForTheBuildsOwnProgram) {
  testing::TempDir dir;
  const auto project = dir / "project";
  make_file(project / "CMakeLists.txt", 1);
  std::filesystem::create_directories(project / "engine");
  const auto program_dir = project / "build" / "desktop";
  const auto installed = project / "build" / "stage" / "usr" / "lib" / "korvane-spotra";
  std::filesystem::create_directories(program_dir);
  std::filesystem::create_directories(installed);
  std::filesystem::create_directory_symlink(program_dir, dir / "link");
  const auto dev_models = project / "spike" / "sam3-onnx" / "models";
  const DevelopmentBuild dev{program_dir, dev_models};
  const auto default_dir = dir / "data" / "com.korvane.spotra" / "models" / "sam3";
  const Result<std::filesystem::path> no_default = Status::not_found("no home");

  struct Case {
    const char* what;
    std::filesystem::path exe_dir;
    DevelopmentBuild dev;
    Result<std::filesystem::path> default_dir;
    std::filesystem::path want;
  } cases[] = {
      {"the build's program", program_dir, dev, default_dir, dev_models},
      {"the build's program through a link", dir / "link", dev, default_dir, dev_models},
      {"the build's program, no default folder", program_dir, dev, no_default, dev_models},
      {"installed inside the project tree", installed, dev, default_dir, default_dir},
      {"installed elsewhere", dir.path(), dev, default_dir, default_dir},
      {"installed, no default folder", installed, dev, no_default, std::filesystem::path()},
      {"the build folder moved away", program_dir, {dir / "gone" / "desktop", dev_models}, default_dir, default_dir},
      {"built without a development folder", program_dir, {}, default_dir, default_dir},
      {"executable's folder unknown", std::filesystem::path(), dev, default_dir, default_dir},
  };
  for (const Case& c : cases) EXPECT_EQ(fallback_model_folder(c.exe_dir, c.dev, c.default_dir), c.want) << c.what;
}

TEST(ModelFolder, DeviceRule) {
  struct Case {
    std::optional<std::string> gpu;
    std::optional<std::string> spotra_cpu;
    Device device;
  } cases[] = {
      {"off", std::nullopt, Device::Cpu},
      {"auto", std::nullopt, Device::WebGpu},
      {std::nullopt, std::nullopt, Device::WebGpu},
      {"Off", std::nullopt, Device::WebGpu},
      {" off", std::nullopt, Device::WebGpu},
      {"", std::nullopt, Device::WebGpu},
      {"auto", "", Device::Cpu},
      {std::nullopt, "0", Device::Cpu},
      {"off", "1", Device::Cpu},
  };
  for (const Case& c : cases) {
    FakeServices services;
    if (c.spotra_cpu) services.set_env("SPOTRA_CPU", *c.spotra_cpu);
    EXPECT_EQ(resolve_model_dir(services, {c.gpu}).device, c.device)
        << "gpu " << c.gpu.value_or("(absent)") << ", SPOTRA_CPU " << c.spotra_cpu.value_or("(unset)");
  }
}

TEST(ModelFolder, Status) {
  FakeServices services;
  const auto dir = services.default_model_dir();
  EXPECT_EQ(*model_status(services), (ModelStatus{false, MODEL_TOTAL_BYTES, 0}));  // no folder

  make_complete(dir);
  EXPECT_EQ(*model_status(services), (ModelStatus{true, MODEL_TOTAL_BYTES, MODEL_TOTAL_BYTES}));

  // Final file missing, partial of 1,000 bytes: counts 1,000.
  std::filesystem::remove(dir / "sam3_decoder_fp16.onnx.data");
  make_file(dir / "sam3_decoder_fp16.onnx.data.part", 1000);
  EXPECT_EQ(*model_status(services), (ModelStatus{false, MODEL_TOTAL_BYTES, MODEL_TOTAL_BYTES - 63904832 + 1000}));

  // A partial longer than its row counts whole: received can pass total.
  make_file(dir / "sam3_decoder_fp16.onnx.data.part", 63904832 + 5);
  EXPECT_EQ(model_status(services)->received, MODEL_TOTAL_BYTES + 5);

  // A final file of the wrong size and no partial file adds nothing.
  std::filesystem::remove(dir / "sam3_decoder_fp16.onnx.data.part");
  make_file(dir / "LICENSE", 7000);
  EXPECT_EQ(*model_status(services), (ModelStatus{false, MODEL_TOTAL_BYTES, MODEL_TOTAL_BYTES - 63904832 - 7353}));

  // SPOTRA_MODEL_DIR plays no part.
  services.set_env("SPOTRA_MODEL_DIR", services.root().string());
  EXPECT_FALSE(model_status(services)->installed);
}

}  // namespace
}  // namespace spotra

// Loading the engine: model file names, session creation, the device really used, error chains.
#include "engine/segment_engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/path_util.h"
#include "common/testing/status_matchers.h"
#include "common/testing/temp_dir.h"
#include "engine/ort_runtime.h"

namespace spotra {
namespace {

namespace fs = std::filesystem;
const fs::path MODELS = path_from_utf8(SPOTRA_TEST_MODELS);

// Copies the fp16 model set into `dir`, leaving out the files whose names are in `skip`.
void copy_models(const fs::path& dir, std::initializer_list<std::string> skip = {}) {
  for (const auto& entry : fs::directory_iterator(MODELS / "fp16")) {
    const std::string name = entry.path().filename().string();
    if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
    fs::copy_file(entry.path(), dir / name);
  }
}

TEST(EngineLoad, LoadsHalfAndSinglePrecisionFileNames) {
  for (const auto& [folder, fp16] : {std::pair{"fp16", true}, std::pair{"plain", false}}) {
    auto engine = SegmentEngine::load(MODELS / folder, fp16, Device::Cpu);
    ASSERT_OK(engine);
    EXPECT_EQ(engine->device(), Device::Cpu);
    EXPECT_EQ(engine->text_cache_size(), 0u);
  }
}

TEST(EngineLoad, PrecisionSelectsTheFileNames) {
  // The fp16 folder has no names without "_fp16", and the plain folder none with it.
  EXPECT_ERROR_TEXT(SegmentEngine::load(MODELS / "fp16", false, Device::Cpu),
                    "model file not found: " + path_display_text(MODELS / "fp16" / "sam3_image_encoder.onnx"));
  EXPECT_ERROR_TEXT(SegmentEngine::load(MODELS / "plain", true, Device::Cpu),
                    "model file not found: " + path_display_text(MODELS / "plain" / "sam3_image_encoder_fp16.onnx"));
}

TEST(EngineLoad, MissingDecoderIsFoundAfterBothEncoders) {
  testing::TempDir dir;
  copy_models(dir.path(), {"sam3_decoder_fp16.onnx"});
  auto engine = SegmentEngine::load(dir.path(), true, Device::Cpu);
  EXPECT_ERROR_TEXT(engine, "model file not found: " + path_display_text(dir / "sam3_decoder_fp16.onnx"));
  EXPECT_EQ(engine.error().cause(), nullptr);

  // Each path is looked up right before its own session: a broken language encoder is reported
  // before the missing decoder is noticed.
  std::ofstream(dir / "sam3_language_encoder_fp16.onnx", std::ios::trunc) << "not a model";
  EXPECT_ERROR_TEXT(SegmentEngine::load(dir.path(), true, Device::Cpu), "loading language encoder");
}

// A session the runtime cannot create: the step's text, and under it the runtime's message. When
// a model file or its weights file cannot be opened, the text also names that file and the
// system's reason (a model folder whose paths pass Windows' 260 characters failed with only
// "loading image encoder").
TEST(EngineLoad, SessionFailuresNameTheirModelAndCarryTheRuntimeMessage) {
  enum class Break { kTooShort, kFolder, kMissing };
  struct Case {
    const char* broken_file;
    Break how;
    const char* context;
    const char* reason_ends;  // the end of the system's reason after "{context}: {path}: "; null: none
  };
  const Case cases[] = {
      // The runtime refuses what the files hold: the step's text alone.
      {"sam3_language_encoder_fp16.onnx.data", Break::kTooShort, "loading language encoder", nullptr},
      {"sam3_decoder_fp16.onnx", Break::kTooShort, "loading decoder", nullptr},
      // A file that cannot be opened as one: its path and the system's reason.
      {"sam3_image_encoder_fp16.onnx", Break::kFolder, "loading image encoder", ")"},
      {"sam3_image_encoder_fp16.onnx.data", Break::kMissing, "loading image encoder", "(os error 2)"},
      {"sam3_decoder_fp16.onnx.data", Break::kMissing, "loading decoder", "(os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.broken_file);
    testing::TempDir dir;
    copy_models(dir.path(), {c.broken_file});
    if (c.how == Break::kTooShort) {
      std::ofstream(dir / c.broken_file) << "xy";
    } else if (c.how == Break::kFolder) {
      fs::create_directory(dir / c.broken_file);  // a folder where the model file should be
    }
    auto engine = SegmentEngine::load(dir.path(), true, Device::Cpu);
    ASSERT_FALSE(engine.ok());
    const std::string& text = engine.error().message();
    if (c.reason_ends == nullptr) {
      EXPECT_EQ(text, c.context);
    } else {
      const std::string prefix = std::string(c.context) + ": " + path_display_text(dir / c.broken_file) + ": ";
      ASSERT_TRUE(text.starts_with(prefix)) << text;
      EXPECT_TRUE(text.ends_with(c.reason_ends)) << text;
      EXPECT_GT(text.size(), prefix.size() + 2) << text;
    }
    ASSERT_NE(engine.error().cause(), nullptr);
    EXPECT_TRUE(engine.error().cause()->message().starts_with("ort: ")) << engine.error().chain();
    EXPECT_GT(engine.error().cause()->message().size(), 5u);
  }
}

TEST(EngineLoad, CudaIsRefusedWithItsChain) {
  auto engine = SegmentEngine::load(MODELS / "fp16", true, Device::Cuda);
  EXPECT_ERROR_TEXT(engine, "loading image encoder");
  ASSERT_NE(engine.error().cause(), nullptr);
  EXPECT_EQ(engine.error().cause()->message(), "spotra-engine built without the `cuda` feature");
  EXPECT_EQ(engine.error().cause()->cause(), nullptr);
  EXPECT_EQ(engine.error().chain(), "loading image encoder: spotra-engine built without the `cuda` feature");
}

TEST(EngineLoad, WebGpuReportsTheDeviceReallyUsed) {
  auto engine = SegmentEngine::load(MODELS / "fp16", true, Device::WebGpu);
  ASSERT_OK(engine);
  // Without a GPU adapter the runtime refuses the WebGPU provider and the CPU runs the models;
  // with one (a software Vulkan driver), the sessions run on WebGPU.
  if (std::getenv("VK_ICD_FILENAMES") == nullptr) {
    EXPECT_EQ(engine->device(), Device::Cpu);
  } else {
    EXPECT_EQ(engine->device(), Device::WebGpu);
  }
}

TEST(EngineLoad, EnginesShareOneRuntimeEnvironment) {
  auto first = SegmentEngine::load(MODELS / "fp16", true, Device::Cpu);
  ASSERT_OK(first);
  auto second = SegmentEngine::load(MODELS / "plain", false, Device::Cpu);
  ASSERT_OK(second);
  EXPECT_EQ(runtime_environments_created(), 1);
}

TEST(CreateSession, VanishedFileIsARuntimeError) {
  testing::TempDir dir;
  const fs::path gone = dir / "gone.onnx";
  EXPECT_ERROR_TEXT(create_session(gone, Device::Cpu), "ort: File at `" + path_display_text(gone) + "` does not exist");
}

TEST(ModelPath, JoinsNameAndChecksExistence) {
  testing::TempDir dir;
  EXPECT_ERROR_TEXT(model_path(dir.path(), "sam3_decoder", true),
                    "model file not found: " + path_display_text(dir / "sam3_decoder_fp16.onnx"));
  fs::create_directory(dir / "sam3_decoder.onnx");
  auto path = model_path(dir.path(), "sam3_decoder", false);
  ASSERT_OK(path);
  EXPECT_EQ(*path, dir / "sam3_decoder.onnx");
}

TEST(Device, Names) {
  EXPECT_EQ(device_name(Device::Cpu), "Cpu");
  EXPECT_EQ(device_name(Device::Cuda), "Cuda");
  EXPECT_EQ(device_name(Device::WebGpu), "WebGpu");
  EXPECT_EQ(static_cast<int>(Device::WebGpu), 2);
}

}  // namespace
}  // namespace spotra

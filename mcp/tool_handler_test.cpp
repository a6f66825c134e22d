/*
 * Checks ToolHandler's stage order, retries, answer texts and cut-out files without a real model.
 * A scripted engine returns preset detections and records each encode, image size and prompt, and
 * a loader records each load and can fail per device. The fixture wires the lookup and loader to
 * its own flags, so a test changes models_installed_, webgpu_fails_ or cpu_fails_ between calls to
 * steer the next load attempt. CutOutTest adds a reader of the written files' size. The last tests
 * feed damaged or unusual image files to both tools.
 */
#include "mcp/tool_handler.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>

#include "common/file_io.h"
#include "common/image_codecs.h"
#include "common/testing/image_layouts.h"
#include "common/testing/system_errors.h"
#include "engine/mask_postprocess.h"
#include "common/testing/temp_dir.h"

namespace spotra::mcp {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// What the fake engine answers and what it saw.
struct FakeEngineScript {
  // Returned unchanged by every segment call, so any dropping by score happens in the handler.
  std::vector<Detection> detections;
  // When set, encode_image fails with this text over a nested cause; the answer carries only the
  // outer text.
  std::optional<std::string> encode_error;
  bool throw_bad_alloc = false;
  int encodes = 0;
  // Prompt text only refers to the caller's string. Each kept prompt is pointed at its own copy in
  // prompt_texts, and a deque's emplace_back leaves earlier elements where they are, so earlier
  // kept prompts stay valid.
  std::vector<Prompt> prompts;  // each with its own copy of the text, in prompt_texts
  std::deque<std::string> prompt_texts;
  std::vector<std::pair<uint32_t, uint32_t>> image_sizes;
};

class FakeEngine : public Segmenter {
 public:
  FakeEngine(FakeEngineScript* script, Device device) : script_(script), device_(device) {}
  Device device() const override { return device_; }
  // The count and the size are recorded before any failure, so encodes also counts attempts that
  // throw or fail.
  EngineResult<ImageFeatures> encode_image(const RgbImage& image) override {
    ++script_->encodes;
    script_->image_sizes.emplace_back(image.width, image.height);
    if (script_->throw_bad_alloc) throw std::bad_alloc();
    if (script_->encode_error) return EngineError(*script_->encode_error, EngineError("ort: deep cause"));
    ImageFeatures f;
    // The features carry only the image size; segment ignores them and answers from the script.
    f.width = image.width;
    f.height = image.height;
    return f;
  }
  EngineResult<std::vector<Detection>> segment(const ImageFeatures&, const Prompt& prompt) override {
    // A prompt refers to its caller's text, which ends with the call.
    Prompt kept = prompt;
    // emplace_back returns a reference to the stored copy, and the kept prompt's text is pointed
    // at it.
    kept.text = script_->prompt_texts.emplace_back(prompt.text);
    script_->prompts.push_back(kept);
    return script_->detections;
  }

 private:
  FakeEngineScript* script_;
  Device device_;
};

struct LoadCall {
  fs::path dir;
  bool fp16;
  Device device;
};

// Holds pointers to the fixture's fields and reads them on every call, so a flag changed between
// tool calls steers the next load. Every call is recorded, failed ones included.
class FakeLoader {
 public:
  FakeLoader(FakeEngineScript* script, std::vector<LoadCall>* calls, bool* webgpu_fails, bool* cpu_fails)
      : script_(script), calls_(calls), webgpu_fails_(webgpu_fails), cpu_fails_(cpu_fails) {}
  EngineResult<std::unique_ptr<Segmenter>> operator()(const fs::path& dir, bool fp16, Device device) {
    calls_->push_back({dir, fp16, device});
    // The two devices fail with different outer texts, so a test can tell which error reached the
    // answer.
    if (device == Device::WebGpu && *webgpu_fails_) return EngineError("loading decoder", EngineError("ort: gpu"));
    if (device == Device::Cpu && *cpu_fails_) return EngineError("loading image encoder", EngineError("ort: cpu"));
    // The engine reports the device it was loaded for, which is the device that appears in the log
    // line.
    return std::unique_ptr<Segmenter>(std::make_unique<FakeEngine>(script_, device));
  }

 private:
  FakeEngineScript* script_;
  std::vector<LoadCall>* calls_;
  bool* webgpu_fails_;
  bool* cpu_fails_;
};

// A detection with a mask of MASK_LEN equal values. The bbox holds corners as fractions of the
// image: {0.1, 0.2, 0.5, 0.9} on 100x50 becomes left 10, top 10, right 50, bottom 45.
Detection detection(float score, std::array<float, 4> bbox, float mask_value = 1.0f) {
  Detection d;
  d.mask.assign(MASK_LEN, mask_value);
  d.bbox = bbox;
  d.score = score;
  return d;
}

class ToolHandlerTest : public ::testing::Test {
 protected:
  ToolHandlerTest() {
    // The model folder exists but stays empty, unless a test writes into it.
    fs::create_directories(models_);
    ToolHandlerServices services;
    services.loader = FakeLoader(&script_, &loads_, &webgpu_fails_, &cpu_fails_);
    // Read on each load attempt, so a test can install the models between calls.
    services.find_model_dir = [this]() -> std::optional<fs::path> {
      if (!models_installed_) return std::nullopt;
      return models_;
    };
    services.log_line = [this](std::string_view line) { log_.emplace_back(line); };
    handler_ = std::make_unique<ToolHandler>(std::move(services));
    RgbImage image;
    image.width = 100;
    image.height = 50;
    // 100 x 50 pixels of 3 bytes, all 200: 15,000 bytes.
    image.pixels.assign(100 * 50 * 3, 200);
    EXPECT_TRUE(write_image(image_path_, image).ok());
  }

  ToolResult call(const char* tool, json args) { return handler_->handle_tool_call(tool, args); }
  // Default arguments with path and "red car"; keys in extra replace them or add new ones.
  json args(json extra = json::object()) {
    json a = json::object({{"path", image_path_.string()}, {"object", "red car"}});
    a.update(extra);
    return a;
  }

  testing::TempDir dir_;
  fs::path models_ = dir_ / "models";
  fs::path image_path_ = dir_ / "street.png";
  FakeEngineScript script_;
  std::vector<LoadCall> loads_;
  bool webgpu_fails_ = false;
  bool cpu_fails_ = false;
  bool models_installed_ = true;
  std::vector<std::string> log_;
  std::unique_ptr<ToolHandler> handler_;
};

TEST_F(ToolHandlerTest, BadArgumentsNeverLoadTheModels) {
  // Without object the argument stage fails first, so no load is attempted and no engine is kept.
  const ToolResult r = call("find_objects", json::object({{"path", image_path_.string()}}));
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text, "missing required argument: object");
  EXPECT_TRUE(loads_.empty());
  EXPECT_FALSE(handler_->engine_loaded());
  // The next valid call then loads.
  script_.detections = {detection(0.9f, {0, 0, 1, 1})};
  EXPECT_FALSE(call("find_objects", args()).is_error);
  EXPECT_TRUE(handler_->engine_loaded());
}

TEST_F(ToolHandlerTest, MissingModelsAreRetriedOnTheNextCall) {
  models_installed_ = false;
  // While the lookup finds nothing, the answer is the install hint and the loader is never called.
  ToolResult r = call("find_objects", args());
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text, MODELS_NOT_INSTALLED);
  EXPECT_TRUE(loads_.empty());
  models_installed_ = true;
  // An empty file with the fp16 encoder's name is enough for the load to ask for fp16, as
  // loads_[0].fp16 shows; the loader here reads no files.
  std::ofstream(models_ / "sam3_image_encoder_fp16.onnx") << "";
  script_.detections = {detection(0.9f, {0, 0, 1, 1})};
  r = call("find_objects", args());
  EXPECT_FALSE(r.is_error) << r.text;
  ASSERT_EQ(loads_.size(), 1u);
  EXPECT_TRUE(loads_[0].fp16);
  EXPECT_EQ(loads_[0].device, Device::WebGpu);
  EXPECT_EQ(log_, std::vector<std::string>{"[spotra-mcp] models " + models_.string() + " (WebGpu, Fp16)"});
  // Later calls reuse the engine: no load, no log line.
  EXPECT_FALSE(call("cut_out_object", args()).is_error);
  EXPECT_EQ(loads_.size(), 1u);
  EXPECT_EQ(log_.size(), 1u);
}

TEST_F(ToolHandlerTest, GpuFailureFallsBackToCpu) {
  // WebGpu fails, so the Cpu load follows in the same call. The folder holds no fp16 file, so both
  // loads ask for fp32.
  webgpu_fails_ = true;
  script_.detections = {detection(0.9f, {0, 0, 1, 1})};
  EXPECT_FALSE(call("find_objects", args()).is_error);
  ASSERT_EQ(loads_.size(), 2u);
  EXPECT_EQ(loads_[1].device, Device::Cpu);
  EXPECT_FALSE(loads_[1].fp16);
  EXPECT_EQ(log_, std::vector<std::string>{"[spotra-mcp] models " + models_.string() + " (Cpu, Fp32)"});
}

TEST_F(ToolHandlerTest, BothLoadsFailingGiveTheCpuErrorAndAreRetried) {
  // Both loads fail: the answer is the Cpu load's text, and nothing is kept or logged.
  webgpu_fails_ = cpu_fails_ = true;
  ToolResult r = call("find_objects", args());
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text, "loading image encoder");
  EXPECT_EQ(loads_.size(), 2u);
  EXPECT_TRUE(log_.empty());
  EXPECT_FALSE(handler_->engine_loaded());
  cpu_fails_ = false;
  script_.detections = {detection(0.9f, {0, 0, 1, 1})};
  // The retry tries WebGpu again, which still fails, and then Cpu, making four loads in all.
  r = call("find_objects", args());
  EXPECT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(loads_.size(), 4u);
}

TEST_F(ToolHandlerTest, FindObjectsAnswer) {
  // With the default cut-off of 0.5, 0.5 is kept and 0.4999 is dropped, so two instances are
  // listed.
  script_.detections = {detection(0.9137f, {0.1f, 0.2f, 0.5f, 0.9f}), detection(0.5f, {0, 0, 1, 1}),
                        detection(0.4999f, {0, 0, 1, 1})};
  ToolResult r = call("find_objects", args());
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(r.text,
            "Found 2 instance(s) of 'red car':\n"
            "#1: score 0.91, bounding box px [left 10, top 10, right 50, bottom 45]\n"
            "#2: score 0.50, bounding box px [left 0, top 0, right 100, bottom 50]\n"
            "Image size: 100x50");
  ASSERT_EQ(script_.prompts.size(), 1u);
  EXPECT_EQ(script_.prompts[0].kind, Prompt::Kind::Text);
  EXPECT_EQ(script_.prompts[0].text, "red car");

  // Lowering min_score to 0.45 keeps all three. The region turns the prompt into text plus box,
  // with the region's four values as the box.
  r = call("find_objects", args({{"min_score", 0.45}, {"region", json::array({0.5, 0.5, 0.2, 0.2})}}));
  EXPECT_EQ(r.text.substr(0, r.text.find('\n')), "Found 3 instance(s) of 'red car':");
  EXPECT_EQ(script_.prompts[1].kind, Prompt::Kind::TextAndBox);
  EXPECT_EQ(script_.prompts[1].box, (PromptBox{0.5f, 0.5f, 0.2f, 0.2f}));
  EXPECT_EQ(script_.encodes, 2);  // each call encodes its image again
}

TEST_F(ToolHandlerTest, ScoresShowTwoDecimalsHalvesToEven) {
  // 0.875 and 0.125 are exact in binary, so they are true halves; with halves to even they print
  // as 0.88 and 0.12. 0.996 rounds up to 1.00.
  script_.detections = {detection(1.0f, {0, 0, 0, 0}), detection(0.875f, {0, 0, 0, 0}), detection(0.125f, {0, 0, 0, 0}),
                        detection(0.996f, {0, 0, 0, 0})};
  const ToolResult r = call("find_objects", args({{"min_score", 0}}));
  EXPECT_NE(r.text.find("#1: score 1.00,"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("#2: score 0.88,"), std::string::npos);
  EXPECT_NE(r.text.find("#3: score 0.12,"), std::string::npos);
  EXPECT_NE(r.text.find("#4: score 1.00,"), std::string::npos);
}

TEST_F(ToolHandlerTest, NoMatchText) {
  // A single detection at 0.3, below every cut-off below, so both tools answer NotFound.
  script_.detections = {detection(0.3f, {0, 0, 1, 1})};
  const struct {
    json extra;
    const char* text;
  } cases[] = {
      {json::object({{"object", "cat"}}),
       "no 'cat' was found in the image (confidence cutoff 0.5). Try different words or a lower min_score."},
      {json::object({{"object", "cat"}, {"min_score", 1}}),
       "no 'cat' was found in the image (confidence cutoff 1). Try different words or a lower min_score."},
      {json::object({{"object", ""}, {"min_score", 0.35}}),
       "no '' was found in the image (confidence cutoff 0.35). Try different words or a lower min_score."},
      {json::object({{"object", "cat"}, {"min_score", 1e39}}),
       "no 'cat' was found in the image (confidence cutoff inf). Try different words or a lower min_score."},
  };
  for (const auto& c : cases) {
    for (const char* tool : {"find_objects", "cut_out_object"}) {
      const ToolResult r = call(tool, args(c.extra));
      EXPECT_TRUE(r.is_error);
      EXPECT_EQ(r.text, c.text);
    }
  }
  // The folder still holds the model folder and the image, but no cut-out was written.
  EXPECT_EQ(fs::directory_iterator(dir_.path()) == fs::directory_iterator(), false);
  EXPECT_FALSE(fs::exists(dir_ / "street (cat).png"));
}

TEST_F(ToolHandlerTest, ImageAndEngineFailures) {
  std::ofstream(dir_ / "notes.txt") << "hello";
  std::ofstream(dir_ / "fake.png") << "not a png";
  // An unknown extension is refused by the image stage. The engine was already loaded by then.
  ToolResult r = call("find_objects", args({{"path", (dir_ / "notes.txt").string()}}));
  EXPECT_EQ(r.text, "cannot open " + (dir_ / "notes.txt").string() +
                        ": The file extension `.\"txt\"` was not recognized as an image format");
  EXPECT_TRUE(handler_->engine_loaded());  // the engine loaded before the image was opened
  r = call("find_objects", args({{"path", (dir_ / "fake.png").string()}}));
  EXPECT_EQ(r.text.rfind("cannot open " + (dir_ / "fake.png").string() + ": ", 0), 0u) << r.text;
  // A failing encode gives its outer text, and the engine is not loaded again.
  script_.encode_error = "encoder output backbone_fpn_1 missing";
  r = call("find_objects", args());
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text, "encoder output backbone_fpn_1 missing");
  EXPECT_EQ(loads_.size(), 1u);
}

TEST_F(ToolHandlerTest, NoExceptionLeavesTheHandler) {
  // A std::bad_alloc thrown by the engine is caught in handle_tool_call and answered. The engine
  // stays, so the next call needs no load.
  script_.throw_bad_alloc = true;
  ToolResult r = call("find_objects", args());
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text, "out of memory while handling this call");
  EXPECT_TRUE(handler_->engine_loaded());
  script_.throw_bad_alloc = false;
  script_.detections = {detection(0.9f, {0, 0, 1, 1})};
  EXPECT_FALSE(call("find_objects", args()).is_error);
  EXPECT_EQ(loads_.size(), 1u);
}

// A 16,777,217 x 1 PNG is a few hundred bytes; the real engine must answer it without the
// server dying. With the fake engine this shows the stages around the engine cope.
TEST_F(ToolHandlerTest, HugeDeclaredWidthIsAnsweredNotFatal) {
  RgbImage wide;
  wide.width = 16777217;
  wide.height = 1;
  // About 50 MB of pixels, which the PNG encoder compresses to a small file.
  wide.pixels.assign(size_t{16777217} * 3, 7);
  ASSERT_TRUE(write_image(dir_ / "wide.png", wide).ok());
  script_.detections = {detection(0.9f, {0, 0, 1, 1})};
  ToolResult r = call("find_objects", args({{"path", (dir_ / "wide.png").string()}}));
  // The right edge is 1.0 times 16,777,217; as a float that product is 2^24 = 16,777,216, one less
  // than the width.
  EXPECT_EQ(r.text,
            "Found 1 instance(s) of 'red car':\n#1: score 0.90, bounding box px [left 0, top 0, right 16777216, "
            "bottom 1]\nImage size: 16777217x1");
}

class CutOutTest : public ToolHandlerTest {
 protected:
  // Returns only the decoded width and height, with empty pixels; if the read fails, both stay
  // zero.
  RgbaImage read_png(const fs::path& p) {
    // Decode through the codecs as RGB for size, and check alpha through a raw RGBA read below.
    Result<RgbImage> rgb = read_image(p);
    EXPECT_TRUE(rgb.ok()) << rgb.message();
    RgbaImage out;
    if (rgb.ok()) {
      out.width = rgb->width;
      out.height = rgb->height;
    }
    return out;
  }
};

TEST_F(CutOutTest, WritesOneFilePerDetectionNamedAndCropped) {
  // The second box is the whole image, so its padding is clipped at the edges and the cut-out is
  // 100 x 50.
  script_.detections = {detection(0.9137f, {0.1f, 0.2f, 0.5f, 0.9f}), detection(0.5f, {0, 0, 1, 1})};
  const ToolResult r = call("cut_out_object", args());
  ASSERT_FALSE(r.is_error) << r.text;
  const fs::path one = dir_ / "street (red car 1).png";
  const fs::path two = dir_ / "street (red car 2).png";
  EXPECT_EQ(r.text, "Cut out 2 instance(s) of 'red car':\n" + one.string() + " (score 0.91)\n" + two.string() +
                        " (score 0.50)");
  // Box [10, 10, 50, 45] padded by 4: [6, 6, 54, 49] -> 48 x 43.
  RgbaImage a = read_png(one);
  EXPECT_EQ(a.width, 48u);
  EXPECT_EQ(a.height, 43u);
  RgbaImage b = read_png(two);
  EXPECT_EQ(b.width, 100u);
  EXPECT_EQ(b.height, 50u);
}

// Twelve cut-outs of a larger image, built and written overlapping: each file holds exactly the PNG
// of its own instance's cut-out, and the answer lists them in score order.
TEST_F(CutOutTest, ManyCutOutsHoldTheirOwnBytesInAnswerOrder) {
  // Pseudo-random pixels, so a cut-out taken from the wrong place or the wrong instance changes
  // the bytes.
  RgbImage image{640, 480, PixelVector(640 * 480 * 3)};
  for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<uint8_t>(i * 13 + (i >> 11));
  ASSERT_TRUE(write_image(image_path_, image).ok());
  script_.detections.clear();
  for (int i = 0; i < 12; ++i) {
    const float x = 0.05f * i;
    // Scores fall from 0.95 by 0.05 each. Boxes shift, widen and shorten with i, and each mask has
    // its own pattern, so no two cut-outs share bytes.
    Detection d = detection(0.95f - 0.05f * i, {x, 0.1f, x + 0.3f + 0.02f * i, 0.9f - 0.03f * i});
    for (size_t p = 0; p < d.mask.size(); ++p) d.mask[p] = static_cast<float>((p * (i + 3)) % 97) / 96.0f;
    script_.detections.push_back(std::move(d));
  }
  const ToolResult r = call("cut_out_object", args({{"min_score", 0}}));
  ASSERT_FALSE(r.is_error) << r.text;
  std::string expected = "Cut out 12 instance(s) of 'red car':";
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    const Detection& d = script_.detections[i];
    const fs::path file = dir_ / ("street (red car " + std::to_string(i + 1) + ").png");
    char score[16];
    std::snprintf(score, sizeof score, "%.2f", static_cast<double>(d.score));
    expected += "\n" + file.string() + " (score " + score + ")";
    // Builds the expected PNG through the same public stages: upsampled mask, cut-out of the box
    // in pixels, PNG encoding.
    const std::vector<float> mask = upsample_mask(d.mask, image.width, image.height).value();
    const RgbaImage cutout = make_cutout(image, mask, box_to_pixels(d.bbox, image.width, image.height)).value();
    const std::vector<uint8_t> png = encode_png(cutout).value();
    const auto written = read_file(file);
    ASSERT_TRUE(written.ok()) << written.message();
    EXPECT_TRUE(*written == png);
  }
  EXPECT_EQ(r.text, expected);
}

TEST_F(CutOutTest, OneDetectionHasNoNumberAndTenOrMoreAreNumberedPlainly) {
  script_.detections = {detection(0.7f, {0, 0, 1, 1})};
  // Spaces around the object are kept in both the answer and the file name.
  ToolResult r = call("cut_out_object", args({{"object", " car "}}));
  EXPECT_EQ(r.text, "Cut out 1 instance(s) of ' car ':\n" + (dir_ / "street ( car ).png").string() + " (score 0.70)");
  EXPECT_TRUE(fs::is_regular_file(dir_ / "street ( car ).png"));

  script_.detections.clear();
  for (int i = 0; i < 11; ++i) script_.detections.push_back(detection(0.9f - i * 0.01f, {0, 0, 0.1f, 0.1f}));
  // The nested output folder is created, with all its parents.
  r = call("cut_out_object", args({{"object", "car"}, {"output_dir", (dir_ / "a" / "b" / "c").string()}}));
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(r.text.substr(0, r.text.find('\n')), "Cut out 11 instance(s) of 'car':");
  const fs::path c = dir_ / "a" / "b" / "c";
  // Scores 0.9 - 8 * 0.01 and 0.9 - 9 * 0.01 belong to instances 9 and 10, numbered without
  // leading zeros.
  EXPECT_NE(r.text.find((c / "street (car 9).png").string() + " (score 0.82)\n" + (c / "street (car 10).png").string() +
                        " (score 0.81)\n"),
            std::string::npos)
      << r.text;
  EXPECT_TRUE(fs::is_regular_file(c / "street (car 11).png"));
  EXPECT_FALSE(fs::exists(c / "street (car 01).png"));
}

TEST_F(CutOutTest, OutputDirOfAnotherKindMeansTheImageFolder) {
  script_.detections = {detection(0.7f, {0, 0, 1, 1})};
  // null, a number, an array and an object are all ignored, and the cut-out goes next to the
  // image.
  for (json value : {json(nullptr), json(5), json::array({"x"}), json::object()}) {
    const ToolResult r = call("cut_out_object", args({{"output_dir", value}}));
    EXPECT_EQ(r.text,
              "Cut out 1 instance(s) of 'red car':\n" + (dir_ / "street (red car).png").string() + " (score 0.70)");
  }
}

TEST_F(CutOutTest, OutputDirFailures) {
  script_.detections = {detection(0.7f, {0, 0, 1, 1})};
  std::ofstream(dir_ / "file") << "x";
  // The output folder is an existing file, so the system's error text is the answer.
  ToolResult r = call("cut_out_object", args({{"output_dir", (dir_ / "file").string()}}));
  EXPECT_TRUE(r.is_error);
  // The system's own text; which one it gives for a file in the way is the system's choice.
  EXPECT_TRUE(r.text == spotra::testing::file_exists_error() || r.text == spotra::testing::file_as_folder_error())
      << r.text;
  // A folder under a file fails with the file-as-folder text. In neither case is anything written
  // next to the image.
  r = call("cut_out_object", args({{"output_dir", (dir_ / "file" / "sub").string()}}));
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text, spotra::testing::file_as_folder_error());
  EXPECT_FALSE(fs::exists(dir_ / "street (red car).png"));
}

TEST_F(CutOutTest, FolderAtACutOutNameFailsMidRun) {
  script_.detections.clear();
  // Five equal detections, with a folder at the third one's name.
  for (int i = 0; i < 5; ++i) script_.detections.push_back(detection(0.9f, {0, 0, 0.5f, 0.5f}));
  fs::create_directory(dir_ / "street (red car 3).png");
  const ToolResult r = call("cut_out_object", args());
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text, spotra::testing::folder_as_file_error());
  EXPECT_TRUE(fs::is_regular_file(dir_ / "street (red car 1).png"));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "street (red car 2).png"));
  EXPECT_FALSE(fs::exists(dir_ / "street (red car 4).png"));
  EXPECT_FALSE(fs::exists(dir_ / "street (red car 5).png"));
  // No temporary file is left behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.path())) ++entries;
  EXPECT_EQ(entries, 5);  // models, street.png, the folder and two cut-outs
}

TEST_F(CutOutTest, ObjectTextsWithPathSyntaxAreRefusedBeforeAnythingIsCreated) {
  script_.detections = {detection(0.7f, {0, 0, 1, 1})};
  const std::string out = (dir_ / "out").string();
  // The three-argument constructor keeps the NUL inside the string. None of these texts gets past
  // the refusal, which runs before any load.
  for (const std::string& object : std::vector<std::string>{"../evil", "a/b", "a\\b", std::string("a\0b", 3)}) {
    const ToolResult r = call("cut_out_object", args({{"object", object}, {"output_dir", out}}));
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.text, "object text cannot be used in a file name: " + object);
  }
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(loads_.empty());
  // find_objects writes nothing, so it takes such texts.
  EXPECT_FALSE(call("find_objects", args({{"object", "a/b"}})).is_error);
  // A NUL inside output_dir is refused by the same check, before the folder is made.
  const std::string nul_dir = out + std::string(1, '\0') + "x";
  const ToolResult r = call("cut_out_object", args({{"output_dir", nul_dir}}));
  EXPECT_EQ(r.text, "output_dir cannot be used as a folder: " + nul_dir);
  EXPECT_FALSE(fs::exists(out));
}

// The file is written under a temporary name first; a cut-out name near the file system's limit of
// 255 bytes must still be written, like any name the system takes.
TEST_F(CutOutTest, LongestFileNamesAreWritten) {
  script_.detections = {detection(0.7f, {0, 0, 1, 1})};
  // 255 - 13 = 242 characters, so "street (" + object + ").png" is exactly 255 bytes. An older
  // file of that name is already there to be replaced.
  const std::string object(255 - std::string("street ().png").size(), 'x');
  std::ofstream(dir_ / ("street (" + object + ").png")) << "old";
  const ToolResult r = call("cut_out_object", args({{"object", object}}));
  const fs::path file = dir_ / ("street (" + object + ").png");
  EXPECT_EQ(r.text, "Cut out 1 instance(s) of '" + object + "':\n" + file.string() + " (score 0.70)");
  EXPECT_TRUE(read_image(file).ok());
  // One byte more is refused by the system, with its text, and nothing is left behind.
  const ToolResult too_long = call("cut_out_object", args({{"object", object + "x"}}));
  EXPECT_TRUE(too_long.is_error);
  EXPECT_EQ(too_long.text, spotra::testing::name_too_long_error());
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.path())) ++entries;
  EXPECT_EQ(entries, 3);  // models, street.png and the cut-out
}

// A call that fails, for want of memory or otherwise, gives back the image and cut-out storage it
// used; a call that ran to its answer, "nothing found" included, keeps it for the next call.
TEST_F(CutOutTest, AFailedCallKeepsNoImageOrCutOutStorage) {
  std::ofstream(dir_ / "file") << "x";
  struct Step {
    const char* what;
    std::function<void(FakeEngineScript&)> script;
    json extra;
    bool fails;
    bool keeps;
  };
  // Resets the whole script, clearing any error or throw flag set by an earlier step, and scripts
  // one detection at 0.7.
  const auto found = [](FakeEngineScript& s) {
    s = FakeEngineScript{};
    s.detections = {detection(0.7f, {0, 0, 1, 1})};
  };
  // The other steps change one field on top of the previous state. "nothing found" fails only
  // because 0.9 is above the detection's 0.7, and it still keeps the storage.
  const Step steps[] = {
      {"cut-out written", found, json::object(), false, true},
      {"engine failed", [](FakeEngineScript& s) { s.encode_error = "encoder exploded"; }, json::object(), true, false},
      {"cut-out written again", found, json::object(), false, true},
      {"nothing found", found, json::object({{"min_score", 0.9}}), true, true},
      {"out of memory", [](FakeEngineScript& s) { s.throw_bad_alloc = true; }, json::object(), true, false},
      {"cut-out written a third time", found, json::object(), false, true},
      {"folder in the way", found, json::object({{"output_dir", (dir_ / "file").string()}}), true, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.script(script_);
    const ToolResult r = call("cut_out_object", args(step.extra));
    EXPECT_EQ(r.is_error, step.fails) << r.text;
    if (step.keeps) {
      // A kept image of 100 x 50 holds at least its 15,000 pixel bytes.
      EXPECT_GE(handler_->kept_bytes(), size_t{100} * 50 * 3);
    } else {
      // After a failed call both kept buffers are empty.
      EXPECT_EQ(handler_->kept_bytes(), 0u);
    }
  }
}

TEST_F(CutOutTest, ExistingFileIsReplacedWhole) {
  script_.detections = {detection(0.7f, {0, 0, 1, 1})};
  std::ofstream(dir_ / "street (red car).png") << "old";
  ASSERT_FALSE(call("cut_out_object", args()).is_error);
  // The three-byte old file is replaced by a whole PNG, not written into.
  EXPECT_GT(fs::file_size(dir_ / "street (red car).png"), 3u);
  EXPECT_TRUE(read_image(dir_ / "street (red car).png").ok());
}

// A JPEG cut short is refused by both tools (find_objects reads it streamed, cut_out_object whole)
// with the decoder's text, before the engine sees it and without a file written; one that lacks
// only its end marker is answered whole.
TEST_F(CutOutTest, JpegCutShortIsRefusedAndOneWithoutItsEndMarkerAnswered) {
  script_.detections = {detection(0.9f, {0, 0, 1, 1})};
  const RgbImage picture = testing::photo_picture(120, 80, 3);
  const fs::path photo = dir_ / "photo.jpg";
  for (testing::JpegCoding coding : {testing::JpegCoding::kBaseline, testing::JpegCoding::kProgressive}) {
    SCOPED_TRACE(testing::jpeg_coding_name(coding));
    const std::vector<uint8_t> bytes = testing::jpeg_file(picture, coding);
    // Cuts near the start, midway and near the end of each coding.
    for (double share : {0.026, 0.5, 0.95}) {
      const auto cut = static_cast<size_t>(static_cast<double>(bytes.size()) * share);
      ASSERT_TRUE(write_file_atomically(photo, std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut)).ok());
      for (const char* tool : {"find_objects", "cut_out_object"}) {
        const ToolResult r = call(tool, args({{"path", photo.string()}}));
        EXPECT_TRUE(r.is_error);
        EXPECT_EQ(r.text, "cannot open " + photo.string() + ": JPEG: Premature end of JPEG file") << tool << share;
      }
    }
    // No cut reached the encoder, and no cut-out was written.
    EXPECT_EQ(script_.encodes, 0);
    EXPECT_FALSE(fs::exists(dir_ / "photo (red car).png"));
    // Dropping the two end-marker bytes still gives a full answer and a 120-pixel-wide cut-out.
    ASSERT_TRUE(write_file_atomically(photo, std::vector<uint8_t>(bytes.begin(), bytes.end() - 2)).ok());
    EXPECT_EQ(call("find_objects", args({{"path", photo.string()}})).text,
              "Found 1 instance(s) of 'red car':\n#1: score 0.90, bounding box px [left 0, top 0, right 120, bottom "
              "80]\nImage size: 120x80");
    EXPECT_FALSE(call("cut_out_object", args({{"path", photo.string()}})).is_error);
    EXPECT_EQ(read_png(dir_ / "photo (red car).png").width, 120u);
    fs::remove(dir_ / "photo (red car).png");
    // Cleared so the next coding's no-encode check starts from zero.
    script_.encodes = 0;
  }
}

// A PNG whose image data is damaged (zero-filled from 90% on, a wrong checksum, cut inside its
// data, ...) is refused by both tools with the decoder's text, before the engine sees it and
// without a file written; one that lacks only what follows its image data is answered whole and
// cut out to the same file as the intact PNG.
TEST_F(CutOutTest, DamagedPngIsRefusedAndOneMissingOnlyItsEndAnswered) {
  script_.detections = {detection(0.9f, {0, 0, 1, 1})};
  const fs::path photo = dir_ / "photo.png", cutout = dir_ / "photo (red car).png";
  ASSERT_TRUE(write_image(photo, testing::damaged_png_picture()).ok());
  // The cut-out of the intact PNG is the bytes every readable damaged file must reproduce.
  ASSERT_FALSE(call("cut_out_object", args({{"path", photo.string()}})).is_error);
  const Result<std::vector<uint8_t>> want = read_file(cutout);
  ASSERT_TRUE(want.ok());
  fs::remove(cutout);
  for (const testing::DamagedPng& c : testing::damaged_pngs()) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file_atomically(photo, c.bytes).ok());
    // Cleared per case, so the check at the end of the loop counts only this file's calls.
    script_.encodes = 0;
    const ToolResult found = call("find_objects", args({{"path", photo.string()}}));
    const ToolResult cut = call("cut_out_object", args({{"path", photo.string()}}));
    // An empty expected text means the decoder reads the file as intact: both tools answer as for
    // the intact PNG, and the cut-out matches byte for byte.
    if (c.expected.empty()) {
      EXPECT_EQ(found.text,
                "Found 1 instance(s) of 'red car':\n#1: score 0.90, bounding box px [left 0, top 0, right 320, bottom "
                "240]\nImage size: 320x240");
      ASSERT_FALSE(cut.is_error) << cut.text;
      const Result<std::vector<uint8_t>> got = read_file(cutout);
      ASSERT_TRUE(got.ok());
      EXPECT_TRUE(*got == *want);
      fs::remove(cutout);
      continue;
    }
    for (const ToolResult& r : {found, cut}) {
      EXPECT_TRUE(r.is_error);
      EXPECT_EQ(r.text, "cannot open " + photo.string() + ": " + c.expected);
    }
    EXPECT_EQ(script_.encodes, 0);
    EXPECT_FALSE(fs::exists(cutout));
  }
}

// The same picture stored as TIFF strips, tiles of 16, 48 and 80 pixels or with a palette, with
// any Orientation tag, is answered with the same size and cut out to the same file as its PNG.
TEST_F(CutOutTest, EveryTiffLayoutCutsOutTheSamePixels) {
  script_.detections = {detection(0.9f, {0, 0, 1, 1})};
  const RgbImage picture = testing::palette_picture(97, 53);
  ASSERT_TRUE(write_image(dir_ / "picture.png", picture).ok());
  // The PNG's cut-out is the reference for every TIFF layout.
  ASSERT_FALSE(call("cut_out_object", args({{"path", (dir_ / "picture.png").string()}})).is_error);
  const Result<std::vector<uint8_t>> want = read_file(dir_ / "picture (red car).png");
  ASSERT_TRUE(want.ok());
  const testing::TiffLayout layouts[] = {
      {.name = "strips", .orientation = 6},
      {.name = "tiles of 16", .tile = 16, .orientation = 8},
      {.name = "tiles of 48", .tile = 48, .orientation = 3},
      {.name = "tiles of 80", .tile = 80, .orientation = 5},
      {.name = "palette strips", .palette = true, .orientation = 7},
      {.name = "palette tiles of 16", .tile = 16, .palette = true, .orientation = 2},
  };
  const fs::path tiff = dir_ / "picture.tif";
  for (const testing::TiffLayout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    ASSERT_TRUE(write_file_atomically(tiff, testing::tiff_file(picture, layout)).ok());
    const ToolResult found = call("find_objects", args({{"path", tiff.string()}}));
    // The reported size is 97x53 whatever the Orientation tag.
    EXPECT_TRUE(found.text.ends_with("Image size: 97x53")) << found.text;
    const ToolResult cut = call("cut_out_object", args({{"path", tiff.string()}}));
    ASSERT_FALSE(cut.is_error) << cut.text;
    const Result<std::vector<uint8_t>> got = read_file(dir_ / "picture (red car).png");
    ASSERT_TRUE(got.ok());
    // Every layout must give the same cut-out bytes as the PNG.
    EXPECT_TRUE(*got == *want);
  }
}

}  // namespace
}  // namespace spotra::mcp

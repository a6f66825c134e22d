// The tool handler with the real engine on the generated stand-in models (see
// engine/testdata/make_test_models.py): a text prompt finds one detection per prompt token, scored
// 0.5 * mean red / 255 + 0.5 * (token id mod 100) / 100, with the box (0.5, 0.5, 0.5, 0.5) or the
// region, and a mask of 1 inside that box. On a 640 x 480 image of colour (200, 100, 50), "red car"
// (tokens 736 and 1615) scores 0.57 and 0.47.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/file_io.h"
#include "common/image_codecs.h"
#include "common/path_util.h"
#include "common/testing/file_contents.h"
#include "common/testing/image_layouts.h"
#include "common/testing/rgba_png.h"
#include "common/testing/system_errors.h"
#include "common/testing/temp_dir.h"
#include "mcp/score_filter.h"
#include "mcp/tool_handler.h"
#include "mcp/tool_stages.h"

namespace spotra::mcp {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The folder named by the SPOTRA_TEST_MODELS build definition, read as UTF-8; the tests pick its
// fp16, plain and no_fpn1 subfolders through model_dir_.
const fs::path MODELS = path_from_utf8(SPOTRA_TEST_MODELS);

// Address of pixel (x, y) in a row-major RGBA image, 4 bytes per pixel, with no bounds check. For
// example, (164, 124) in a 328-wide cut-out starts at byte (124 * 328 + 164) * 4.
const uint8_t* pixel(const RgbaImage& image, uint32_t x, uint32_t y) {
  return &image.pixels[(size_t{y} * image.width + x) * 4];
}

// Runs the handler with the real engine loader. Its model folder lookup and log both reach back
// into the fixture, so a test can point model_dir_ elsewhere before its first call and then read
// every logged line.
class ToolHandlerModelTest : public ::testing::Test {
 protected:
  ToolHandlerModelTest() {
    ToolHandlerServices services;
    services.loader = segment_engine_loader();
    // model_dir_ is read on each load attempt, not when the handler is built. A test that assigns
    // it before calling changes the folder, and a later call after a failed load sees the new
    // value.
    services.find_model_dir = [this]() -> std::optional<fs::path> { return model_dir_; };
    services.log_line = [this](std::string_view line) { log_.emplace_back(line); };
    handler_ = std::make_unique<ToolHandler>(std::move(services));
    RgbImage image{640, 480, {}};
    // Appends the three colour bytes 640 * 480 times, giving 921,600 bytes of a single colour.
    for (size_t i = 0; i < size_t{640} * 480; ++i) image.pixels.insert(image.pixels.end(), {200, 100, 50});
    EXPECT_TRUE(write_image(image_, image).ok());
  }

  // Sends the tool call with path and "red car" as defaults; json::update lets any key in extra
  // replace a default or add a new argument.
  ToolResult call(const char* tool, json extra = json::object()) {
    json args = json::object({{"path", path_display_text(image_)}, {"object", "red car"}});
    args.update(extra);
    return handler_->handle_tool_call(tool, args);
  }

  testing::TempDir dir_;
  fs::path image_ = dir_ / "street.png";
  fs::path model_dir_ = MODELS / "fp16";
  std::vector<std::string> log_;
  std::unique_ptr<ToolHandler> handler_;
};

// The one detection covers the middle half of each side: 160..480 of 640 and 120..360 of 480. The
// 0.47 detection falls below the default cut-off, so only #1 is listed.
TEST_F(ToolHandlerModelTest, FindObjectsAnswers) {
  ToolResult r = call("find_objects");
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(r.text,
            "Found 1 instance(s) of 'red car':\n"
            "#1: score 0.57, bounding box px [left 160, top 120, right 480, bottom 360]\n"
            "Image size: 640x480");
  // Both detections pass 0.4. Their box is the region: 256..384 and 144..336 are centre 0.5 with
  // width 0.2 of 640 and height 0.4 of 480.
  r = call("find_objects", {{"min_score", 0.4}, {"region", json::array({0.5, 0.5, 0.2, 0.4})}});
  EXPECT_EQ(r.text,
            "Found 2 instance(s) of 'red car':\n"
            "#1: score 0.57, bounding box px [left 256, top 144, right 384, bottom 336]\n"
            "#2: score 0.47, bounding box px [left 256, top 144, right 384, bottom 336]\n"
            "Image size: 640x480");
  // 0.6 is above both scores, so the NotFound status becomes an is_error answer with the retry
  // hint.
  r = call("find_objects", {{"min_score", 0.6}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text,
            "no 'red car' was found in the image (confidence cutoff 0.6). Try different words or a lower min_score.");
  // Three calls gave a single log line, because the engine loaded on the first call is kept for
  // the other two.
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].rfind("[spotra-mcp] models " + path_display_text(model_dir_) + " (", 0), 0u);
  // The last seven characters name the precision, and the fp16 folder gives Fp16.
  EXPECT_EQ(log_[0].substr(log_[0].size() - 7), ", Fp16)");
}

TEST_F(ToolHandlerModelTest, CutOutFilesAreThePaddedCropWithTheMaskAsAlpha) {
  // With a single detection the file name carries no instance number.
  const ToolResult r = call("cut_out_object");
  ASSERT_FALSE(r.is_error) << r.text;
  const fs::path file = dir_ / "street (red car).png";
  EXPECT_EQ(r.text, "Cut out 1 instance(s) of 'red car':\n" + path_display_text(file) + " (score 0.57)");
  const RgbaImage cut = testing::read_rgba_png(file);
  // Box [160, 120, 480, 360] widened by 4 on every side.
  EXPECT_EQ(cut.width, 328u);
  EXPECT_EQ(cut.height, 248u);
  // Cut-out (164, 124) is image pixel (160, 120), the box's top-left corner, which is inside the
  // mask. It keeps the image colour with full alpha.
  const uint8_t* inside = pixel(cut, 164, 124);
  EXPECT_EQ((std::array<int, 4>{inside[0], inside[1], inside[2], inside[3]}), (std::array<int, 4>{200, 100, 50, 255}));
  EXPECT_EQ(pixel(cut, 0, 0)[3], 0);  // the padding lies outside the mask
  EXPECT_EQ(pixel(cut, 327, 247)[3], 0);
  EXPECT_EQ(pixel(cut, 0, 0)[0], 200);  // colour kept under zero alpha
}

TEST_F(ToolHandlerModelTest, ManyInstancesAreNumberedFromOne) {
  const std::string object = "a b c d e f g h i j k";
  // Eleven words give eleven prompt tokens and so eleven detections. min_score 0 keeps them all,
  // and output_dir sends the files to a folder the call creates.
  const ToolResult r =
      call("cut_out_object", {{"object", object}, {"min_score", 0}, {"output_dir", path_display_text(dir_ / "out")}});
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(r.text.substr(0, r.text.find('\n')), "Cut out 11 instance(s) of '" + object + "':");
  // One header line plus eleven file lines, with no line feed after the last line, is eleven line
  // feeds.
  EXPECT_EQ(std::count(r.text.begin(), r.text.end(), '\n'), 11);
  for (int k = 1; k <= 11; ++k) {
    const fs::path file = dir_ / "out" / ("street (" + object + " " + std::to_string(k) + ").png");
    EXPECT_TRUE(fs::is_regular_file(file)) << file;
    EXPECT_NE(r.text.find("\n" + path_display_text(file) + " (score "), std::string::npos) << file;
  }
  // The instances are numbered 1 to 11 as plain numbers, so 9 comes before 10 in the answer.
  EXPECT_LT(r.text.find(" 9).png"), r.text.find(" 10).png"));
}

TEST_F(ToolHandlerModelTest, FolderAtACutOutNameFailsMidRun) {
  const std::string object = "red car on a street";  // four tokens
  // A folder at the third instance's name makes that write fail.
  fs::create_directory(dir_ / ("street (" + object + " 3).png"));
  const ToolResult r = call("cut_out_object", {{"object", object}, {"min_score", 0}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text, spotra::testing::folder_as_file_error());
  // Files 1 and 2 were written before the failure and are left in place. File 4 is never tried,
  // because the first failed write ends the call.
  EXPECT_TRUE(fs::is_regular_file(dir_ / ("street (" + object + " 1).png")));
  EXPECT_TRUE(fs::is_regular_file(dir_ / ("street (" + object + " 2).png")));
  EXPECT_FALSE(fs::exists(dir_ / ("street (" + object + " 4).png")));
}

TEST_F(ToolHandlerModelTest, RefusedObjectTextsCreateNothing) {
  const fs::path out = dir_ / "out";
  // Each text holds a path separator, so each is refused before the output folder is made or the
  // engine is loaded.
  for (const char* object : {"../escape", "car/truck", "car\\truck"}) {
    const ToolResult r = call("cut_out_object", {{"object", object}, {"output_dir", path_display_text(out)}});
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.text, std::string("object text cannot be used in a file name: ") + object);
  }
  EXPECT_FALSE(fs::exists(out));
  // A file written for "../escape" would have landed one folder up; nothing is there.
  EXPECT_FALSE(fs::exists(dir_ / "escape).png"));
  EXPECT_FALSE(handler_->engine_loaded());
}

TEST_F(ToolHandlerModelTest, FailedLoadIsRetriedOnTheNextCall) {
  // An empty model folder: the lookup finds it, but the load fails because the encoder file is
  // missing.
  model_dir_ = dir_ / "models";
  fs::create_directory(model_dir_);
  ToolResult r = call("find_objects");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text, "model file not found: " + path_display_text(model_dir_ / "sam3_image_encoder.onnx"));
  // Failed loads log nothing; the line is written only when an engine is kept.
  EXPECT_TRUE(log_.empty());
  // A broken image encoder: the load fails in the runtime and the text is the outermost message.
  std::ofstream(model_dir_ / "sam3_image_encoder_fp16.onnx") << "not a model";
  std::ofstream(model_dir_ / "sam3_image_encoder_fp16.onnx.data") << "no weights";
  r = call("find_objects");
  EXPECT_EQ(r.text, "loading image encoder");
  EXPECT_FALSE(handler_->engine_loaded());
  // The download finishes: the next call loads.
  for (const auto& entry : fs::directory_iterator(MODELS / "fp16")) {
    fs::copy_file(entry.path(), model_dir_ / entry.path().filename(), fs::copy_options::overwrite_existing);
  }
  r = call("find_objects");
  EXPECT_FALSE(r.is_error) << r.text;
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].rfind("[spotra-mcp] models " + path_display_text(model_dir_) + " (", 0), 0u);
}

TEST_F(ToolHandlerModelTest, EngineFailuresKeepTheEngine) {
  // These models load but fail while encoding. The engine stays loaded, unlike after a failed
  // load.
  model_dir_ = MODELS / "no_fpn1";
  ToolResult r = call("find_objects");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text, "encoder output backbone_fpn_1 missing");
  EXPECT_TRUE(handler_->engine_loaded());
}

// A deterministic picture whose three channels vary in x, y and both. y * 7 wraps when cast to a
// byte, so rows repeat every 256 / gcd(7, 256) = 256 rows.
RgbImage varied_image(uint32_t width, uint32_t height) {
  RgbImage image{width, height, PixelVector(size_t{width} * height * 3)};
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &image.pixels[(size_t{y} * width + x) * 3];
      p[0] = static_cast<uint8_t>(x * 255 / width);
      p[1] = static_cast<uint8_t>(y * 7);
      p[2] = static_cast<uint8_t>((x ^ y) & 0xFF);
    }
  }
  return image;
}

// find_objects reads its image row by row into the encoder input: for every format its answer
// and detections are those of the whole decoded image through encode_image.
TEST_F(ToolHandlerModelTest, FindObjectsFromStreamedRowsFindsWhatTheWholeImageGives) {
  // Portrait and landscape files of different formats, so both row orders go through the streamed
  // read.
  ASSERT_TRUE(write_image(dir_ / "photo.jpg", varied_image(1300, 1900)).ok());
  ASSERT_TRUE(write_image(dir_ / "photo.png", varied_image(1900, 1300)).ok());
  const fs::path formats = path_from_utf8(SPOTRA_FORMAT_FIXTURES);
  // A separate engine on Cpu computes the expected detections through the whole-image path.
  auto engine = segment_engine_loader()(model_dir_, true, Device::Cpu);
  ASSERT_TRUE(engine.ok());
  for (const fs::path& file :
       {dir_ / "photo.jpg", dir_ / "photo.png", formats / "1200x2600.progressive.jpg", formats / "1200x2600.adam7.png",
        formats / "1200x2600.gif", formats / "1200x2600.webp", formats / "1200x2600.tif",
        formats / "1200x2600.palette.tif", formats / "1200x2600.bmp"}) {
    SCOPED_TRACE(file.filename().string());
    // Object "a b c d" gives four detections, and the score of 0.0f keeps them all, so every one
    // is compared.
    const ToolArguments args{path_display_text(file), "a b c d", 0.0f, std::nullopt};
    Result<RgbImage> whole = open_rgb_image(args.path);
    ASSERT_TRUE(whole.ok()) << whole.message();
    Result<std::vector<Detection>> want = detect(**engine, *whole, args);
    Result<FileDetections> got = detect_in_file(**engine, args);
    ASSERT_TRUE(want.ok() && got.ok());
    EXPECT_EQ(got->width, whole->width);
    EXPECT_EQ(got->height, whole->height);
    ASSERT_EQ(got->detections.size(), want->size());
    for (size_t i = 0; i < want->size(); ++i) {
      // Scores, boxes and masks must match exactly, not within a tolerance: the streamed rows must
      // fill the encoder input with the same values as the whole decoded image.
      EXPECT_EQ(got->detections[i].score, (*want)[i].score);
      EXPECT_EQ(got->detections[i].bbox, (*want)[i].bbox);
      EXPECT_EQ(got->detections[i].mask, (*want)[i].mask);
    }
    const ToolResult answer =
        handler_->handle_tool_call("find_objects", {{"path", args.path}, {"object", "a b c d"}, {"min_score", 0}});
    // The handler's answer must be the text built from the whole-image detections.
    EXPECT_EQ(answer.text, answer_find_objects(*want, "a b c d", whole->width, whole->height));
  }
}

// The streamed read into the encoder input refuses a JPEG cut short (a later call still answers)
// and reads one without its end marker whole, and refuses a PNG whose image data is damaged but
// reads one that lacks only what follows it; TIFF tiles and palettes, whatever their Orientation
// tag, are answered as the same picture in a PNG.
TEST_F(ToolHandlerModelTest, StreamedReadRefusesCutJpegsAndDamagedPngsAndReadsEveryTiffLayoutAlike) {
  const json all = {{"object", "a b c d"}, {"min_score", 0}};
  // Calls find_objects with four tokens and no cut-off, and returns only the answer text, so
  // errors and answers compare alike.
  auto find = [&](const fs::path& file) {
    json args = all;
    args["path"] = path_display_text(file);
    return handler_->handle_tool_call("find_objects", args).text;
  };
  const std::vector<uint8_t> bytes =
      testing::jpeg_file(testing::photo_picture(640, 480, 8), testing::JpegCoding::kProgressive);
  ASSERT_TRUE(write_file_atomically(dir_ / "whole.jpg", bytes).ok());
  const std::string want = find(dir_ / "whole.jpg");
  ASSERT_TRUE(want.ends_with("Image size: 640x480")) << want;
  // Cuts early, midway and near the end. Each is refused with the decoder's text, and the next
  // call on the intact file gives the same answer as before.
  for (size_t cut : {size_t{5000}, bytes.size() / 2, bytes.size() - 40}) {
    ASSERT_TRUE(write_file_atomically(dir_ / "cut.jpg", std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut)).ok());
    EXPECT_EQ(find(dir_ / "cut.jpg"),
              "cannot open " + path_display_text(dir_ / "cut.jpg") + ": JPEG: Premature end of JPEG file");
    EXPECT_EQ(find(dir_ / "whole.jpg"), want);
  }
  // Dropping the last two bytes removes only the end marker, and the answer is the intact file's.
  ASSERT_TRUE(write_file_atomically(dir_ / "open_end.jpg", std::vector<uint8_t>(bytes.begin(), bytes.end() - 2)).ok());
  EXPECT_EQ(find(dir_ / "open_end.jpg"), want);

  // The same for PNGs whose image data is damaged, or which lack only what follows it.
  ASSERT_TRUE(write_image(dir_ / "whole.png", testing::damaged_png_picture()).ok());
  const std::string want_png = find(dir_ / "whole.png");
  ASSERT_TRUE(want_png.ends_with("Image size: 320x240")) << want_png;
  for (const testing::DamagedPng& c : testing::damaged_pngs()) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file_atomically(dir_ / "damaged.png", c.bytes).ok());
    // An empty expected text means the damaged file reads like the intact one. Otherwise the
    // answer is the decoder's refusal.
    EXPECT_EQ(find(dir_ / "damaged.png"),
              c.expected.empty() ? want_png : "cannot open " + (dir_ / "damaged.png").string() + ": " + c.expected);
  }

  const RgbImage picture = testing::palette_picture(700, 500);
  ASSERT_TRUE(write_image(dir_ / "picture.png", picture).ok());
  const std::string png = find(dir_ / "picture.png");
  ASSERT_TRUE(png.ends_with("Image size: 700x500")) << png;
  // Orientation tags 6, 3 and 8; the expected text is the PNG's, which includes its 700x500 size.
  const testing::TiffLayout layouts[] = {
      {.name = "tiles of 16", .tile = 16, .orientation = 6},
      {.name = "tiles of 80", .tile = 80, .orientation = 3},
      {.name = "palette tiles of 48", .tile = 48, .palette = true, .orientation = 8}};
  for (const testing::TiffLayout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    ASSERT_TRUE(write_file_atomically(dir_ / "picture.tif", testing::tiff_file(picture, layout)).ok());
    EXPECT_EQ(find(dir_ / "picture.tif"), png);
  }
}

// The server keeps its decoded image and cut-out buffers from call to call: calls on images of
// different sizes, one after the other, write the same files and answers as a fresh server would.
TEST_F(ToolHandlerModelTest, BuffersKeptAcrossCallsOfDifferentSizesChangeNothing) {
  // A large JPEG and a small PNG. The calls below alternate them with street.png, so the kept
  // buffers are reused both larger and smaller than their last use.
  ASSERT_TRUE(write_image(dir_ / "big.jpg", varied_image(1600, 1200)).ok());
  ASSERT_TRUE(write_image(dir_ / "small.png", varied_image(300, 200)).ok());
  const struct {
    const char* tool;
    const char* file;
  } calls[] = {{"cut_out_object", "big.jpg"},  {"find_objects", "small.png"}, {"cut_out_object", "small.png"},
               {"find_objects", "big.jpg"},    {"cut_out_object", "big.jpg"}, {"cut_out_object", "street.png"},
               {"cut_out_object", "small.png"}};
  int k = 0;
  for (const auto& c : calls) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.file);
    // Each call gets its own pair of output folders, so the kept handler's files and a new
    // handler's files can be compared.
    const fs::path kept_dir = dir_ / ("kept" + std::to_string(k));
    const fs::path fresh_dir = dir_ / ("fresh" + std::to_string(k++));
    auto args = [&](const fs::path& out) {
      return json::object({{"path", path_display_text(dir_ / c.file)},
                           {"object", "a b c"},
                           {"min_score", 0},
                           {"output_dir", path_display_text(out)}});
    };
    const ToolResult kept = handler_->handle_tool_call(c.tool, args(kept_dir));
    ToolHandlerServices services;
    services.loader = segment_engine_loader();
    services.find_model_dir = [this]() -> std::optional<fs::path> { return model_dir_; };
    services.log_line = [](std::string_view) {};
    // A handler built for this one call has no kept buffers, and its answer is the reference.
    const ToolResult fresh = ToolHandler(std::move(services)).handle_tool_call(c.tool, args(fresh_dir));
    ASSERT_FALSE(kept.is_error) << kept.text;
    std::string fresh_text = fresh.text;
    // Replaces each occurrence of the fresh folder's path in the answer with the kept folder's
    // path, so only differences that matter fail the comparison.
    for (size_t at; (at = fresh_text.find(path_display_text(fresh_dir))) != std::string::npos;) {
      fresh_text.replace(at, path_display_text(fresh_dir).size(), path_display_text(kept_dir));
    }
    EXPECT_EQ(kept.text, fresh_text);
    // find_objects writes no files, so only the answers are compared.
    if (std::string(c.tool) == "find_objects") continue;
    int files = 0;
    for (const auto& entry : fs::directory_iterator(fresh_dir)) {
      ++files;
      EXPECT_EQ(testing::file_contents(kept_dir / entry.path().filename()), testing::file_contents(entry.path()))
          << entry.path().filename();
    }
    // Three tokens with min_score 0 give three cut-out files, each compared byte for byte.
    EXPECT_EQ(files, 3);
  }
}

TEST_F(ToolHandlerModelTest, PlainModelsLoadAsFp32) {
  // A folder without fp16 files is loaded as Fp32, and the log line says so.
  model_dir_ = MODELS / "plain";
  EXPECT_FALSE(call("find_objects").is_error);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].substr(log_[0].size() - 7), ", Fp32)");
}

}  // namespace
}  // namespace spotra::mcp

// Export and copy requests with a scripted engine: the files written, their names, the clipboard
// image and the exact "spotra:export" answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "common/image_codecs.h"
#include "common/path_util.h"
#include "common/testing/folder_swap.h"
#include "common/testing/status_matchers.h"
#include "desktop/worker/cutout.h"
#include "desktop/contract/event_payloads.h"
#include "desktop/worker/request_handlers.h"
#include "desktop/testing/worker_harness.h"
#include "engine/mask_postprocess.h"

namespace spotra {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::Event;
using testing::make_detection;

// The expected answer to a successful export or copy: `dest` is the written file's path, a "N
// files in folder" text for separate files, or "clipboard", and there is no error.
Event exported(uint64_t id, const std::string& dest) {
  return {"spotra:export", export_result_payload(id, true, dest, std::nullopt)};
}
// The expected answer to a refused export or copy: ok is false, there is no destination, and the
// error text is given.
Event refused(uint64_t id, const std::string& error) {
  return {"spotra:export", export_result_payload(id, false, std::nullopt, error)};
}

// Gives the file's bytes as a string so they can be compared with encoded PNG bytes; a read
// failure returns its message in angle brackets, which never equals PNG bytes, so the comparison
// fails and shows why.
std::string text_of(const fs::path& file) {
  auto bytes = read_file(file);
  return bytes.ok() ? std::string(bytes->begin(), bytes->end()) : "<" + bytes.message() + ">";
}

// A 40 x 30 image with a colour per pixel, opened, and three instances found on it.
class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image = {40, 30, PixelVector(40 * 30 * 3)};
    // The index times 7 is truncated to a byte, so pixel 40 holds 280 mod 256 = 24 and
    // neighbouring pixels differ.
    for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<uint8_t>(i * 7);
    ASSERT_OK(write_image(dir / "photo.png", image));
    // The boxes are fractions of the image: instance 0 is (4, 3, 12, 12) and instance 2 is (16, 0,
    // 24, 6) in pixels on this 40 x 30 image.
    found = {make_detection(0.9f, {0.1f, 0.1f, 0.3f, 0.4f}, 1.0f, 30, 110, 30, 85),
             make_detection(0.7f, {0.5f, 0.5f, 0.9f, 0.8f}, 0.6f, 145, 230, 145, 260),
             make_detection(0.2f, {0.4f, 0.0f, 0.6f, 0.2f}, 0.8f, 0, 60, 115, 170)};
    // Every prompt gets the same three detections, so the text segmentation below leaves exactly
    // these as instances 0 to 2.
    h.script.segment = [this](const Prompt&) { return EngineResult<std::vector<Detection>>(found); };
    // The model choice is folder, fp16 flag and device.
    h.start({"/m", true, Device::Cpu});
    h.send(OpenRequest{dir / "photo.png", 1});
    h.send(SegmentTextRequest{"thing", 2});
    ASSERT_TRUE(h.sink.wait_for(8));  // loading, ready; the open's three; the segmentation's three
    // Discards the setup's events so each test's finish() returns only the answers to its own
    // requests.
    h.sink.take();
  }

  // The PNG bytes of the cut-out of `indices`.
  std::string png_of(std::vector<uint64_t> indices, bool crop) {
    // Built through the same build_cutout and encode_png as the worker, so equal strings mean the
    // worker wrote exactly this cut-out's PNG.
    auto cutout = build_cutout(image, found, indices, crop);
    EXPECT_OK(cutout);
    auto png = encode_png(*cutout);
    EXPECT_OK(png);
    return std::string(png->begin(), png->end());
  }

  // Holds photo.png and every file the tests write.
  testing::TempDir dir;
  RgbImage image;
  std::vector<Detection> found;
  // Its sink, engine script and clipboard are all read by the tests.
  testing::WorkerHarness h;
};

TEST_F(ExportTest, OneFileForAllInstancesCroppedOrWhole) {
  // An existing file at the destination, to show that an export replaces it.
  ASSERT_OK(write_file_atomically(dir / "all.png", "an older file"));
  // Fields: indices, destination, id, crop, separate; the order {2, 0} gives the same cut-out as
  // {0, 2}.
  h.send(ExportRequest{{2, 0}, dir / "all.png", 3, true, false});
  h.send(ExportRequest{{1}, dir / "one.png", 4, false, true});  // one index: `dest` itself
  // No status events: the status stays "ready".
  EXPECT_THAT(h.finish(),
              ElementsAre(exported(3, (dir / "all.png").string()), exported(4, (dir / "one.png").string())));

  EXPECT_EQ(text_of(dir / "all.png"), png_of({0, 2}, true));  // replaced whole
  EXPECT_EQ(text_of(dir / "one.png"), png_of({1}, false));
  // The union of the boxes (4, 0, 24, 12), padded by 4 and cut at the borders: 28 x 16.
  const RgbImage all = read_image(dir / "all.png").value();
  // Traced: left 4 - 4 = 0, top 0 - 4 cut to 0, right 24 + 4 = 28, bottom 12 + 4 = 16.
  EXPECT_EQ(all.width, 28u);
  EXPECT_EQ(all.height, 16u);
  const RgbImage one = read_image(dir / "one.png").value();
  // Without cropping, the cut-out keeps the whole 40 x 30 image.
  EXPECT_EQ(one.width, 40u);
  EXPECT_EQ(one.height, 30u);
}

TEST_F(ExportTest, SeparateFilesAreNumberedByPositionInTheList) {
  ASSERT_OK(ensure_directories(dir / "out"));
  ASSERT_OK(ensure_directories(dir / "odd"));
  // Files are numbered by position in the list, not by index: cutout_1 holds instance 2 and
  // cutout_2 holds instance 0.
  h.send(ExportRequest{{2, 0}, dir / "out" / "cutout.png", 3, true, true});
  // With no extension the whole file name is the stem, and ".png" is still added.
  h.send(ExportRequest{{1, 2}, dir / "out" / "shot", 4, false, true});     // no extension
  // A file name that is not valid UTF-8 gives no stem, so the fallback "cutout" names the files.
  h.send(ExportRequest{{0, 1}, dir / "odd" / "\xff.png", 5, true, true});  // no usable stem
  const std::string out = (dir / "out").string();
  EXPECT_THAT(h.finish(), ElementsAre(exported(3, "2 files in " + out), exported(4, "2 files in " + out),
                                      exported(5, "2 files in " + (dir / "odd").string())));
  EXPECT_EQ(text_of(dir / "out" / "cutout_1.png"), png_of({2}, true));
  EXPECT_EQ(text_of(dir / "out" / "cutout_2.png"), png_of({0}, true));
  EXPECT_EQ(text_of(dir / "out" / "shot_1.png"), png_of({1}, false));
  EXPECT_EQ(text_of(dir / "out" / "shot_2.png"), png_of({2}, false));
  EXPECT_EQ(text_of(dir / "odd" / "cutout_1.png"), png_of({0}, true));
  EXPECT_EQ(text_of(dir / "odd" / "cutout_2.png"), png_of({1}, true));
  // When the export is split into separate files, no file is written under the destination's own
  // name.
  EXPECT_FALSE(fs::exists(dir / "out" / "cutout.png"));
  EXPECT_FALSE(fs::exists(dir / "odd" / "\xff.png"));
}

TEST_F(ExportTest, FailuresAreAnsweredAndLeaveFilesAlone) {
  ASSERT_OK(write_file_atomically(dir / "keep.jpg", "an older file"));
  // Empty indices are refused before any file is touched.
  h.send(ExportRequest{{}, dir / "a.png", 3, true, false});
  // Only instances 0 to 2 exist; the bad index refuses the whole single-file export, so b.png is
  // never created.
  h.send(ExportRequest{{0, 3}, dir / "b.png", 4, true, false});
  h.send(ExportRequest{{0, 3, 1}, dir / "sep.png", 5, true, true});  // stops at the second file
  // A missing folder is not created; the operating system's error is passed on after the path.
  h.send(ExportRequest{{0}, dir / "missing" / "c.png", 6, true, false});
  // The existing file keeps its old bytes after the refusal.
  h.send(ExportRequest{{0}, dir / "keep.jpg", 7, true, false});  // a cut-out's alpha needs PNG
  h.send(ExportRequest{{0}, dir / "d.txt", 8, true, false});
  // Copy refuses with the same texts as export.
  h.send(CopyRequest{{}, 9});
  h.send(CopyRequest{{5}, 10});
  EXPECT_THAT(h.finish(),
              ElementsAre(refused(3, "nothing selected"), refused(4, "instance 3 out of range"),
                          refused(5, "instance 3 out of range"),
                          refused(6, "could not save " + (dir / "missing" / "c.png").string() +
                                         ": No such file or directory (os error 2)"),
                          refused(7, "could not save " + (dir / "keep.jpg").string() +
                                         ": The encoder or decoder for Jpeg does not support the color type `Rgba8`"),
                          refused(8, "could not save " + (dir / "d.txt").string() +
                                         ": The file extension `.\"txt\"` was not recognized as an image format"),
                          refused(9, "nothing selected"), refused(10, "instance 5 out of range")));
  EXPECT_FALSE(fs::exists(dir / "a.png"));
  EXPECT_FALSE(fs::exists(dir / "b.png"));
  EXPECT_EQ(text_of(dir / "sep_1.png"), png_of({0}, true));  // written before the failure, kept
  EXPECT_FALSE(fs::exists(dir / "sep_2.png"));
  EXPECT_FALSE(fs::exists(dir / "sep_3.png"));
  EXPECT_EQ(text_of(dir / "keep.jpg"), "an older file");
  EXPECT_FALSE(fs::exists(dir / "d.txt"));
  // The clipboard holds nothing because no copy got past its checks.
  EXPECT_TRUE(h.clipboard.take().empty());
}

// A separate export that fails at its second file while the later cut-outs are already being built
// and written: the first file stays, no later file is given its name, nothing temporary is left.
TEST_F(ExportTest, SeparateExportFailingInTheMiddleKeepsOnlyTheFilesBeforeIt) {
  // A folder named like the second file makes that file's write fail.
  ASSERT_OK(ensure_directories(dir / "sep" / "cut_2.png"));  // a folder where the second file goes
  // Repeated indices each get their own file: six positions give cut_1 to cut_6.
  h.send(ExportRequest{{0, 1, 2, 0, 1, 2}, dir / "sep" / "cut.png", 3, false, true});
  EXPECT_THAT(h.finish(), ElementsAre(refused(3, "could not save " + (dir / "sep" / "cut_2.png").string() +
                                                     ": Is a directory (os error 21)")));
  EXPECT_EQ(text_of(dir / "sep" / "cut_1.png"), png_of({0}, false));
  std::vector<std::string> names;
  // The whole folder is listed, so a leftover temporary file of any name would show up here.
  for (const auto& entry : fs::directory_iterator(dir / "sep")) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"cut_1.png", "cut_2.png"}));
}

// The destination folder is swapped for a link to a decoy while a separate export writes into it
// (as soon as its first file is there): every file goes into the folder that was opened.
TEST_F(ExportTest, FolderSwappedForALinkDuringAnExportIsNeverWrittenThrough) {
  ASSERT_OK(ensure_directories(dir / "decoy"));
  ASSERT_OK(ensure_directories(dir / "exp"));
  // A larger image, so the 24 cut-outs take longer to build and write while the swapper runs.
  RgbImage big{900, 700, PixelVector(900 * 700 * 3)};
  for (size_t i = 0; i < big.pixels.size(); ++i) big.pixels[i] = static_cast<uint8_t>(i * 31 + (i >> 10));
  ASSERT_OK(write_image(dir / "big.png", big));
  h.send(OpenRequest{dir / "big.png", 3});
  h.send(SegmentTextRequest{"thing", 4});
  // Three events for the open and three for the segmentation, which are then discarded.
  ASSERT_TRUE(h.sink.wait_for(6));
  h.sink.take();
  std::vector<uint64_t> indices;
  // The indices 0, 1, 2 are repeated eight times, so file k + 1 holds instance k mod 3.
  for (int k = 0; k < 24; ++k) indices.push_back(k % 3);
  // Watches the exp folder and swaps it for a link to decoy once cut_1.png appears there.
  testing::FolderSwapper swapper({dir / "exp"}, dir / "decoy", "cut_1.png");
  h.send(ExportRequest{indices, dir / "exp" / "cut.png", 5, false, true});
  EXPECT_THAT(h.finish(), ElementsAre(exported(5, "24 files in " + (dir / "exp").string())));
  // Stopped before checking, so the folder no longer changes under the checks below.
  swapper.stop();
  EXPECT_TRUE(fs::is_empty(dir / "decoy"));
  // If the swap happened, exp is now the link and the opened folder sits at exp.moved; otherwise
  // nothing moved.
  const fs::path made = fs::is_symlink(dir / "exp") ? dir / "exp.moved" : dir / "exp";
  for (int k = 0; k < 24; ++k) {
    // The script still returns `found`, whose fractional boxes scale to the larger image.
    const auto cutout = build_cutout(big, found, std::vector<uint64_t>{indices[k]}, false).value();
    const auto png = encode_png(cutout).value();
    EXPECT_EQ(text_of(made / ("cut_" + std::to_string(k + 1) + ".png")), std::string(png.begin(), png.end())) << k;
  }
}

TEST_F(ExportTest, PointThatKeptNothingLeavesNoInstances) {
  // The point request's answer leaves no instances, so index 0 no longer exists.
  h.send(SegmentPointRequest{3, 0.99f, 0.99f});  // in no mask and no box
  ASSERT_TRUE(h.sink.wait_for(3));
  h.sink.take();
  h.send(ExportRequest{{0}, dir / "a.png", 4, true, false});
  h.send(CopyRequest{{0}, 5});
  EXPECT_THAT(h.finish(), ElementsAre(refused(4, "instance 0 out of range"), refused(5, "instance 0 out of range")));
}

TEST_F(ExportTest, CopyPutsTheCroppedCutoutOnTheClipboard) {
  h.send(CopyRequest{{1, 0}, 3});
  // Waits for the first answer before the clipboard starts failing, so only the second copy is
  // refused.
  ASSERT_TRUE(h.sink.wait_for(1));
  // Copy refusals are prefixed with "clipboard: ".
  h.clipboard.fail_with("the clipboard is owned by another program");
  h.send(CopyRequest{{0}, 4});
  EXPECT_THAT(h.finish(), ElementsAre(exported(3, "clipboard"),
                                      refused(4, "clipboard: the clipboard is owned by another program")));
  const auto images = h.clipboard.take();
  // Only the successful copy reached the clipboard.
  ASSERT_EQ(images.size(), 1u);
  // A copy always crops; {1, 0} and {0, 1} give the same cut-out.
  const RgbaImage expected = build_cutout(image, found, std::vector<uint64_t>{0, 1}, true).value();
  EXPECT_EQ(images[0].width, expected.width);
  EXPECT_EQ(images[0].height, expected.height);
  EXPECT_TRUE(images[0].pixels == expected.pixels);
}

// The handlers are called directly on the test thread, with no worker or engine load.
TEST(ExportRequests, WithoutAnOpenImageOrAClipboard) {
  testing::FakeServices services;
  testing::RecordingSink sink;
  testing::FakeEngineScript script;
  testing::FakeEngine engine(script, Device::Cpu);
  SharedStatus status;
  const AppHandle app{&services, &sink, nullptr};  // no clipboard service
  std::optional<LoadedImage> loaded;
  const RequestScope scope{app, status, engine, loaded};
  // With no image loaded, both handlers refuse before looking at the path or the clipboard.
  handle_export(ExportRequest{{0}, "/nowhere/a.png", 1, true, false}, scope);
  handle_copy(CopyRequest{{0}, 2}, scope);

  // A 4 x 4 image with one detection makes index 0 valid, so the copy now reaches the missing
  // clipboard.
  loaded = LoadedImage{RgbImage{4, 4, PixelVector(48, 9)}, {make_detection(0.5f, {0, 0, 1, 1})}, {}, std::nullopt};
  handle_copy(CopyRequest{{0}, 3}, scope);
  EXPECT_THAT(sink.take(), ElementsAre(refused(1, "no image open"), refused(2, "no image open"),
                                       refused(3, "clipboard: clipboard is not available")));
}

}  // namespace
}  // namespace spotra

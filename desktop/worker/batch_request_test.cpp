// Batch runs with a scripted engine: exact event sequences, the cut-out files and their names,
// per-file failures, the cancel flag, and that no input image nor a cut-out of the same run is ever
// overwritten.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <deque>
#include <set>

#include "common/file_io.h"
#include "common/image_codecs.h"
#include "common/path_util.h"
#include "common/testing/folder_swap.h"
#include "common/testing/hostile_files.h"
#include "common/testing/image_layouts.h"
#include "common/testing/status_matchers.h"
#include "desktop/contract/event_payloads.h"
#include "desktop/testing/worker_harness.h"
#include "engine/mask_postprocess.h"

namespace spotra {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::Event;
using testing::make_detection;
using testing::ready;
using ::testing::UnorderedElementsAreArray;
using testing::working;

Event progress(uint64_t id, uint64_t index, uint64_t total, const fs::path& path, uint64_t found,
               std::optional<std::string> error = std::nullopt) {
  return {"spotra:batch-progress",
          batch_progress_payload({id, index, total, path_display_text(path), found, std::move(error)})};
}
Event done(uint64_t id, bool cancelled, uint64_t exported, uint64_t failed, uint64_t files) {
  return {"spotra:batch-done", batch_summary_payload({cancelled, exported, failed, files, id})};
}

std::string text_of(const fs::path& file) {
  auto bytes = read_file(file);
  return bytes.ok() ? std::string(bytes->begin(), bytes->end()) : "<" + bytes.message() + ">";
}

// The PNG bytes of one instance's cut-out, built the plain way: full-size mask, pixel box, crop.
std::string cutout_png(const RgbImage& image, const Detection& d) {
  const std::vector<float> mask = upsample_mask(d.mask, image.width, image.height).value();
  const RgbaImage cutout = make_cutout(image, mask, box_to_pixels(d.bbox, image.width, image.height)).value();
  const auto png = encode_png(cutout).value();
  return std::string(png.begin(), png.end());
}

RgbImage pattern(uint32_t width, uint32_t height, uint8_t seed) {
  RgbImage image{width, height, PixelVector(size_t{width} * height * 3)};
  for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<uint8_t>(i * 5 + seed);
  return image;
}

class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each segment call answers with the next scripted list (nothing found once they run out).
    h.script.segment = [this](const Prompt&) -> EngineResult<std::vector<Detection>> {
      std::lock_guard lock(mu);
      if (answers.empty()) return std::vector<Detection>{};
      auto next = std::move(answers.front());
      answers.pop_front();
      return next;
    };
    h.start({"/m", true, Device::Cpu});
    ASSERT_TRUE(h.sink.wait_for(2));
    h.sink.take();
    h.script.take_calls();
  }
  // A cancel flag that is not set.
  static CancelFlag flag() { return std::make_shared<std::atomic<bool>>(false); }
  fs::path write(const fs::path& name, const RgbImage& image) {
    EXPECT_OK(ensure_directories((dir / name).parent_path()));
    EXPECT_OK(write_image(dir / name, image));
    return dir / name;
  }

  std::mutex mu;
  std::deque<EngineResult<std::vector<Detection>>> answers;
  testing::TempDir dir;
  testing::WorkerHarness h;
};

TEST_F(BatchTest, EveryInstanceOfEveryFileIsWrittenBesideItsImage) {
  const RgbImage a = pattern(40, 30, 1), c = pattern(17, 9, 2);
  const std::vector<Detection> in_a = {make_detection(0.9f, {0.1f, 0.1f, 0.5f, 0.6f}, 1.0f, 20, 160, 20, 140),
                                       make_detection(0.4f, {0.5f, 0.5f, 1.0f, 1.0f}, 0.5f, 150, 288, 150, 288)};
  const std::vector<Detection> in_c = {make_detection(0.8f, {0.0f, 0.0f, 1.0f, 1.0f}, 0.75f, 0, 288, 0, 288)};
  answers = {in_a, std::vector<Detection>{}, in_c};
  const std::vector<fs::path> paths = {write("a.png", a), dir / "notes.txt", write("empty.png", c),
                                       write("sub/c.png", c)};
  ASSERT_OK(write_file_atomically(dir / "notes.txt", "not an image"));

  h.send(BatchRequest{paths, "cat", std::nullopt, flag(), 7});
  EXPECT_THAT(
      h.finish(),
      ElementsAre(working(), progress(7, 0, 4, paths[0], 2),
                  progress(7, 1, 4, paths[1], 0,
                           "could not open: The file extension `.\"txt\"` was not recognized as an image format"),
                  progress(7, 2, 4, paths[2], 0),  // nothing found: a success that writes nothing
                  progress(7, 3, 4, paths[3], 1), done(7, false, 3, 1, 4), ready()));
  EXPECT_THAT(h.script.take_calls(),
              ElementsAre("encode 40x30 first=1,6,11", "segment text 'cat'", "encode 17x9 first=2,7,12",
                          "segment text 'cat'", "encode 17x9 first=2,7,12", "segment text 'cat'", "drop"));
  EXPECT_EQ(text_of(dir / "a_1.png"), cutout_png(a, in_a[0]));
  EXPECT_EQ(text_of(dir / "a_2.png"), cutout_png(a, in_a[1]));
  EXPECT_EQ(text_of(dir / "sub" / "c_1.png"), cutout_png(c, in_c[0]));
  EXPECT_FALSE(fs::exists(dir / "a_3.png"));
  EXPECT_FALSE(fs::exists(dir / "empty_1.png"));
  EXPECT_FALSE(fs::exists(dir / "notes_1.png"));
}

TEST_F(BatchTest, OutputFolderIsCreatedAndOddStemsFallBack) {
  const RgbImage a = pattern(12, 10, 3);
  const Detection d = make_detection(0.9f, {0.2f, 0.2f, 0.8f, 0.8f}, 1.0f, 50, 200, 50, 200);
  answers = {std::vector<Detection>{d}, std::vector<Detection>{d}, std::vector<Detection>{d}};
  const std::vector<fs::path> paths = {write("a.png", a), write("\xff\xfe.png", a), write("a.png", a)};
  const fs::path out = dir / "new" / "deeper";
  h.send(BatchRequest{paths, "cat", out, flag(), 3});
  EXPECT_THAT(h.finish(), ElementsAre(working(), progress(3, 0, 3, paths[0], 1), progress(3, 1, 3, paths[1], 1),
                                      progress(3, 2, 3, paths[2], 1), done(3, false, 3, 0, 3), ready()));
  EXPECT_EQ(text_of(out / "a_1.png"), cutout_png(a, d));
  EXPECT_EQ(text_of(out / "image_1.png"), cutout_png(a, d));
  EXPECT_EQ(text_of(out / "a (2)_1.png"), cutout_png(a, d));  // the same image again keeps the first's
}

TEST_F(BatchTest, EmptyOutputFolderIsTheCurrentFolder) {
  const RgbImage a = pattern(12, 10, 3);
  const Detection d = make_detection(0.9f, {0.2f, 0.2f, 0.8f, 0.8f}, 1.0f, 50, 200, 50, 200);
  answers = {std::vector<Detection>{d}};
  const std::vector<fs::path> paths = {write("in/a.png", a)};
  ASSERT_OK(ensure_directories(dir / "cwd"));
  const fs::path before = fs::current_path();
  fs::current_path(dir / "cwd");
  h.send(BatchRequest{paths, "cat", fs::path(), flag(), 3});
  const auto events = h.finish();
  fs::current_path(before);
  EXPECT_THAT(events, ElementsAre(working(), progress(3, 0, 1, paths[0], 1), done(3, false, 1, 0, 1), ready()));
  EXPECT_EQ(text_of(dir / "cwd" / "a_1.png"), cutout_png(a, d));
}

TEST_F(BatchTest, CancelIsTestedBeforeEachFile) {
  const fs::path a = write("a.png", pattern(8, 8, 1));
  const fs::path b = write("b.png", pattern(8, 8, 2));

  // Set before the run starts: nothing is handled, every file still counts in `files`.
  CancelFlag early = flag();
  early->store(true);
  h.send(BatchRequest{{a, b, a}, "cat", std::nullopt, early, 2});
  ASSERT_TRUE(h.sink.wait_for(3));
  EXPECT_THAT(h.sink.take(), ElementsAre(working(), done(2, true, 0, 0, 3), ready()));

  // Set while the first file runs: that file ends, the next is not started.
  CancelFlag during = flag();
  h.script.before_segment = [&] { during->store(true); };
  h.send(BatchRequest{{a, b}, "cat", std::nullopt, during, 3});
  ASSERT_TRUE(h.sink.wait_for(4));
  EXPECT_THAT(h.sink.take(), ElementsAre(working(), progress(3, 0, 2, a, 0), done(3, true, 0, 0, 2), ready()));

  // Set while the last file runs: the run is complete and not cancelled.
  CancelFlag last = flag();
  h.script.before_segment = [&] { last->store(true); };
  h.send(BatchRequest{{b}, "cat", std::nullopt, last, 4});
  EXPECT_THAT(h.finish(), ElementsAre(working(), progress(4, 0, 1, b, 0), done(4, false, 0, 0, 1), ready()));
}

TEST_F(BatchTest, FailingFilesAreReportedAndTheRunGoesOn) {
  const RgbImage img = pattern(20, 20, 4);
  const Detection d = make_detection(0.9f, {0.1f, 0.1f, 0.6f, 0.6f}, 1.0f, 30, 170, 30, 170);
  const fs::path a = write("a.png", img);
  const fs::path b = write("b.png", img);
  ASSERT_OK(write_file_atomically(dir / "blocked", "a file where the folder should be"));
  ASSERT_OK(ensure_directories(dir / "b_2.png"));  // a folder where the second cut-out goes
  answers = {EngineError("decoding masks", EngineError("ort: detail")), std::vector<Detection>{d},
             std::vector<Detection>{d, d, d}, std::vector<Detection>{d}};
  h.send(BatchRequest{{a, a, b, dir / "missing.png", b}, "cat", std::nullopt, flag(), 5});
  h.send(BatchRequest{{a}, "cat", dir / "blocked", flag(), 6});
  EXPECT_THAT(
      h.finish(),
      ElementsAre(
          working(), progress(5, 0, 5, a, 0, "decoding masks"), progress(5, 1, 5, a, 1),
          progress(5, 2, 5, b, 0, "could not save " + (dir / "b_2.png").string() + ": Is a directory (os error 21)"),
          progress(5, 3, 5, dir / "missing.png", 0, "could not open: No such file or directory (os error 2)"),
          progress(5, 4, 5, b, 1), done(5, false, 2, 3, 5), ready(), working(),
          progress(6, 0, 1, a, 0, "File exists (os error 17)"), done(6, false, 0, 1, 1), ready()));
  EXPECT_EQ(text_of(dir / "a_1.png"), cutout_png(img, d));
  EXPECT_EQ(text_of(dir / "b_1.png"), cutout_png(img, d));  // written before the failure, kept
  EXPECT_FALSE(fs::exists(dir / "b_3.png"));
  EXPECT_EQ(text_of(dir / "b (2)_1.png"), cutout_png(img, d));  // nor replaced when b comes again
  EXPECT_FALSE(fs::exists(dir / "a (2)_1.png"));                // a's first entry failed before writing anything
}

// Cut-outs of one stem that meet in one folder: each image keeps its own files, the later image's
// are named "{stem} (k)_{n}.png" with the smallest k whose names the run has not written, and
// `found` and `exported` count exactly the files left. Every case runs twice, the second time over
// images with other pixels: the second run gives the same names and replaces the first run's files.
TEST_F(BatchTest, ImagesOfOneStemNeverReplaceEachOthersCutOuts) {
  struct Input {
    std::string file;       // where the image is, in the case's folder
    size_t found;           // the number of detections the engine gives for it
    std::string sent = "";  // the path the batch is given, when it spells `file` another way
  };
  struct Left {
    std::string file;  // a cut-out left in the case's folder
    size_t input;      // the image it comes from
    size_t n;          // and its number there, from 1
  };
  struct Case {
    std::string name;
    std::vector<Input> inputs;
    std::optional<std::string> out;
    std::vector<Left> left;
  };
  const std::vector<Case> cases = {
      {"one camera name in two folders into one output folder",
       {{"a/IMG_0001.jpg", 2}, {"b/IMG_0001.jpg", 2}},
       "out",
       {{"out/IMG_0001_1.png", 0, 1},
        {"out/IMG_0001_2.png", 0, 2},
        {"out/IMG_0001 (2)_1.png", 1, 1},
        {"out/IMG_0001 (2)_2.png", 1, 2}}},
      {"one camera name in two folders, each beside its image",
       {{"a/x.png", 1}, {"b/x.png", 1}},
       std::nullopt,
       {{"a/x_1.png", 0, 1}, {"b/x_1.png", 1, 1}}},
      {"photo.jpg and photo.png beside each other",
       {{"photo.jpg", 1}, {"photo.png", 2}},
       std::nullopt,
       {{"photo_1.png", 0, 1}, {"photo (2)_1.png", 1, 1}, {"photo (2)_2.png", 1, 2}}},
      {"three images of one stem",
       {{"a/x.png", 2}, {"b/x.png", 1}, {"c/x.png", 1}},
       "out",
       {{"out/x_1.png", 0, 1}, {"out/x_2.png", 0, 2}, {"out/x (2)_1.png", 1, 1}, {"out/x (3)_1.png", 2, 1}}},
      {"an image that found nothing takes no name", {{"a/x.png", 0}, {"b/x.png", 1}}, "out", {{"out/x_1.png", 1, 1}}},
      {"a later image whose own stem is the suffixed one",
       {{"x.png", 1}, {"x.jpg", 1}, {"x (2).png", 1}},
       std::nullopt,
       {{"x_1.png", 0, 1}, {"x (2)_1.png", 1, 1}, {"x (2) (2)_1.png", 2, 1}}},
      {"an earlier image whose own stem is the suffixed one",
       {{"x (2).png", 1}, {"x.png", 1}, {"x.jpg", 1}},
       std::nullopt,
       {{"x (2)_1.png", 0, 1}, {"x_1.png", 1, 1}, {"x (3)_1.png", 2, 1}}},
      {"one folder reached through a link",
       {{"real/x.png", 1}, {"real/x.jpg", 1, "link/x.jpg"}},
       std::nullopt,
       {{"real/x_1.png", 0, 1}, {"real/x (2)_1.png", 1, 1}}},
      {"one folder reached through ..",
       {{"real/x.png", 1}, {"real/x.jpg", 1, "other/../real/x.jpg"}},
       std::nullopt,
       {{"real/x_1.png", 0, 1}, {"real/x (2)_1.png", 1, 1}}},
  };
  const std::vector<Detection> detections = {make_detection(0.9f, {0.0f, 0.0f, 0.5f, 0.5f}, 1.0f, 0, 144, 0, 144),
                                             make_detection(0.8f, {0.4f, 0.3f, 1.0f, 1.0f}, 0.8f, 90, 288, 110, 288)};
  uint64_t id = 0;
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    const fs::path root = dir / std::to_string(k);
    ASSERT_OK(ensure_directories(root / "real"));
    ASSERT_OK(ensure_directories(root / "other"));
    fs::create_directory_symlink("real", root / "link");
    std::set<std::string> input_files;
    for (const Input& in : c.inputs) input_files.insert(in.file);
    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE(run);
      std::vector<fs::path> paths;
      std::vector<RgbImage> images;  // as the batch decodes them (a JPEG's pixels are not those written)
      std::vector<Event> expected = {working()};
      uint64_t exported = 0;
      for (size_t i = 0; i < c.inputs.size(); ++i) {
        const Input& in = c.inputs[i];
        const fs::path file = root / in.file;
        ASSERT_OK(ensure_directories(file.parent_path()));
        ASSERT_OK(
            write_image(file, pattern(static_cast<uint32_t>(24 + i), 18, static_cast<uint8_t>(run * 90 + i * 30))));
        auto image = read_image(file);
        ASSERT_OK(image);
        images.push_back(std::move(image).value());
        paths.push_back(in.sent.empty() ? file : root / in.sent);
        answers.push_back(std::vector<Detection>(detections.begin(), detections.begin() + in.found));
        expected.push_back(progress(id, i, c.inputs.size(), paths.back(), in.found));
        exported += in.found;
      }
      expected.push_back(done(id, false, exported, 0, c.inputs.size()));
      expected.push_back(ready());
      h.send(BatchRequest{paths, "cat", c.out ? std::optional<fs::path>(root / *c.out) : std::nullopt, flag(), id});
      ASSERT_TRUE(h.sink.wait_for(expected.size()));
      EXPECT_THAT(h.sink.take(), ElementsAreArray(expected));
      ++id;

      std::vector<std::string> left, expected_left;
      for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string file = entry.path().lexically_relative(root).generic_string();
        if (entry.is_regular_file() && input_files.count(file) == 0) left.push_back(file);
      }
      for (const Left& l : c.left) {
        expected_left.push_back(l.file);
        EXPECT_TRUE(text_of(root / l.file) == cutout_png(images[l.input], detections[l.n - 1]))
            << l.file << " is not cut-out " << l.n << " of " << c.inputs[l.input].file;
      }
      EXPECT_THAT(left, UnorderedElementsAreArray(expected_left));
      EXPECT_EQ(left.size(), exported);
    }
  }
}

// On a file system that ignores case, "Photo_2.png" and "photo_2.png" are one file. A hard link
// stands in for that here: when the second image is segmented, one of its names is already the
// first image's second cut-out, under a name that differs from the one the run wrote. All of an
// image's names move on together, the free first one too.
TEST_F(BatchTest, TwoNamesOfOneWrittenFileAreOneFile) {
  const RgbImage first = pattern(20, 16, 1), second = pattern(20, 16, 77);
  const std::vector<Detection> found = {make_detection(0.9f, {0.0f, 0.0f, 0.5f, 0.5f}, 1.0f, 0, 144, 0, 144),
                                        make_detection(0.8f, {0.5f, 0.5f, 1.0f, 1.0f}, 1.0f, 144, 288, 144, 288)};
  answers = {found, found};
  const std::vector<fs::path> paths = {write("a/Photo.png", first), write("b/photo.png", second)};
  const fs::path out = dir / "out";
  int segments = 0;
  h.script.before_segment = [&] {
    if (++segments == 2) fs::create_hard_link(out / "Photo_2.png", out / "photo_2.png");
  };
  h.send(BatchRequest{paths, "cat", out, flag(), 2});
  EXPECT_THAT(h.finish(), ElementsAre(working(), progress(2, 0, 2, paths[0], 2), progress(2, 1, 2, paths[1], 2),
                                      done(2, false, 4, 0, 2), ready()));
  EXPECT_EQ(text_of(out / "Photo_1.png"), cutout_png(first, found[0]));
  EXPECT_EQ(text_of(out / "Photo_2.png"), cutout_png(first, found[1]));
  EXPECT_TRUE(fs::equivalent(out / "Photo_2.png", out / "photo_2.png"));
  EXPECT_FALSE(fs::exists(out / "photo_1.png"));
  EXPECT_EQ(text_of(out / "photo (2)_1.png"), cutout_png(second, found[0]));
  EXPECT_EQ(text_of(out / "photo (2)_2.png"), cutout_png(second, found[1]));
}

// A JPEG cut short fails its own file with the decoder's text and no cut-out of it is written; one
// that lacks only its end marker is cut out.
TEST_F(BatchTest, JpegCutShortFailsItsFileAndWritesNothing) {
  const std::vector<uint8_t> bytes =
      testing::jpeg_file(testing::photo_picture(300, 200, 6), testing::JpegCoding::kProgressive);
  const fs::path cut = dir / "cut.jpg", open_end = dir / "open_end.jpg";
  ASSERT_OK(write_file_atomically(cut, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 5000)));
  ASSERT_OK(write_file_atomically(open_end, std::vector<uint8_t>(bytes.begin(), bytes.end() - 2)));
  const Detection d = make_detection(0.9f, {0.1f, 0.1f, 0.6f, 0.6f}, 1.0f, 30, 170, 30, 170);
  answers = {std::vector<Detection>{d}, std::vector<Detection>{d}};
  h.send(BatchRequest{{cut, open_end}, "cat", std::nullopt, flag(), 7});
  EXPECT_THAT(h.finish(),
              ElementsAre(working(), progress(7, 0, 2, cut, 0, "could not open: JPEG: Premature end of JPEG file"),
                          progress(7, 1, 2, open_end, 1), done(7, false, 1, 1, 2), ready()));
  EXPECT_FALSE(fs::exists(dir / "cut_1.png"));
  EXPECT_TRUE(fs::exists(dir / "open_end_1.png"));
}

// A PNG whose image data is damaged fails its own file with the decoder's text and no cut-out of it
// is written; one that lacks only what follows its image data is cut out as the intact picture.
TEST_F(BatchTest, DamagedPngFailsItsFileAndWritesNothing) {
  const RgbImage picture = testing::damaged_png_picture();
  const std::vector<testing::DamagedPng> damaged = testing::damaged_pngs();
  const Detection d = make_detection(0.9f, {0.1f, 0.1f, 0.6f, 0.6f}, 1.0f, 30, 170, 30, 170);
  std::vector<fs::path> paths;
  std::vector<Event> want = {working()};
  uint64_t exported = 0;
  for (size_t i = 0; i < damaged.size(); ++i) {
    paths.push_back(dir / ("d" + std::to_string(i) + ".png"));
    ASSERT_OK(write_file_atomically(paths.back(), damaged[i].bytes));
    if (damaged[i].expected.empty()) {
      answers.push_back(std::vector<Detection>{d});
      want.push_back(progress(7, i, damaged.size(), paths.back(), 1));
      ++exported;
    } else {
      want.push_back(progress(7, i, damaged.size(), paths.back(), 0, "could not open: " + damaged[i].expected));
    }
  }
  want.push_back(done(7, false, exported, damaged.size() - exported, damaged.size()));
  want.push_back(ready());
  h.send(BatchRequest{paths, "cat", std::nullopt, flag(), 7});
  EXPECT_THAT(h.finish(), ElementsAreArray(want));
  for (size_t i = 0; i < damaged.size(); ++i) {
    SCOPED_TRACE(damaged[i].name);
    const fs::path cutout = dir / ("d" + std::to_string(i) + "_1.png");
    if (damaged[i].expected.empty()) {
      EXPECT_EQ(text_of(cutout), cutout_png(picture, d));
    } else {
      EXPECT_FALSE(fs::exists(cutout));
    }
  }
}

// The hostile paths in one run: each file fails at once with the codecs' text (or, for the padded
// image, is segmented), and the run goes on to the next.
TEST_F(BatchTest, HostilePathsFailOneByOneAndTheRunGoesOn) {
  const auto hostile = testing::write_hostile_files(dir.path(), true);
  std::vector<fs::path> paths;
  for (const auto& file : hostile) paths.push_back(dir / file.name);
  h.send(BatchRequest{paths, "cat", dir / "out", flag(), 7});
  const auto events = h.finish();
  ASSERT_EQ(events.size(), hostile.size() + 3);
  for (size_t i = 0; i < hostile.size(); ++i) {
    SCOPED_TRACE(hostile[i].name);
    const Event& e = events[i + 1];
    if (hostile[i].opens) {
      EXPECT_EQ(e, progress(7, i, hostile.size(), paths[i], 0));  // nothing found in it: no error
      continue;
    }
    const bool own = hostile[i].name == "in.png" || hostile[i].name == "out.png";
    EXPECT_EQ(e.name, "spotra:batch-progress");
    EXPECT_THAT(e.payload, ::testing::HasSubstr("\"error\":\"could not open: " +
                                                (own ? std::string("not a regular file (") : hostile[i].expected)));
  }
  EXPECT_EQ(events[hostile.size() + 1], done(7, false, 0, hostile.size() - 1, hostile.size()));
}

TEST_F(BatchTest, EncoderFailureIsTheFilesError) {
  const fs::path a = write("a.png", pattern(8, 8, 1));
  h.script.encode_error = "encoding image: out of memory";
  h.send(BatchRequest{{a}, "cat", std::nullopt, flag(), 2});
  EXPECT_THAT(h.finish(), ElementsAre(working(), progress(2, 0, 1, a, 0, "encoding image: out of memory"),
                                      done(2, false, 0, 1, 1), ready()));
}

// "photo_1.png" is both an input and the name of "photo.png"'s first cut-out: the input stays.
TEST_F(BatchTest, NeverOverwritesAnInputImage) {
  const RgbImage photo = pattern(16, 16, 1), second = pattern(16, 16, 9);
  const Detection d = make_detection(0.9f, {0.0f, 0.0f, 0.5f, 0.5f}, 1.0f, 0, 144, 0, 144);
  answers = {std::vector<Detection>{d}, std::vector<Detection>{d}};
  const fs::path p = write("photo.png", photo);
  const fs::path p1 = write("photo_1.png", second);
  const std::string original = text_of(p1);
  // The same folder spelt another way still names the input.
  h.send(BatchRequest{{p, dir / "." / "photo_1.png"}, "cat", std::nullopt, flag(), 2});
  EXPECT_THAT(
      h.finish(),
      ElementsAre(working(),
                  progress(2, 0, 2, p, 0,
                           "could not save " + (dir / "photo_1.png").string() + ": the file is an input of this batch"),
                  progress(2, 1, 2, dir / "." / "photo_1.png", 1), done(2, false, 1, 1, 2), ready()));
  EXPECT_EQ(text_of(p1), original);
  EXPECT_EQ(text_of(dir / "photo_1_1.png"), cutout_png(second, d));
}

// The next file is read while the current one is in the model runs; a cancel then drops it: the
// events are those of a run without reading ahead, and the file read ahead never reaches the engine
// nor gives a cut-out.
TEST_F(BatchTest, CancelDropsTheFileReadAhead) {
  const Detection d = make_detection(0.9f, {0.1f, 0.1f, 0.6f, 0.6f}, 1.0f, 30, 170, 30, 170);
  answers = {std::vector<Detection>{d}, std::vector<Detection>{d}};
  const fs::path a = write("a.png", pattern(8, 8, 1));
  const fs::path b = write("b.png", pattern(9, 9, 2));
  const fs::path c = write("c.png", pattern(10, 10, 3));
  // Watches b being read: the read ahead opens it, decodes it and closes it.
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, b.c_str(), IN_CLOSE_NOWRITE), 0);
  bool b_read_during_a = false;
  CancelFlag cancel = flag();
  h.script.before_segment = [&] {
    if (cancel->load()) return;
    pollfd p{watch, POLLIN, 0};
    b_read_during_a = ::poll(&p, 1, 30000) == 1;
    cancel->store(true);
  };
  h.send(BatchRequest{{a, b, c}, "cat", std::nullopt, cancel, 3});
  EXPECT_THAT(h.finish(), ElementsAre(working(), progress(3, 0, 3, a, 1), done(3, true, 1, 0, 3), ready()));
  ::close(watch);
  EXPECT_TRUE(b_read_during_a);
  EXPECT_THAT(h.script.take_calls(), ElementsAre("encode 8x8 first=1,6,11", "segment text 'cat'", "drop"));
  EXPECT_TRUE(fs::exists(dir / "a_1.png"));
  EXPECT_FALSE(fs::exists(dir / "b_1.png"));
  EXPECT_FALSE(fs::exists(dir / "c_1.png"));
}

// Many files read ahead one by one: each file's cut-outs are made from that file's own pixels, in
// the order of the paths.
TEST_F(BatchTest, FilesReadAheadKeepTheirOwnPixelsAndOrder) {
  const Detection whole = make_detection(0.9f, {0.0f, 0.0f, 1.0f, 1.0f}, 1.0f, 0, 288, 0, 288);
  const Detection part = make_detection(0.5f, {0.2f, 0.3f, 0.7f, 0.9f}, 0.7f, 60, 200, 80, 260);
  std::vector<fs::path> paths;
  std::vector<RgbImage> images;
  for (uint8_t k = 0; k < 6; ++k) {
    images.push_back(pattern(64, 48, static_cast<uint8_t>(k * 40)));
    paths.push_back(write("in" + std::to_string(k) + ".png", images.back()));
    answers.push_back(std::vector<Detection>{whole, part});
  }
  h.send(BatchRequest{paths, "cat", dir / "out", flag(), 4});
  std::vector<Event> expected = {working()};
  for (size_t k = 0; k < paths.size(); ++k) expected.push_back(progress(4, k, paths.size(), paths[k], 2));
  expected.push_back(done(4, false, 12, 0, paths.size()));
  expected.push_back(ready());
  EXPECT_THAT(h.finish(), ElementsAreArray(expected));
  for (size_t k = 0; k < paths.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(text_of(dir / "out" / ("in" + std::to_string(k) + "_1.png")), cutout_png(images[k], whole));
    EXPECT_EQ(text_of(dir / "out" / ("in" + std::to_string(k) + "_2.png")), cutout_png(images[k], part));
  }
}

// The output folder race: each run's output folder is swapped for a link to a decoy as soon as it
// appears. Not a byte lands in the decoy: a run that opened its folder first writes into it (now
// under its new name), one that finds the link where it made the folder fails that file.
TEST_F(BatchTest, OutputFolderSwappedForALinkIsNeverWrittenThrough) {
  const RgbImage img = pattern(30, 20, 5);
  const Detection d = make_detection(0.9f, {0.1f, 0.1f, 0.6f, 0.6f}, 1.0f, 30, 170, 30, 170);
  const fs::path a = write("a.png", img);
  ASSERT_OK(ensure_directories(dir / "decoy"));
  constexpr uint64_t RUNS = 16;
  std::vector<fs::path> folders;
  for (uint64_t i = 0; i < RUNS; ++i) {
    folders.push_back(dir / ("out" + std::to_string(i)));
    answers.push_back(std::vector<Detection>{d});
  }
  testing::FolderSwapper swapper(folders, dir / "decoy");
  for (uint64_t i = 0; i < RUNS; ++i) h.send(BatchRequest{{a}, "cat", folders[i], flag(), 10 + i});
  const auto events = h.finish();
  swapper.stop();
  EXPECT_TRUE(fs::is_empty(dir / "decoy"));
  ASSERT_EQ(events.size(), 4 * RUNS);
  for (uint64_t i = 0; i < RUNS; ++i) {
    SCOPED_TRACE(i);
    const fs::path made = fs::is_symlink(folders[i]) ? fs::path(folders[i].string() + ".moved") : folders[i];
    if (events[4 * i + 1] == progress(10 + i, 0, 1, a, 1)) {
      EXPECT_EQ(text_of(made / "a_1.png"), cutout_png(img, d));
    } else {
      EXPECT_EQ(events[4 * i + 1], progress(10 + i, 0, 1, a, 0, "Not a directory (os error 20)"));
      EXPECT_TRUE(!fs::exists(made) || fs::is_empty(made));
    }
  }
}

TEST_F(BatchTest, LeavesTheOpenImageAndItsInstances) {
  const RgbImage img = pattern(10, 10, 1);
  const Detection d = make_detection(0.9f, {0.1f, 0.1f, 0.9f, 0.9f}, 1.0f, 30, 250, 30, 250);
  answers = {std::vector<Detection>{d}, std::vector<Detection>{}};
  const fs::path open = write("open.png", img);
  h.send(OpenRequest{open, 1});
  h.send(SegmentTextRequest{"dog", 2});
  h.send(BatchRequest{{write("other.png", pattern(6, 6, 3))}, "cat", std::nullopt, flag(), 3});
  h.send(CopyRequest{{0}, 4});
  const auto events = h.finish();
  ASSERT_GE(events.size(), 1u);
  EXPECT_EQ(events.back(), (Event{"spotra:export", R"({"id":4,"ok":true,"dest":"clipboard","error":null})"}));
  const auto copied = h.clipboard.take();
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(copied[0].width, 10u);  // the open image's instance, padded box cut at the borders
}

}  // namespace
}  // namespace spotra

// OutputFolder on Linux: folders made with their parents and the system's texts, and files that go
// into the folder that was opened, whatever later happens to its path: renamed away and replaced by
// a link to another folder, nothing is ever written into that other folder.
#include "common/output_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "common/image_codecs.h"
#include "common/png_series_writer.h"
#include "common/testing/faulty_file_ops.h"
#include "common/testing/folder_swap.h"
#include "common/testing/status_matchers.h"
#include "common/testing/temp_dir.h"

namespace spotra {
namespace {

namespace fs = std::filesystem;
using testing::FaultyFileOps;
using testing::TempDir;

std::string text_of(const fs::path& file) {
  auto bytes = read_file(file);
  return bytes.ok() ? std::string(bytes->begin(), bytes->end()) : "<" + bytes.message() + ">";
}

Status write_text(const OutputFolder& folder, const fs::path& name, const std::string& text) {
  return folder.write_file_with(name, [&](const ByteWriter& write) {
    return write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  });
}

bool is_empty_folder(const fs::path& dir) { return fs::is_directory(dir) && fs::is_empty(dir); }

TEST(OutputFolderTest, CreateMakesEveryMissingFolderAndGivesTheSystemsTexts) {
  TempDir dir;
  std::ofstream(dir / "file").put('x');
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  struct Case {
    fs::path path;
    const char* error;  // nullptr: made and opened
  };
  const Case cases[] = {
      {dir / "a" / "b" / "c", nullptr},
      {dir / "a" / "b" / "c", nullptr},  // there already
      {dir / "a" / "." / "b//d/", nullptr},
      {dir / "a" / ".." / "e", nullptr},
      {dir / "link" / "inside", nullptr},  // a link that was there before is followed
      {dir / "file", "File exists (os error 17)"},
      {dir / "file" / "sub", "Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    Result<OutputFolder> folder = OutputFolder::create(c.path);
    if (c.error) {
      EXPECT_ERROR_TEXT(folder, c.error);
      continue;
    }
    ASSERT_OK(folder);
    EXPECT_EQ(folder->path(), c.path);
    ASSERT_OK(write_text(*folder, "f.txt", "in " + c.path.string()));
    EXPECT_EQ(text_of(c.path / "f.txt"), "in " + c.path.string());
  }
  EXPECT_TRUE(fs::is_regular_file(dir / "real" / "inside" / "f.txt"));
  EXPECT_TRUE(fs::is_regular_file(dir / "e" / "f.txt"));

  // The empty path is the current folder; its files are shown by their bare names.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  Result<OutputFolder> here = OutputFolder::create("");
  fs::current_path(before);
  ASSERT_OK(here);
  EXPECT_EQ(here->file_path("x.png"), fs::path("x.png"));
  ASSERT_OK(write_text(*here, "here.txt", "here"));
  EXPECT_EQ(text_of(dir / "here.txt"), "here");
}

// The folder is swapped for a link to a decoy between its opening and the writes (the race of a
// hostile process): every byte goes into the folder that was opened, now under its new name.
TEST(OutputFolderTest, FilesGoIntoTheOpenedFolderWhenItsPathIsSwappedForALink) {
  TempDir dir;
  fs::create_directory(dir / "decoy");
  auto folder = OutputFolder::create(dir / "out");
  ASSERT_OK(folder);
  ASSERT_OK(write_text(*folder, "first.txt", "first"));
  ASSERT_TRUE(testing::swap_folder_for_link(dir / "out", dir / "decoy"));
  ASSERT_OK(write_text(*folder, "second.txt", "second"));
  ASSERT_OK(write_image(*folder, "cut.png", RgbaImage{3, 2, PixelVector(24, 7)}));
  EXPECT_TRUE(is_empty_folder(dir / "decoy"));
  EXPECT_EQ(text_of(dir / "out.moved" / "first.txt"), "first");
  EXPECT_EQ(text_of(dir / "out.moved" / "second.txt"), "second");
  EXPECT_TRUE(read_image(dir / "out.moved" / "cut.png").ok());

  // The same in the middle of a series: the swap comes as the second file is started.
  fs::create_directory(dir / "series");
  auto series = OutputFolder::open(dir / "series");
  ASSERT_OK(series);
  FaultyFileOps ops;
  int opens = 0;
  ops.before = [&](FaultyFileOps::Op op, int) {
    if (op == FaultyFileOps::Op::kOpen && ++opens == 2) {
      ASSERT_TRUE(testing::swap_folder_for_link(dir / "series", dir / "decoy"));
    }
  };
  {
    PngSeriesWriter writer(*series, &ops);
    for (int k = 1; k <= 4; ++k) {
      ASSERT_TRUE(writer.add("c_" + std::to_string(k) + ".png", RgbaImage{5, 4, PixelVector(80, k)}));
    }
    EXPECT_FALSE(writer.finish().has_value());
  }
  EXPECT_TRUE(is_empty_folder(dir / "decoy"));
  for (int k = 1; k <= 4; ++k) EXPECT_TRUE(read_image(dir / "series.moved" / ("c_" + std::to_string(k) + ".png")).ok());
}

// A link at the final name is replaced by the new file; the file it pointed to is left alone.
TEST(OutputFolderTest, ALinkAtTheFinalNameIsReplacedNeverWrittenThrough) {
  TempDir dir;
  fs::create_directory(dir / "elsewhere");
  std::ofstream(dir / "elsewhere" / "precious.txt") << "precious";
  auto folder = OutputFolder::create(dir / "out");
  ASSERT_OK(folder);
  fs::create_symlink(dir / "elsewhere" / "precious.txt", dir / "out" / "cut.txt");
  ASSERT_OK(write_text(*folder, "cut.txt", "cut-out"));
  EXPECT_EQ(text_of(dir / "elsewhere" / "precious.txt"), "precious");
  EXPECT_FALSE(fs::is_symlink(dir / "out" / "cut.txt"));
  EXPECT_EQ(text_of(dir / "out" / "cut.txt"), "cut-out");
}

// While it is written, a file has no name in its folder at all: a kill then leaves nothing to find.
TEST(OutputFolderTest, AFileBeingWrittenHasNoNameInItsFolder) {
  TempDir dir;
  auto folder = OutputFolder::create(dir / "out");
  ASSERT_OK(folder);
  auto file = folder->begin_file("cut.txt");
  ASSERT_OK(file);
  const std::string text = "cut-out";
  ASSERT_OK(file->write({reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
  ASSERT_OK(file->sync());
  EXPECT_TRUE(is_empty_folder(dir / "out"));
  ASSERT_OK(file->publish());
  EXPECT_EQ(text_of(dir / "out" / "cut.txt"), "cut-out");
}

TEST(OutputFolderTest, IdentityOfAnEntryFollowsLinksAndNamesNothingMissing) {
  TempDir dir;
  auto folder = OutputFolder::create(dir / "out");
  ASSERT_OK(folder);
  ASSERT_OK(write_text(*folder, "a.txt", "a"));
  fs::create_symlink("a.txt", dir / "out" / "b.txt");
  ASSERT_TRUE(folder->identity_of("a.txt").has_value());
  EXPECT_EQ(folder->identity_of("a.txt"), folder->identity_of("b.txt"));
  EXPECT_FALSE(folder->identity_of("missing.txt").has_value());
}

}  // namespace
}  // namespace spotra

// PendingFile on every system: a file being written is one the system removes when it is closed
// before it was given its name (as it is when the process dies), so nothing of the program's has
// to remove it; once placed it stays, and it replaces the file of its name.
#include "common/output_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "common/testing/faulty_file_ops.h"
#include "common/testing/status_matchers.h"
#include "common/testing/temp_dir.h"

namespace spotra {
namespace {

namespace fs = std::filesystem;
using testing::FaultyFileOps;
using Op = FaultyFileOps::Op;

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string text_of(const fs::path& file) {
  auto bytes = read_file(file);
  return bytes.ok() ? std::string(bytes->begin(), bytes->end()) : "<" + bytes.message() + ">";
}

TEST(PendingFileTest, AFileClosedBeforeItIsPlacedIsRemovedByTheSystem) {
  testing::TempDir dir;
  auto folder = OutputFolder::open(dir.path());
  ASSERT_OK(folder);
  ASSERT_OK(write_file_atomically(dir / "cut.png", std::string_view("old")));
  FaultyFileOps ops;
  {
    auto file = folder->begin_file("cut.png", {.ops = &ops});
    ASSERT_OK(file);
    ASSERT_OK(file->write(bytes_of("new content")));
    ASSERT_OK(file->sync());
  }  // dropped: closed, never placed
  EXPECT_EQ(text_of(dir / "cut.png"), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_EQ(std::count(ops.calls.begin(), ops.calls.end(), Op::kUnlink), 0);  // the system removed it

  // Placed, it takes the name, over the old file and a new name alike, and nothing else stays.
  for (const char* name : {"cut.png", "other.png"}) {
    SCOPED_TRACE(name);
    auto file = folder->begin_file(name, {.ops = &ops});
    ASSERT_OK(file);
    ASSERT_OK(file->write(bytes_of("new content")));
    ASSERT_OK(file->commit());
    EXPECT_EQ(text_of(dir / name), "new content");
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
  EXPECT_EQ(std::count(ops.calls.begin(), ops.calls.end(), Op::kRename), 0);
  EXPECT_EQ(std::count(ops.calls.begin(), ops.calls.end(), Op::kPlace), 2);
}

}  // namespace
}  // namespace spotra

// Image files on Linux that a program must not trust: entries that are not regular files, and
// damaged files declaring huge images, measured in a child process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/file_io.h"
#include "common/image_codecs.h"
#include "common/testing/hostile_files.h"
#include "common/testing/status_matchers.h"
#include "common/testing/temp_dir.h"

namespace spotra {
namespace {

using spotra::testing::TempDir;

// Entries that are not regular files are refused before a byte is read (a named pipe would block
// the open, a device would be read without end); a padded file is read only as far as its image;
// tiny files declaring huge images fail before their pixel memory is touched.
TEST(ReadImageTest, HostileFilesAnswerAtOnceWithTheirText) {
  TempDir dir;
  for (const auto& file : spotra::testing::write_hostile_files(dir.path(), false)) {
    SCOPED_TRACE(file.name);
    auto img = read_image(dir / file.name);
    if (file.opens) {
      ASSERT_OK(img);
      EXPECT_EQ(img->width, 3u);
      EXPECT_EQ(img->height, 2u);
    } else {
      ASSERT_FALSE(img.ok());
      EXPECT_THAT(img.message(), ::testing::StartsWith(file.expected));
    }
  }
}

// The most memory a child process reached while running `fn`, in KiB.
template <typename Fn>
long child_peak_rss_kib(Fn fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    fn();
    ::_exit(0);
  }
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status)) return -1;
  return usage.ru_maxrss;
}

TEST(ReadImageTest, DamagedHugeImagesFailWithinAFewMegabytes) {
  TempDir dir;
  spotra::testing::write_hostile_files(dir.path(), false);
  const long baseline = child_peak_rss_kib([] {});
  ASSERT_GT(baseline, 0);
  // Each declares 23170 x 23170 pixels (1.6 GB as RGB) and holds none of them.
  for (const char* name : {"bomb.png", "bomb.tif", "bomb.gif", "padded.png"}) {
    SCOPED_TRACE(name);
    const long peak = child_peak_rss_kib([&] { (void)read_image(dir / name); });
    ASSERT_GT(peak, 0);
    EXPECT_LT(peak - baseline, 32 * 1024) << "KiB above a child that decodes nothing";
  }
}

TEST(InputFileTest, DevicesAreRefusedAtOpening) {
  EXPECT_ERROR_TEXT(InputFile::open("/dev/null"), "not a regular file (a character device)");
}

}  // namespace
}  // namespace spotra

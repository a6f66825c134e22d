/*
 * Tests open_local_file and parse_byte_range against a cache folder tree built per process.
 * LocalFiles builds the tree and encodes paths as the page does. LocalFileOpening runs each
 * opening test twice, once with openat2 and once with it disabled through the test helper so the
 * component walk is used, and turns it back on in TearDown. The cases cover files served below the
 * folder, every refused form, and a race in which a second thread keeps swapping a served file for
 * a link to a file outside the folder.
 */
#include "desktop/shell/local_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "desktop/shell/local_file_test_helper.h"

namespace spotra {
namespace {
namespace fs = std::filesystem;

// An application cache folder with a preview, a file beside the folder, a look-alike folder
// "viewx", a sub-folder and symlinks leading in and out.
class LocalFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("spotra_local_file_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "cache/view/sub");
    fs::create_directories(root_ / "cache/viewx");
    write(root_ / "cache/view/7.jpg", "JPEGDATA");
    write(root_ / "cache/view/sub/deep.jpg", "deep");
    write(root_ / "cache/settings.json", "{}");
    write(root_ / "cache/viewx/7.jpg", "lookalike");
    // escape.jpg is a link inside the folder pointing out; inside-link.jpg is a link beside the
    // folder pointing in.
    fs::create_symlink(root_ / "cache/settings.json", root_ / "cache/view/escape.jpg");
    fs::create_symlink(root_ / "cache/view/7.jpg", root_ / "cache/inside-link.jpg");
  }
  void TearDown() override { fs::remove_all(root_); }
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  // The request path of `p` as the page builds it: "/" + encodeURIComponent(p).
  static std::string url_path(const std::string& p) {
    std::string out = "/";
    // Keeps letters, digits and "-_.!~*'()" and writes every other byte as %XX in capitals, so "/a
    // b" becomes "/%2Fa%20b".
    for (unsigned char c : p) {
      if (std::isalnum(c) || std::string_view("-_.!~*'()").find(c) != std::string_view::npos) {
        out += static_cast<char>(c);
      } else {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      }
    }
    return out;
  }
  Result<LocalFile> open(const std::string& path) { return open_local_file(url_path(path), root_ / "cache/view"); }
  static std::string contents(const LocalFile& file) {
    auto bytes = file.read(0, file.size());
    // A failed read becomes text that cannot equal the expected contents, so the comparison fails
    // and shows the reason.
    return bytes.ok() ? *bytes : "read failed: " + bytes.message();
  }

  fs::path root_;
};

// Both ways of opening beneath the folder: openat2, and one component at a time.
class LocalFileOpening : public LocalFiles, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    LocalFiles::SetUp();
    // true disables openat2 for this run; TearDown restores the default for the tests that follow.
    set_local_file_openat2_disabled_for_testing(GetParam());
  }
  void TearDown() override {
    set_local_file_openat2_disabled_for_testing(false);
    LocalFiles::TearDown();
  }
};

TEST_P(LocalFileOpening, ServesRegularFilesBelowTheFolder) {
  auto preview = open((root_ / "cache/view/7.jpg").string());
  ASSERT_TRUE(preview.ok()) << preview.message();
  EXPECT_EQ(preview->size(), 8u);
  EXPECT_EQ(contents(*preview), "JPEGDATA");
  EXPECT_EQ(preview->path(), root_ / "cache/view/7.jpg");
  auto part = preview->read(2, 3);
  ASSERT_TRUE(part.ok());
  EXPECT_EQ(*part, "EGD");
  auto deep = open((root_ / "cache/view/sub/deep.jpg").string());
  ASSERT_TRUE(deep.ok()) << deep.message();
  EXPECT_EQ(contents(*deep), "deep");
  // The folder named by its canonical path serves the same file.
  auto canonical = open((fs::canonical(root_ / "cache/view") / "7.jpg").string());
  ASSERT_TRUE(canonical.ok()) << canonical.message();
}

TEST_P(LocalFileOpening, RefusesEveryOtherForm) {
  const std::string view = (root_ / "cache/view").string();
  fs::create_directory(root_ / "outside");
  write(root_ / "outside/x.jpg", "OUTSIDE");
  fs::create_directory_symlink(root_ / "outside", root_ / "cache/view/linked-folder");
  fs::create_symlink(root_ / "cache/view/7.jpg", root_ / "cache/view/inner-link.jpg");
  // A named pipe, which a blocking open would wait on for a writer.
  ASSERT_EQ(::mkfifo((root_ / "cache/view/pipe.jpg").c_str(), 0600), 0);
  // url_path encodes every "%" again, so the single decoding leaves "%2F" or "%5C" in those paths,
  // and they are refused as encoded separators.
  const struct {
    std::string url_path;
    const char* why;
  } cases[] = {
      {url_path(view + "/../settings.json"), "dot-dot"},
      {url_path(view + "/./7.jpg"), "dot component"},
      {url_path(view + "/sub/..%2F7.jpg"), "separator encoded twice"},
      {url_path(view + "/sub%5C..%5C7.jpg"), "backslash separator encoded twice"},
      {url_path(view + "\\7.jpg"), "backslash"},
      {url_path(view + "/escape.jpg"), "symlink out of the folder"},
      {url_path(view + "/inner-link.jpg"), "symlink to a file inside the folder"},
      {url_path(view + "/linked-folder/x.jpg"), "a linked folder on the way"},
      {url_path((root_ / "cache/inside-link.jpg").string()), "a link from outside into the folder"},
      {url_path(view + "/pipe.jpg"), "a named pipe (opening it must not wait)"},
      {url_path(view + "/7.jpg/"), "a file used as a folder"},
      {url_path(view), "the folder itself"},
      {url_path(view + "/"), "the folder with a slash"},
      {url_path(view + "/sub"), "a folder"},
      {url_path((root_ / "cache/viewx/7.jpg").string()), "look-alike folder name"},
      {url_path((root_ / "cache/settings.json").string()), "elsewhere in the cache folder"},
      {url_path(view + "/missing.jpg"), "missing file"},
      {url_path("cache/view/7.jpg"), "relative path"},
      {"", "empty"},
      {"relative", "no leading slash"},
      {url_path(view + std::string("/7.jpg\0x", 8)), "NUL"},
  };
  for (const auto& c : cases) {
    // Every case must fail, whatever its status; only the missing file is checked for its kind
    // below.
    EXPECT_FALSE(open_local_file(c.url_path, root_ / "cache/view").ok()) << c.why;
  }
  // A missing file is NotFound, not InvalidArgument.
  EXPECT_TRUE(open_local_file(url_path(view + "/missing.jpg"), root_ / "cache/view").status().is_not_found());
  // Without the folder nothing is served.
  EXPECT_FALSE(open_local_file(url_path(view + "/7.jpg"), root_ / "nocache/view").ok());
}

// One thread swaps view/race.jpg between a preview and a link to a file outside the folder while
// the protocol serves it: every answer is the preview or a refusal, never a byte of the outside file.
TEST_P(LocalFileOpening, AFileSwappedForALinkNeverServesTheOutsideFile) {
  const std::string preview(3000, 'P');
  const std::string outside(5000, 'X');
  write(root_ / "outside.jpg", outside);
  write(root_ / "cache/view/preview.jpg", preview);
  const fs::path race = root_ / "cache/view/race.jpg";
  const fs::path staged_file = root_ / "cache/view/staged-file";
  const fs::path staged_link = root_ / "cache/view/staged-link";
  // race.jpg starts as the preview, so the first opens can succeed.
  write(race, preview);

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // Each swap builds the new entry under a staged name and renames it over race.jpg, so the name
    // always refers to a whole file or a whole link; errors land in ec and are ignored.
    for (bool link = true; !stop.load(); link = !link) {
      std::error_code ec;
      if (link) {
        fs::create_symlink(root_ / "outside.jpg", staged_link, ec);
        fs::rename(staged_link, race, ec);
      } else {
        fs::copy_file(root_ / "cache/view/preview.jpg", staged_file, fs::copy_options::overwrite_existing, ec);
        fs::rename(staged_file, race, ec);
      }
    }
  });
  int served = 0;
  int refused = 0;
  int outside_bytes = 0;
  // At least a thousand opens, and more until both forms were seen (a loaded machine can leave
  // one thread without a core for a while).
  int opens = 0;
  // At least 1000 opens; past that, go on until both a served file and a refusal were seen,
  // stopping at 200000.
  for (; opens < 1000 || ((served == 0 || refused == 0) && opens < 200000); ++opens) {
    auto file = open(race.string());
    if (!file.ok()) {
      ++refused;
      continue;
    }
    const std::string bytes = contents(*file);
    // Any 'X', or a size of 5000, means the outside file was read through the link.
    if (bytes.find('X') != std::string::npos || file->size() == outside.size()) ++outside_bytes;
    if (bytes == preview) ++served;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(outside_bytes, 0);
  // Every successful open must have given exactly the preview, so served and refused together
  // account for every open.
  EXPECT_EQ(served + refused, opens);
  EXPECT_GT(served, 0);
  EXPECT_GT(refused, 0) << "the swap never showed: the test did not race";
}

INSTANTIATE_TEST_SUITE_P(LocalFiles, LocalFileOpening, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ByComponent" : "Openat2"; });

TEST(ByteRange, ParsesTheFormsTheWebViewSends) {
  const struct {
    const char* header;
    uint64_t size;
    bool whole;
    uint64_t first, last;
  } cases[] = {
      {"bytes=0-99", 1000, false, 0, 99},
      {"bytes=100-", 1000, false, 100, 999},
      {"bytes=-100", 1000, false, 900, 999},
      {"bytes=-5000", 1000, false, 0, 999},       // a suffix longer than the file: all of it
      {"bytes=990-5000", 1000, false, 990, 999},  // an end past the file is cut
      {"bytes=0-0", 1, false, 0, 0},
      {"", 1000, true, 0, 0},
      {"items=0-5", 1000, true, 0, 0},
      {"bytes=0-1,5-6", 1000, true, 0, 0},  // several ranges: the whole file
      {"bytes=9-3", 1000, true, 0, 0},      // malformed: the whole file
      {"bytes=x-3", 1000, true, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = parse_byte_range(c.header, c.size);
    ASSERT_TRUE(r.ok()) << c.header;
    if (c.whole) {
      EXPECT_FALSE(r->has_value()) << c.header;
    } else {
      ASSERT_TRUE(r->has_value()) << c.header;
      EXPECT_EQ((*r)->first, c.first) << c.header;
      EXPECT_EQ((*r)->last, c.last) << c.header;
    }
  }
  // Three unsatisfiable headers: a start at the end, any range of an empty file, and a suffix of
  // 0.
  for (auto [header, size] : {std::pair{"bytes=1000-", 1000}, {"bytes=0-", 0}, {"bytes=-0", 1000}}) {
    EXPECT_FALSE(parse_byte_range(header, size).ok()) << header << " of " << size;
  }
}

}  // namespace
}  // namespace spotra

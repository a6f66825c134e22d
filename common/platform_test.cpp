// Tests of the small platform helpers: folders, paths, whole-file I/O, OS error texts, Base64.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/file_io.h"
#include "common/folders.h"
#include "common/os_error.h"
#include "common/path_util.h"
#include "common/testing/faulty_file_ops.h"
#include "common/testing/map_environment.h"
#include "common/testing/status_matchers.h"
#include "common/testing/temp_dir.h"
#include "common/utf8_text.h"

namespace spotra {
namespace {

namespace fs = std::filesystem;
using spotra::testing::FaultyFileOps;
using spotra::testing::TempDir;

// Each case gives an environment map and the local, roaming and cache folders it must yield:
// absolute LOCALAPPDATA and APPDATA come first, then the XDG variables, then defaults below HOME.
// In the first case the cache folder follows LOCALAPPDATA even though no cache variable is set.
TEST(FoldersTest, WindowsVariablesWinWhenAbsoluteElseXdgElseHome) {
  // One environment with its three expected folders; the per-app folders are checked as these plus
  // the app's folder name.
  struct Case {
    std::map<std::string, std::string> env;
    const char* local;
    const char* roaming;
    const char* cache;
  };
  const Case cases[] = {
      {{{"LOCALAPPDATA", "/l"}, {"APPDATA", "/r"}, {"XDG_DATA_HOME", "/xd"}, {"HOME", "/h"}}, "/l", "/r", "/l"},
      {{{"XDG_DATA_HOME", "/xd"}, {"XDG_CONFIG_HOME", "/xc"}, {"XDG_CACHE_HOME", "/xk"}, {"HOME", "/h"}},
       "/xd",
       "/xc",
       "/xk"},
      {{{"HOME", "/h"}}, "/h/.local/share", "/h/.config", "/h/.cache"},
      // Empty or relative values count as unset, at every level.
      {{{"LOCALAPPDATA", ""}, {"APPDATA", "rel/dir"}, {"XDG_CACHE_HOME", "cache"}, {"HOME", "/h"}},
       "/h/.local/share",
       "/h/.config",
       "/h/.cache"},
  };
  for (const auto& c : cases) {
    // The case's map is passed explicitly to every folder helper.
    MapEnvironment env(c.env);
    // Failures are labelled by the expected local folder; the last two cases share the label
    // "/h/.local/share".
    SCOPED_TRACE(c.local);
    auto local = local_data_dir(env), roaming = roaming_dir(env), cache = cache_dir(env);
    ASSERT_OK(local);
    ASSERT_OK(roaming);
    ASSERT_OK(cache);
    EXPECT_EQ(*local, fs::path(c.local));
    EXPECT_EQ(*roaming, fs::path(c.roaming));
    EXPECT_EQ(*cache, fs::path(c.cache));
    // The app folders sit under the matching base: app_local under local, app_config under
    // roaming, app_cache under cache.
    auto app_local = app_local_data_dir(env), app_config = app_config_dir(env), app_cache = app_cache_dir(env);
    ASSERT_OK(app_local);
    EXPECT_EQ(*app_local, fs::path(c.local) / "com.korvane.spotra");
    EXPECT_EQ(*app_config, fs::path(c.roaming) / "com.korvane.spotra");
    EXPECT_EQ(*app_cache, fs::path(c.cache) / "com.korvane.spotra");
  }
}

// A relative HOME counts as unset, so every level of the fallback is empty and the lookup fails.
TEST(FoldersTest, NoHomeFails) {
  MapEnvironment env(std::map<std::string, std::string>{{"HOME", "relative"}});
  // The error names the folder that could not be resolved and the variable that was missing.
  EXPECT_ERROR_TEXT(app_config_dir(env), "cannot resolve the roaming data folder: HOME is not set");
  EXPECT_TRUE(local_data_dir(env).status().is_not_found());
}

// The executable path must be absolute and name an existing regular file, and executable_dir must
// be exactly its parent.
TEST(FoldersTest, ExecutableDirHoldsThisTest) {
  auto exe = executable_path();
  ASSERT_OK(exe);
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_TRUE(fs::is_regular_file(*exe));
  auto dir = executable_dir();
  ASSERT_OK(dir);
  EXPECT_EQ(*dir, exe->parent_path());
}

// Two project roots are built, each with an engine folder and a CMakeLists.txt file, with the
// inner one nested inside the outer one's build folder. A path below a root resolves to
// root/spike/sam3-onnx/models.
TEST(FoldersTest, DevelopmentModelDirIsBelowTheNearestProjectRoot) {
  TempDir dir;
  const fs::path outer = dir.path() / "outer";
  const fs::path inner = outer / "build" / "inner";
  for (const fs::path& root : {outer, inner}) {
    fs::create_directories(root / "engine");
    std::ofstream(root / "CMakeLists.txt") << "";
  }
  // With CMakeLists.txt as a folder, "loose" is not taken as a root even though it has an engine
  // folder.
  fs::create_directories(dir.path() / "loose" / "CMakeLists.txt");  // a folder, not a file
  fs::create_directories(dir.path() / "loose" / "engine");
  const struct {
    fs::path exe;
    std::optional<fs::path> want;
  } cases[] = {
      {outer / "build" / "desktop" / "app", outer / "spike" / "sam3-onnx" / "models"},
      {inner / "bin" / "app", inner / "spike" / "sam3-onnx" / "models"},  // the nearest root only
      {outer / "app", outer / "spike" / "sam3-onnx" / "models"},
      {dir.path() / "loose" / "bin" / "app", std::nullopt},
      {"build/desktop/app", std::nullopt},  // relative
  };
  // An optional is compared, so a std::nullopt result and an empty path are different outcomes;
  // the executable path labels any failure.
  for (const auto& c : cases) EXPECT_EQ(development_model_dir(c.exe), c.want) << c.exe;
}

// Trailing separators and a final "." are ignored, so "dir/sub/." names "sub". A leading dot is
// part of the stem (".png" keeps ".png"), and a trailing dot is dropped from it ("photo." gives
// "photo"). ".." has no name but does have a parent. "/" and "" have neither.
TEST(PathUtilTest, NameStemAndParent) {
  struct Case {
    const char* path;
    std::optional<std::string> name, stem, parent;
  };
  // none stands for std::nullopt, which is kept apart from the empty string that a bare file name
  // has as its parent.
  const std::optional<std::string> none;
  const Case cases[] = {
      {"/pics/street.jpg", "street.jpg", "street", "/pics"},
      {"a.b.jpg", "a.b.jpg", "a.b", ""},
      {"photo", "photo", "photo", ""},
      {".png", ".png", ".png", ""},
      {"dir/photo.", "photo.", "photo", "dir"},
      {"dir/sub/", "sub", "sub", "dir"},
      {"dir/sub/.", "sub", "sub", "dir"},
      {"/x.png", "x.png", "x", "/"},
      {"dir/..", none, none, "dir"},
      {"/", none, none, none},
      {"", none, none, none},
  };
  // Converting to the native string keeps the difference between "no result" and an empty path
  // visible in EXPECT_EQ.
  auto str = [](const std::optional<fs::path>& p) -> std::optional<std::string> {
    return p ? std::optional<std::string>(p->native()) : std::nullopt;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(str(file_name_of(c.path)), c.name);
    EXPECT_EQ(str(file_stem_of(c.path)), c.stem);
    EXPECT_EQ(str(parent_of(c.path)), c.parent);
  }
}

// Each invalid byte becomes EF BF BD, the UTF-8 form of U+FFFD. In "\xFF\xC3." the lone lead byte
// and the cut-off two-byte start each give one replacement.
TEST(PathUtilTest, DisplayTextReplacesInvalidUtf8) {
  EXPECT_EQ(path_display_text(fs::path("/a/\xC3\xA9.png")), "/a/\xC3\xA9.png");
  EXPECT_EQ(path_display_text(fs::path("/a/\xFF\xC3.png")), "/a/\xEF\xBF\xBD\xEF\xBF\xBD.png");
  // Valid sequences around a bad byte stay unchanged; only the bad byte is replaced.
  EXPECT_EQ(narrow_text_as_utf8("at \"/a/\xFF\xC3\xA9\""), "at \"/a/\xEF\xBF\xBD\xC3\xA9\"");
  // A truncated three-byte sequence is one replacement, as the WHATWG decoder does it.
  EXPECT_EQ(to_valid_utf8("x\xE2\x82y"), "x\xEF\xBF\xBDy");
  // Each of the three bytes becomes its own replacement, rather than the whole sequence becoming
  // one.
  EXPECT_EQ(to_valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));  // overlong
}

// An empty path and a folder that already exists both succeed. Failures give the system text
// followed by "(os error N)".
TEST(PathUtilTest, EnsureDirectories) {
  TempDir dir;
  EXPECT_OK(ensure_directories(""));
  EXPECT_OK(ensure_directories(dir / "a" / "b" / "c"));
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
  EXPECT_OK(ensure_directories(dir / "a" / "b"));  // exists already
  // put('x') creates a one-byte regular file, which then stands where a folder is asked for.
  std::ofstream(dir / "file").put('x');
  EXPECT_ERROR_TEXT(ensure_directories(dir / "file"), "File exists (os error 17)");
  EXPECT_ERROR_TEXT(ensure_directories(dir / "file" / "sub"), "Not a directory (os error 20)");
}

// A directory count of 1 after two writes shows that no temporary file is left beside the target.
TEST(FileIoTest, AtomicWriteCreatesReplacesAndCleansUp) {
  TempDir dir;
  const fs::path file = dir / "settings.json";
  ASSERT_OK(write_file_atomically(file, std::string_view("first")));
  ASSERT_OK(write_file_atomically(file, std::string_view("second")));
  auto bytes = read_file(file);
  ASSERT_OK(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "second");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  // An ordinary file mode, not the 0600 of a temporary file.
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and restored on the next line. For
  // example, a mask of 022 expects mode 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  // A folder in the way of the rename: the old content stays, no temporary file is left.
  fs::create_directory(dir / "taken");
  // The folder is not empty, so the rename cannot replace it and fails with "Is a directory".
  std::ofstream(dir / "taken" / "inner").put('x');
  EXPECT_ERROR_TEXT(write_file_atomically(dir / "taken", std::string_view("x")), "Is a directory (os error 21)");
  // Two entries, settings.json and taken, mean the failed write added nothing.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

  // A missing parent folder is reported as ENOENT; no folders are created on the way.
  EXPECT_ERROR_TEXT(write_file_atomically(dir / "missing" / "f", std::string_view("x")),
                    "No such file or directory (os error 2)");
  auto missing = read_file(dir / "nope");
  EXPECT_ERROR_TEXT(missing, "No such file or directory (os error 2)");
  // The status must carry the not-found kind as well as the text, so callers can branch on it.
  EXPECT_TRUE(missing.status().is_not_found());
}

// directory_iterator order is unspecified, so the names are sorted before they are compared.
std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A read failure is turned into "<message>", so it appears in the EXPECT_EQ output instead of
// stopping the test.
std::string text_of(const fs::path& file) {
  auto bytes = read_file(file);
  return bytes.ok() ? std::string(bytes->begin(), bytes->end()) : "<" + bytes.message() + ">";
}

// Both ways of writing: a file the system removes unless it is placed (the default here), and a
// file under a temporary name (file systems without the former). Each step's failure leaves the old
// file whole and no file beside it.
TEST(FileIoTest, AFailedStepLeavesTheOldFileWholeAndNoTemporaryFile) {
  using Op = FaultyFileOps::Op;
  // One injected fault: the operation to fail, the errno it returns, and the text expected from
  // write_file_atomically.
  struct Case {
    Op op;
    int err;
    const char* text;
    bool named;  // the file under a temporary name; else the file the system removes
  };
  // Each step of both write paths fails once. The error text must be the injected errno's system
  // text with its number.
  const Case cases[] = {
      {Op::kOpen, EACCES, "Permission denied (os error 13)", true},
      {Op::kFchmod, EPERM, "Operation not permitted (os error 1)", true},
      {Op::kWrite, ENOSPC, "No space left on device (os error 28)", true},
      {Op::kFsync, EIO, "Input/output error (os error 5)", true},
      {Op::kClose, EDQUOT, "Disk quota exceeded (os error 122)", true},
      {Op::kRename, EXDEV, "Invalid cross-device link (os error 18)", true},
      {Op::kOpen, EACCES, "Permission denied (os error 13)", false},
      {Op::kFchmod, EPERM, "Operation not permitted (os error 1)", false},
      {Op::kWrite, ENOSPC, "No space left on device (os error 28)", false},
      {Op::kFsync, EIO, "Input/output error (os error 5)", false},
      {Op::kPlace, EXDEV, "Invalid cross-device link (os error 18)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "op " << static_cast<int>(c.op) << (c.named ? " named" : " unnamed"));
    TempDir dir;
    const fs::path file = dir / "settings.json";
    // The old file is written with the real file operations, before any fault is armed.
    ASSERT_OK(write_file_atomically(file, std::string_view("old content")));
    FaultyFileOps ops;
    // Setting this for named cases makes the write take the temporary-name path instead of the
    // default one.
    ops.no_temporary_files = c.named;
    ops.fail(c.op, c.err);
    // The new content is longer than the old, so any write that reached the target itself would
    // show in text_of.
    EXPECT_ERROR_TEXT(write_file_atomically(file, std::string_view("new content, longer than the old"),
                                            {.keep_mode = true, .ops = &ops}),
                      c.text);
    EXPECT_EQ(text_of(file), "old content");
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"settings.json"});
    // The descriptor is closed exactly once; a named temporary file is removed once it exists.
    EXPECT_EQ(std::count(ops.calls.begin(), ops.calls.end(), Op::kClose), c.op == Op::kOpen ? 0 : 1);
    // Only the named path leaves a file that needs unlinking; the default path's file is never
    // unlinked here.
    EXPECT_EQ(std::count(ops.calls.begin(), ops.calls.end(), Op::kUnlink), c.op == Op::kOpen || !c.named ? 0 : 1);
  }
}

TEST(FileIoTest, AKeptModeHoldsWhileTheTemporaryFileIsWritten) {
  // Each mode grants something different to group or others, so a mode taken from the umask could
  // not pass by accident.
  for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0604}}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    const fs::path file = dir / "claude_desktop_config.json";
    ASSERT_OK(write_file_atomically(file, std::string_view("{\"token\":\"secret\"}")));
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);

    // The temporary file's mode as each call after its creation sees it.
    FaultyFileOps ops;
    std::vector<mode_t> seen;
    // The hook runs before each file operation. With a descriptor it uses fstat. Rename has no
    // descriptor, so the temporary file is stat'ed by the name it was opened under. Other
    // operations without a descriptor are skipped.
    ops.before = [&](FaultyFileOps::Op op, int fd) {
      struct stat st {};
      if (fd >= 0) {
        ASSERT_EQ(::fstat(fd, &st), 0);
      } else if (op == FaultyFileOps::Op::kRename) {
        ASSERT_EQ(::stat(ops.opened.c_str(), &st), 0);
      } else {
        return;
      }
      // 07777 keeps the permission bits together with the setuid, setgid and sticky bits.
      seen.push_back(st.st_mode & 07777);
    };
    ASSERT_OK(write_file_atomically(file, std::string_view("{\"token\":\"other\"}"), {.keep_mode = true, .ops = &ops}));
    EXPECT_EQ(ops.calls.front(), FaultyFileOps::Op::kOpen);
    ASSERT_EQ(seen.size(), 5u);     // fchmod (as created), write, fsync, close, rename
    EXPECT_EQ(seen[0] & 0077, 0u);  // created readable by the owner alone
    // From the first write on, the temporary file already has the target's mode, so the content is
    // never visible under looser bits.
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], mode) << i;
    EXPECT_EQ(text_of(file), "{\"token\":\"other\"}");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // After the rename, the target keeps the mode set before the write.
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
}

TEST(FileIoTest, AtomicWriteOfMadeContentJoinsThePiecesOrLeavesTheOldFile) {
  TempDir dir;
  const fs::path file = dir / "cut-out.png";
  // pieces builds a producer that writes each string in turn and returns the first failed write's
  // status. An empty string writes zero bytes.
  auto pieces = [](std::vector<std::string> texts) {
    // texts is captured by value, so the producer owns its strings after pieces returns.
    return [texts](const ByteWriter& write) {
      for (const std::string& t : texts) {
        if (Status s = write(std::span(reinterpret_cast<const uint8_t*>(t.data()), t.size())); !s.ok()) return s;
      }
      return Status();
    };
  };
  ASSERT_OK(write_file_atomically_with(file, pieces({"first ", "", "and second"})));
  auto read_back = [&] {
    auto bytes = read_file(file);
    return bytes.ok() ? std::string(bytes->begin(), bytes->end()) : bytes.message();
  };
  EXPECT_EQ(read_back(), "first and second");

  // The producer fails after writing a piece, or throws: the old file stays whole, nothing else is left.
  EXPECT_ERROR_TEXT(write_file_atomically_with(file,
                                               [&](const ByteWriter& write) {
                                                 // The partial write itself succeeds; it is the
                                                 // producer's returned error that must abort the
                                                 // write and be passed on unchanged.
                                                 EXPECT_OK(pieces({"partial"})(write));
                                                 return Status::error("PNG: compression failed");
                                               }),
                    "PNG: compression failed");
  // The outer parentheses shield the lambda's commas from the macro. The exception must propagate
  // out of write_file_atomically_with.
  EXPECT_THROW((void)write_file_atomically_with(file,
                                                [&](const ByteWriter& write) -> Status {
                                                  EXPECT_OK(pieces({"partial"})(write));
                                                  throw std::bad_alloc();
                                                }),
               std::bad_alloc);
  EXPECT_EQ(read_back(), "first and second");
  // One entry after both failures: the old target, with no temporary file left.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// An errno given as an int and one given as a std::error_code give the same "text (os error N)"
// format.
TEST(OsErrorTest, SystemMessageWithCode) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::permission_denied)), "Permission denied (os error 13)");
  EXPECT_TRUE(os_error_status(ENOENT).is_not_found());
  // A permission error has no kind of its own here; it is reported as an I/O error.
  EXPECT_TRUE(os_error_status(EACCES).is_io_error());
}

// The standard alphabet with "=" padding; the last vector produces both "+" and "/".
TEST(Base64Test, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF\xBF", "+/+/"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(std::string_view(plain)), encoded);
    auto back = base64_decode(encoded);
    ASSERT_OK(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
  // These are rejected: a length not a multiple of four, data after padding, three padding
  // characters, a trailing newline, and the URL-safe "-".
  for (const char* bad : {"Zg=", "Zg=a", "Z===", "Zm9v\n", "Zm-v"}) {
    EXPECT_FALSE(base64_decode(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace spotra

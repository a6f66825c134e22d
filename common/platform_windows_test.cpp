// Tests of the Windows halves of the platform helpers: known folders, UTF-16 paths with drive
// roots and both separators, drives as folders, Windows file-name rules, whole-file I/O through the
// system's file calls, and the system's own error texts with Windows codes.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <vector>

#include "common/file_io.h"
#include "common/folders.h"
#include "common/os_error.h"
#include "common/path_util.h"
#include "common/testing/map_environment.h"
#include "common/testing/status_matchers.h"
#include "common/testing/temp_dir.h"

namespace spotra {
namespace {

namespace fs = std::filesystem;
using spotra::testing::TempDir;

TEST(FoldersTest, VariablesWinWhenAbsoluteElseKnownFolders) {
  MapEnvironment set(std::map<std::string, std::string>{{"LOCALAPPDATA", "C:\\l"}, {"APPDATA", "D:\\r"}});
  EXPECT_EQ(*local_data_dir(set), fs::path("C:\\l"));
  EXPECT_EQ(*roaming_dir(set), fs::path("D:\\r"));
  EXPECT_EQ(*app_cache_dir(set), fs::path("C:\\l") / "com.korvane.spotra");
  EXPECT_EQ(*app_config_dir(set), fs::path("D:\\r") / "com.korvane.spotra");

  // Unset, empty, relative and drive-relative values fall back to the system's known folders;
  // XDG variables and HOME play no part.
  MapEnvironment unset(std::map<std::string, std::string>{
      {"LOCALAPPDATA", "\\no-drive"}, {"APPDATA", "rel"}, {"XDG_DATA_HOME", "C:\\xd"}, {"HOME", "C:\\h"}});
  auto local = local_data_dir(unset), roaming = roaming_dir(unset), cache = cache_dir(unset);
  ASSERT_OK(local);
  ASSERT_OK(roaming);
  ASSERT_OK(cache);
  EXPECT_TRUE(local->is_absolute());
  EXPECT_TRUE(roaming->is_absolute());
  EXPECT_NE(*local, *roaming);
  EXPECT_EQ(*cache, *local);
  EXPECT_TRUE(fs::is_directory(*local));
  EXPECT_TRUE(fs::is_directory(*roaming));
}

TEST(FoldersTest, ProcessEnvironmentIsUtf8) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"SPOTRA_TEST_VALUE", L"C:\\caf\u00e9\\\u4e2d"));
  EXPECT_EQ(Environment::process().get("SPOTRA_TEST_VALUE"), "C:\\caf\xc3\xa9\\\xe4\xb8\xad");
  EXPECT_EQ(Environment::process().get("SPOTRA_TEST_UNSET_VALUE"), std::nullopt);
}

TEST(PathUtilTest, NameStemAndParent) {
  struct Case {
    const wchar_t* path;
    std::optional<std::wstring> name, stem, parent;
  };
  const std::optional<std::wstring> none;
  const Case cases[] = {
      {L"C:\\pics\\street.jpg", L"street.jpg", L"street", L"C:\\pics"},
      {L"C:/pics/street.jpg", L"street.jpg", L"street", L"C:/pics"},
      {L"a.b.jpg", L"a.b.jpg", L"a.b", L""},
      {L"dir\\sub\\", L"sub", L"sub", L"dir"},
      {L"dir\\sub\\.", L"sub", L"sub", L"dir"},
      {L"C:\\x.png", L"x.png", L"x", L"C:\\"},
      {L"\\\\server\\share\\x.png", L"x.png", L"x", L"\\\\server\\share"},
      {L"dir\\..", none, none, L"dir"},
      {L"C:\\", none, none, none},
      {L"C:", none, none, none},
      {L"", none, none, none},
  };
  auto str = [](const std::optional<fs::path>& p) -> std::optional<std::wstring> {
    return p ? std::optional<std::wstring>(p->native()) : std::nullopt;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fs::path(c.path).string());
    EXPECT_EQ(str(file_name_of(c.path)), c.name);
    EXPECT_EQ(str(file_stem_of(c.path)), c.stem);
    EXPECT_EQ(str(parent_of(c.path)), c.parent);
  }
}

TEST(PathUtilTest, DisplayTextIsUtf8WithUnpairedSurrogatesReplaced) {
  EXPECT_EQ(path_display_text(fs::path(L"C:\\a\\\u00e9\U0001F600.png")), "C:\\a\\\xc3\xa9\xf0\x9f\x98\x80.png");
  EXPECT_EQ(path_display_text(fs::path(std::wstring(L"C:\\a\\") + wchar_t(0xD800) + L".png")),
            "C:\\a\\\xEF\xBF\xBD.png");
}

// A library's text that names a path in the ANSI code page (as a C++ runtime's path::string()
// gives it) reads as the path's UTF-8; UTF-8 text stays as it is.
TEST(PathUtilTest, NarrowTextInTheAnsiCodePageBecomesUtf8) {
  const std::wstring path = L"C:\\Temp\\\u00c5sa caf\u00e9\\m.onnx";
  BOOL lossy = FALSE;
  std::string ansi(64, '\0');
  const int n = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, path.c_str(), static_cast<int>(path.size()),
                                      ansi.data(), static_cast<int>(ansi.size()), nullptr, &lossy);
  if (n <= 0 || lossy) GTEST_SKIP() << "the ANSI code page " << ::GetACP() << " cannot hold the path";
  ansi.resize(static_cast<size_t>(n));
  const std::string utf8 = "C:\\Temp\\\xc3\x85sa caf\xc3\xa9\\m.onnx";
  EXPECT_EQ(narrow_text_as_utf8("weakly_canonical: \"" + ansi + "\""), "weakly_canonical: \"" + utf8 + "\"");
  EXPECT_EQ(narrow_text_as_utf8(utf8), utf8);
  EXPECT_EQ(narrow_text_as_utf8(""), "");
}

TEST(PathUtilTest, Utf8TextBecomesUtf16) {
  struct Case {
    const char* text;
    std::wstring path;
  };
  const Case cases[] = {
      {"C:\\pics\\caf\xc3\xa9 \xe4\xb8\xad.png", L"C:\\pics\\caf\u00e9 \u4e2d.png"},
      {"\xf0\x9f\x98\x80.png", std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)} + L".png"},
      {"bad\xff.png", L"bad\uFFFD.png"},
      {"", L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(path_from_utf8(c.text).native(), c.path);
  }
}

// The Windows error code of a failure, by the system's text that ends it.
std::string windows_error(DWORD code) {
  return os_error_text(std::error_code(static_cast<int>(code), std::system_category()));
}

TEST(PathUtilTest, EnsureDirectories) {
  TempDir dir;
  EXPECT_OK(ensure_directories(""));
  EXPECT_OK(ensure_directories(dir / L"a" / L"\u00e9" / L"c"));
  EXPECT_TRUE(fs::is_directory(dir / L"a" / L"\u00e9" / L"c"));
  EXPECT_OK(ensure_directories(dir / "a"));  // exists already
  // A drive is an existing folder, with or without its separator (the C runtime's stat fails on
  // "C:", the drive's current folder).
  const std::wstring drive = dir.path().root_name().native();
  EXPECT_OK(ensure_directories(drive));
  EXPECT_OK(ensure_directories(drive + L"\\"));
  EXPECT_OK(ensure_directories(drive + L"/"));

  // Failures carry the system's message and the Windows code of the failing call.
  std::ofstream(dir / "file").put('x');
  EXPECT_ERROR_TEXT(ensure_directories(dir / "file"), windows_error(ERROR_ALREADY_EXISTS));
  EXPECT_ERROR_TEXT(ensure_directories(dir / "file" / "sub"), windows_error(ERROR_ALREADY_EXISTS));
  // Refused before anything is created: a name longer than 255 units, a NUL.
  EXPECT_ERROR_TEXT(ensure_directories(dir / "new" / std::wstring(256, L'x')),
                    windows_error(ERROR_FILENAME_EXCED_RANGE));
  EXPECT_OK(ensure_directories(dir / "new" / std::wstring(255, L'x')));
  EXPECT_ERROR_TEXT(ensure_directories(dir / "nul" / std::wstring(L"a\0b", 3)), windows_error(ERROR_INVALID_NAME));
  EXPECT_FALSE(fs::exists(dir / "nul"));
}

// Windows drops a trailing space or dot from a path's last part but keeps it in the parts before:
// "out " was made as "out", then every path inside it named nothing. Such a part is refused before
// anything is made, wherever it stands; "." and ".." are no such parts, and a "\\?\" path, taken
// literally throughout, makes the folder under its exact name.
TEST(PathUtilTest, FolderNamesEndingInASpaceOrADotAreRefusedBeforeAnythingIsMade) {
  TempDir dir;
  struct Case {
    std::wstring path;  // below dir
    std::wstring part;  // the part named by the refusal
  };
  const Case refused[] = {
      {L"out ", L"out "},        {L"out.", L"out."},          {L"out. .", L"out. ."},
      {L"out  ", L"out  "},      {L"a\\out ", L"out "},       {L"a /b", L"a "},
      {L"a./b", L"a."},          {L"a\\b \\c", L"b "},        {L"a\\...\\b", L"..."},
      {L"new\\out.\\", L"out."}, {L"new\\out \\\\", L"out "}, {L"\u00e9 \\x", L"\u00e9 "},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(fs::path(c.path).string());
    const Status made = ensure_directories(dir / c.path);
    EXPECT_ERROR_TEXT(made, "folder name cannot end in a space or a dot: \"" + path_display_text(c.part) + "\"");
    EXPECT_TRUE(made.is_invalid_argument());
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
    EXPECT_TRUE(left.empty()) << left.front();
  }
  // Dot parts are steps, not names; a dot or a space inside a name is ordinary.
  for (const wchar_t* fine : {L"p\\.\\q", L"p\\..\\r", L".\\s", L"t.u v", L"w\\.x", L" y"}) {
    SCOPED_TRACE(fs::path(fine).string());
    EXPECT_OK(ensure_directories(dir / fine));
    EXPECT_EQ(entry_kind(dir / fine), EntryKind::kFolder);
  }
  EXPECT_TRUE(fs::is_directory(dir / "p" / "q"));
  EXPECT_TRUE(fs::is_directory(dir / "r"));
  EXPECT_TRUE(fs::is_directory(dir / "s"));
  // The literal form keeps the name as given: the folder made is the one later paths reach.
  const std::wstring literal = L"\\\\?\\" + fs::absolute(dir.path()).make_preferred().native() + L"\\lit ";
  EXPECT_OK(ensure_directories(literal + L"\\in."));
  EXPECT_EQ(entry_kind(literal + L"\\in."), EntryKind::kFolder);
  EXPECT_EQ(entry_kind(literal.substr(0, literal.size() - 1)), EntryKind::kNone);
  // Only the literal form can remove them again.
  EXPECT_TRUE(::RemoveDirectoryW((literal + L"\\in.").c_str()));
  EXPECT_TRUE(::RemoveDirectoryW(literal.c_str()));
}

TEST(PathUtilTest, EntryKindFollowsWindowsRules) {
  TempDir dir;
  std::ofstream(dir / "file.png").put('x');
  const std::wstring file = (dir / "file.png").native(), folder = dir.path().native();
  const std::wstring drive = dir.path().root_name().native();
  struct Case {
    std::wstring path;
    EntryKind kind;
  };
  const Case cases[] = {
      {file, EntryKind::kFile},
      {file + L"\\", EntryKind::kNone},  // a file's inside names nothing
      {file + L"/", EntryKind::kNone},
      {folder, EntryKind::kFolder},
      {folder + L"\\", EntryKind::kFolder},
      {drive, EntryKind::kFolder},
      {drive + L"\\", EntryKind::kFolder},
      {(dir / "missing").native(), EntryKind::kNone},
      {L"", EntryKind::kNone},
      {file + std::wstring(1, L'\0') + L"x", EntryKind::kNone},
      {(dir / std::wstring(300, L'x')).native(), EntryKind::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(path_display_text(c.path));
    EXPECT_EQ(entry_kind(c.path), c.kind);
  }
}

TEST(PathUtilTest, FileNameTextsFollowWindowsRules) {
  for (const std::string text : {"red car", "a.b", "caf\xc3\xa9", "a;b", "a'b",
                                 "a\x7f"
                                 "b",
                                 ""}) {
    EXPECT_TRUE(fits_in_file_name(text)) << text;
  }
  for (const std::string text : {"a/b", "a\\b", "a<b", "a>b", "a:b", "a\"b", "a|b", "a?b", "a*b", "a\x01z", "a\tb",
                                 "a\x1f"
                                 "b",
                                 "\n"}) {
    EXPECT_FALSE(fits_in_file_name(text)) << text;
  }
  EXPECT_FALSE(fits_in_file_name(std::string("a\0b", 3)));
}

TEST(FileIoTest, AtomicWriteCreatesReplacesAndCleansUp) {
  TempDir dir;
  const fs::path file = dir / L"r\u00e9glages.json";
  ASSERT_OK(write_file_atomically(file, std::string_view("first\n")));
  ASSERT_OK(write_file_atomically(file, std::string_view("second\n")));
  auto bytes = read_file(file);
  ASSERT_OK(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "second\n");  // binary: no carriage return
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // A folder in the way of the rename: the old content stays, no temporary file is left.
  fs::create_directory(dir / "taken");
  std::ofstream(dir / "taken" / "inner").put('x');
  EXPECT_FALSE(write_file_atomically(dir / "taken", std::string_view("x")).ok());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
  EXPECT_ERROR_TEXT(read_file(dir / "taken"), windows_error(ERROR_ACCESS_DENIED));

  EXPECT_TRUE(write_file_atomically(dir / "missing" / "f", std::string_view("x")).is_not_found());
  // Devices are not files: refused at opening.
  EXPECT_ERROR_TEXT(InputFile::open("NUL"), "not a regular file (a character device)");
  auto missing = read_file(dir / "nope");
  EXPECT_ERROR_TEXT(missing, windows_error(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(missing.status().is_not_found());
  EXPECT_ERROR_TEXT(read_file(dir / "nope" / "f"), windows_error(ERROR_PATH_NOT_FOUND));
  EXPECT_ERROR_TEXT(read_file(file.native() + L"\\"), windows_error(ERROR_INVALID_NAME));

  // A file that another program holds without sharing it.
  const HANDLE lock = ::CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  EXPECT_ERROR_TEXT(read_file(file), windows_error(ERROR_SHARING_VIOLATION));
  // Replacing it is refused too, with the code the system chooses for that.
  const std::string replaced = write_file_atomically(file, std::string_view("x")).message();
  EXPECT_TRUE(replaced == windows_error(ERROR_ACCESS_DENIED) || replaced == windows_error(ERROR_SHARING_VIOLATION))
      << replaced;
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
  ::CloseHandle(lock);
  // Names longer than the file system takes are refused before anything is created.
  EXPECT_ERROR_TEXT(write_file_atomically(dir / std::wstring(256, L'x'), std::string_view("x")),
                    windows_error(ERROR_FILENAME_EXCED_RANGE));
}

TEST(OsErrorTest, SystemMessagesWithCode) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  const std::error_code not_found(ERROR_FILE_NOT_FOUND, std::system_category());
  const std::string text = os_error_text(not_found);
  EXPECT_NE(text.find("(os error 2)"), std::string::npos) << text;
  EXPECT_GT(text.size(), std::string(" (os error 2)").size()) << text;
  EXPECT_TRUE(os_error_status(not_found).is_not_found());
  EXPECT_TRUE(os_error_status(std::error_code(ERROR_ACCESS_DENIED, std::system_category())).is_io_error());
}

}  // namespace
}  // namespace spotra

// Path helpers where std::filesystem differs from what the programs need.
// Thread safety: all functions are thread-safe (they touch only the file system).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace spotra {

// Creates `dir` and every missing folder above it (named apart from std::filesystem::create_directories,
// which argument-dependent lookup would make ambiguous). The empty path creates nothing and succeeds;
// an existing folder (or a link to one, or on Windows a drive such as "C:" or "C:\") is no error. A
// file in the way fails with the system's text for the failing call's own error code: on Linux e.g.
// "File exists (os error 17)" or "Not a directory (os error 20)", on Windows the system's message
// and code, and there a folder name longer than the file system takes is refused before anything is
// created, as is a folder name that ends in a space or a dot (outside the "\\?\" form): Windows
// would make the folder without that ending and later find nothing under the name as given
// ("folder name cannot end in a space or a dot: \"out \"").
Status ensure_directories(const std::filesystem::path& dir);

// What a path names, links followed to their target.
enum class EntryKind { kNone, kFile, kFolder };

// kFolder for a folder, kFile for anything else that exists, kNone when the system cannot tell (a
// missing entry, a broken link, denied access, a malformed path, the empty path, a NUL inside). On
// Windows the test is the system's own attribute query: a drive ("C:", "C:\") that exists is a
// folder, and a path that ends in a separator names a folder or nothing.
EntryKind entry_kind(const std::filesystem::path& path);

// Whether UTF-8 `text` can stand inside one file name as it is: no path separator ('/' or '\') and
// no NUL on any system; on Windows also none of < > : " | ? * and no control character (U+0001 to
// U+001F), which Windows file names cannot hold (after a colon NTFS would name a hidden stream of
// another file).
bool fits_in_file_name(std::string_view text);

// The last component of a path, ignoring trailing separators and "." components ("a/b/" gives
// "b"); nothing for the empty path, a root, or a name of "..".
std::optional<std::filesystem::path> file_name_of(const std::filesystem::path& path);

// The file name without its last extension: the text before the last dot, a name without a dot
// whole, a name whose only dot leads (".png") whole ("a.b.jpg" gives "a.b"). Nothing when the path
// has no file name (see file_name_of).
std::optional<std::filesystem::path> file_stem_of(const std::filesystem::path& path);

// The folder part: the path without its last component, in the form given ("x.png" gives the
// empty path, "/x.png" gives "/"); nothing when the path has no parent (the empty path, a root).
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path);

// The path named by UTF-8 text (a tool argument, an environment value): the bytes as they are on
// Linux; on Windows the text converted to the system's UTF-16, an invalid sequence as U+FFFD.
std::filesystem::path path_from_utf8(std::string_view text);

// A path as UTF-8 display text: any byte sequence that is not valid UTF-8 shows as U+FFFD.
std::string path_display_text(const std::filesystem::path& path);

// A library's message as UTF-8 text, where the library may name paths in the system's narrow
// encoding: on Windows that is the ANSI code page (what a C++ runtime's path::string() gives, as in
// ONNX Runtime's file system errors), so text that is not valid UTF-8 is read in that code page
// (the byte 0xC5 as U+00C5 in code page 1252); elsewhere, and where the code page cannot read the
// bytes either, any invalid sequence shows as U+FFFD.
std::string narrow_text_as_utf8(std::string_view text);

}  // namespace spotra

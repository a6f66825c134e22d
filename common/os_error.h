// The operating system's own error texts, as users see them: the system's message for an error
// code followed by the code, "No such file or directory (os error 2)". No prefix is added; callers
// add theirs where their messages say so.
// Thread safety: all functions are thread-safe.
#pragma once

#include <string>
#include <system_error>

#include "common/result.h"

namespace spotra {

// "{system message} (os error {code})" for an errno value.
std::string os_error_text(int errnum);
// The same for an error_code of the system or generic category; other categories give their
// message() alone.
std::string os_error_text(const std::error_code& ec);

// A Status carrying os_error_text: NotFound for ENOENT, IoError for everything else.
Status os_error_status(int errnum);
Status os_error_status(const std::error_code& ec);

}  // namespace spotra

#pragma once

#include <QString>
#include <system_error>

// The reason a file operation failed, in Russian for the common cases the user can act on,
// otherwise in the system's own words.
namespace FileError {
QString reason(int errnum);
QString reason(const std::error_code& ec);
} // namespace FileError

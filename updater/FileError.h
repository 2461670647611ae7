#pragma once

#include <QString>
#include <system_error>

class QFileDevice;

// The reason a file operation failed, in Russian for the common cases the user can act on,
// otherwise in the system's own words.
namespace FileError {
QString reason(int errnum);
QString reason(const std::error_code& ec);
// Why the last operation on `file` failed.
QString reason(const QFileDevice& file);
} // namespace FileError

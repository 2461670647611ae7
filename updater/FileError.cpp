/*
 * Turns an errno, a std::error_code or the state of a QFileDevice into one text for the user. The
 * errno overload wraps its number for the error_code overload, which picks the wording; the device
 * overload first has to recover an errno from Qt's text.
 */
#include "FileError.h"

#include <QFileDevice>
#include <cerrno>

namespace FileError {

QString reason(const std::error_code& ec)
{
    // Only these two categories number the system's errors; a value from another one could match a
    // case by chance.
    if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
#ifdef EDQUOT
        // std::errc has no name for EDQUOT, so the switch cannot catch it.
        if (ec.value() == EDQUOT)
            return QStringLiteral("превышена дисковая квота");
#endif
        // Maps a system_category code to its portable condition, so ENOSPC from either category
        // reaches no_space_on_device.
        switch (static_cast<std::errc>(ec.default_error_condition().value())) {
        case std::errc::no_such_file_or_directory:
            return QStringLiteral("файл или папка не найдены");
        case std::errc::permission_denied:
        case std::errc::operation_not_permitted:
            return QStringLiteral("нет доступа");
        case std::errc::no_space_on_device:
            return QStringLiteral("на диске нет места");
        case std::errc::file_too_large:
            return QStringLiteral("превышен допустимый размер файла");
        case std::errc::read_only_file_system:
            return QStringLiteral("диск защищён от записи");
        case std::errc::text_file_busy:
        case std::errc::device_or_resource_busy:
            return QStringLiteral("файл занят другой программой");
        case std::errc::is_a_directory:
        case std::errc::directory_not_empty:
            return QStringLiteral("на месте файла находится папка");
        case std::errc::not_a_directory:
            return QStringLiteral("часть пути не является папкой");
        case std::errc::io_error:
            return QStringLiteral("ошибка ввода-вывода (диск неисправен или отключён)");
        default:
            break;
        }
    }
    return QString::fromLocal8Bit(ec.message());
}

QString reason(int errnum)
{
    // Zero would otherwise come out as the system's message for success.
    if (errnum == 0)
        return QStringLiteral("неизвестная ошибка");
    return reason(std::error_code(errnum, std::generic_category()));
}

QString reason(const QFileDevice& file)
{
    if (file.error() == QFileDevice::NoError)
        return reason(0);
    const QString text = file.errorString();
#ifdef Q_OS_UNIX
    // Qt hands on the system's cause only as the system's own text: find the cause behind
    // the text where it is one the user is told about in Russian.
    for (const int errnum :
         {ENOSPC, EFBIG,
#ifdef EDQUOT
          EDQUOT,
#endif
          EACCES, EPERM, EROFS, ENOENT, ETXTBSY, EBUSY, EISDIR, ENOTEMPTY, ENOTDIR, EIO}) {
        // With ENOSPC, both sides hold the system's "no space" text, so the Russian wording for
        // ENOSPC is returned.
        if (text == qt_error_string(errnum))
            return reason(errnum);
    }
#endif
    // A text that matches none of them, such as one Qt worded itself, is passed on unchanged.
    return text;
}

} // namespace FileError

#include "FileError.h"

namespace FileError {

QString reason(const std::error_code& ec)
{
    if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
        switch (static_cast<std::errc>(ec.default_error_condition().value())) {
        case std::errc::no_such_file_or_directory:
            return QStringLiteral("файл или папка не найдены");
        case std::errc::permission_denied:
        case std::errc::operation_not_permitted:
            return QStringLiteral("нет доступа");
        case std::errc::no_space_on_device:
            return QStringLiteral("на диске нет места");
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
        default:
            break;
        }
    }
    return QString::fromLocal8Bit(ec.message());
}

QString reason(int errnum)
{
    if (errnum == 0)
        return QStringLiteral("неизвестная ошибка");
    return reason(std::error_code(errnum, std::generic_category()));
}

} // namespace FileError

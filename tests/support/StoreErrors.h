#pragma once

// What the user reads when the settings store refuses a write: the platform's numbers (HRESULTs
// as signed 32-bit values, checked against the published ones) and the Russian descriptions,
// each followed by the settings file's name.
#include <QString>

namespace StoreErrors {
inline constexpr qint32 AccessDenied = -2147024891; // E_ACCESSDENIED, 0x80070005
inline constexpr qint32 DiskFull = -2147024784;     // ERROR_DISK_FULL as HRESULT, 0x80070070
inline constexpr qint32 WriteFault = -2147024867;   // ERROR_WRITE_FAULT as HRESULT, 0x8007001D

inline QString deniedText()
{
    return QStringLiteral("Нет доступа на запись к файлу настроек ");
}
inline QString fullText()
{
    return QStringLiteral("Недостаточно места на диске для записи файла настроек ");
}
inline QString faultText()
{
    return QStringLiteral("Не удалось записать на диск файл настроек ");
}
} // namespace StoreErrors

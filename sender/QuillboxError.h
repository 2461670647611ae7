#pragma once

#include <QString>
#include <exception>

// An error the send procedure traps and reports as "№<number> (<description>)".
// Numbers are the ones users of this program know from the platform (HRESULTs as
// signed 32-bit values); descriptions are Russian.
class QuillboxError : public std::exception {
public:
    QuillboxError(qint32 number, QString description)
        : m_number(number), m_description(std::move(description))
    {
    }
    qint32 number() const { return m_number; }
    const QString& description() const { return m_description; }
    const char* what() const noexcept override { return "QuillboxError"; }

private:
    qint32 m_number;
    QString m_description;
};

namespace ErrorNumber {
inline constexpr qint32 NameNotResolved = -2147012889;       // 0x80072EE7
inline constexpr qint32 CannotConnect = -2147012867;         // 0x80072EFD
inline constexpr qint32 Timeout = -2147012894;               // 0x80072EE2
inline constexpr qint32 ConnectionReset = -2147012866;       // 0x80072EFE
inline constexpr qint32 InvalidServerResponse = -2147012744; // 0x80072F78
inline constexpr qint32 SecureFailure = -2147012721;         // 0x80072F8F, TLS check failed
inline constexpr qint32 TooManyRedirects = -2147012740;      // 0x80072F7C
inline constexpr qint32 AccessDenied = -2147024891;          // 0x80070005, settings not writable
inline constexpr qint32 DiskFull = -2147024784;              // 0x80070070, settings not written
} // namespace ErrorNumber

#pragma once

#include <QString>
#include <QtGlobal>

// The errors of an exchange that a user can read in a warning, written out as the user sees
// them: the number the old platform gave (WinHTTP's published ERROR_WINHTTP_* code as the
// HRESULT 0x80070000 | code, signed) and our Russian description.
struct UserError {
    int winHttpCode;
    qint32 number;
    const char16_t* description;

    QString text() const { return QString::fromUtf16(description); }
};

constexpr bool IsWinHttpHresult(const UserError& e)
{
    return e.number == qint32(0x80070000u | unsigned(e.winHttpCode));
}

namespace UserErrors {
// ERROR_WINHTTP_CANNOT_CONNECT
inline constexpr UserError Refused{12029, -2147012867,
                                   u"Не удалось установить соединение с сервером"};
// ERROR_WINHTTP_NAME_NOT_RESOLVED
inline constexpr UserError NotResolved{12007, -2147012889, u"Не удалось разрешить имя сервера"};
// ERROR_WINHTTP_TIMEOUT
inline constexpr UserError Timeout{12002, -2147012894, u"Истекло время ожидания ответа сервера"};
// ERROR_WINHTTP_CONNECTION_ERROR
inline constexpr UserError Dropped{12030, -2147012866, u"Соединение с сервером было сброшено"};
// ERROR_WINHTTP_INVALID_SERVER_RESPONSE
inline constexpr UserError InvalidAnswer{12152, -2147012744, u"Сервер вернул недопустимый ответ"};
// ERROR_WINHTTP_SECURE_FAILURE
inline constexpr UserError Tls{12175, -2147012721,
                               u"Не удалось установить защищённое соединение с сервером"};
// ERROR_WINHTTP_REDIRECT_FAILED
inline constexpr UserError TooManyRedirects{12156, -2147012740, u"Слишком много перенаправлений"};

static_assert(IsWinHttpHresult(Refused) && IsWinHttpHresult(NotResolved) &&
              IsWinHttpHresult(Timeout) && IsWinHttpHresult(Dropped) &&
              IsWinHttpHresult(InvalidAnswer) && IsWinHttpHresult(Tls) &&
              IsWinHttpHresult(TooManyRedirects));
} // namespace UserErrors

Q_DECLARE_METATYPE(UserError)

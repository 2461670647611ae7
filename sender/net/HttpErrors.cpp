/*
 * Turns error numbers and socket errors into QuillboxError values that carry a number and a
 * Russian text for the user. A socket error is first reduced to one of the ErrorNumber values,
 * partly by whether a connection had been made, and that number then selects the text. A refused
 * certificate is the exception: its reason is appended to the general text. No state is kept, so
 * calls may come in any order.
 */
#include "net/HttpErrors.h"

namespace HttpErrors {

namespace {

// The ErrorNumber values and the unqualified ones share one switch, so a new number must differ
// from all of these or the switch will not compile.
QString describe(qint32 number)
{
    switch (number) {
    case ErrorNumber::NameNotResolved:
        return QStringLiteral("Не удалось разрешить имя сервера");
    case ErrorNumber::CannotConnect:
        return QStringLiteral("Не удалось установить соединение с сервером");
    case ErrorNumber::Timeout:
        return QStringLiteral("Истекло время ожидания ответа сервера");
    case ErrorNumber::ConnectionReset:
        return QStringLiteral("Соединение с сервером было сброшено");
    case ErrorNumber::InvalidServerResponse:
        return QStringLiteral("Сервер вернул недопустимый ответ");
    case ErrorNumber::SecureFailure:
        return QStringLiteral("Не удалось установить защищённое соединение с сервером");
    case ErrorNumber::TooManyRedirects:
        return QStringLiteral("Слишком много перенаправлений");
    case InvalidUrl:
        return QStringLiteral("Недопустимый адрес сервера");
    case UnrecognizedScheme:
        return QStringLiteral("Протокол адреса не поддерживается");
    case OperationCancelled:
        return QStringLiteral("Операция была отменена");
    case IncorrectHandleState:
        return QStringLiteral("Запрос уже выполняется");
    case CannotCallBeforeOpen:
        return QStringLiteral("Запрос ещё не открыт");
    case CannotCallBeforeSend:
        return QStringLiteral("Запрос ещё не отправлен или не получил ответа");
    case CannotCallAfterSend:
        return QStringLiteral("Запрос уже отправлен");
    case InvalidArgument:
        return QStringLiteral("Недопустимый параметр");
    }
    // A number with no case still gets a text, so the message is never empty.
    return QStringLiteral("Ошибка обмена с сервером");
}

// Why a certificate was refused, in the user's words.
QString describeCertificate(const QList<QSslError>& errors)
{
    // The first error with a text of its own decides, so the list's order matters: an unlisted
    // error followed by CertificateExpired gives the expiry text. The break in default leaves only
    // the switch, and the loop goes on.
    for (const QSslError& e : errors) {
        switch (e.error()) {
        case QSslError::HostNameMismatch:
            return QStringLiteral("сертификат сервера выдан для другого имени");
        case QSslError::CertificateExpired:
            return QStringLiteral("срок действия сертификата сервера истёк");
        case QSslError::CertificateNotYetValid:
            return QStringLiteral("сертификат сервера ещё не действителен");
        case QSslError::CertificateRevoked:
            return QStringLiteral("сертификат сервера отозван");
        case QSslError::SelfSignedCertificate:
        case QSslError::SelfSignedCertificateInChain:
        case QSslError::UnableToGetLocalIssuerCertificate:
        case QSslError::UnableToGetIssuerCertificate:
        case QSslError::UnableToVerifyFirstCertificate:
        case QSslError::CertificateUntrusted:
            return QStringLiteral("сертификат сервера не является доверенным");
        default:
            break;
        }
    }
    // The empty string means that no certificate error was reported; FromSocket relies on it to
    // tell such a failure from a refused certificate.
    return errors.isEmpty() ? QString() : QStringLiteral("сертификат сервера не прошёл проверку");
}

} // namespace

QuillboxError Of(qint32 number)
{
    return QuillboxError(number, describe(number));
}

// sslErrors is read only for the TLS errors. The flag `connected` splits otherwise equal errors:
// NetworkError gives ConnectionReset when it is true and CannotConnect when it is false.
QuillboxError FromSocket(QAbstractSocket::SocketError error, bool connected,
                         const QList<QSslError>& sslErrors)
{
    switch (error) {
    case QAbstractSocket::HostNotFoundError:
    case QAbstractSocket::ProxyNotFoundError:
        return Of(ErrorNumber::NameNotResolved);
    case QAbstractSocket::ConnectionRefusedError:
    case QAbstractSocket::ProxyConnectionRefusedError:
    case QAbstractSocket::NetworkError:
        return Of(connected ? ErrorNumber::ConnectionReset : ErrorNumber::CannotConnect);
    // HttpConnection's own connect timer ends with SocketTimeoutError, so a slow lookup, tunnel or
    // handshake is reported here too.
    case QAbstractSocket::SocketTimeoutError:
    case QAbstractSocket::ProxyConnectionTimeoutError:
        return Of(ErrorNumber::Timeout);
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError: {
        const QString reason = describeCertificate(sslErrors);
        // A handshake can fail without any certificate error; returning here keeps a dangling
        // colon out of the text.
        if (reason.isEmpty())
            return Of(ErrorNumber::SecureFailure);
        // The number stays SecureFailure, so callers that compare numbers see no difference; only
        // the text grows.
        return QuillboxError(ErrorNumber::SecureFailure,
                             describe(ErrorNumber::SecureFailure) + QStringLiteral(": ") + reason);
    }
    case QAbstractSocket::ProxyProtocolError:
        // A proxy whose answer to our tunnel is not of its protocol, as a server's that is not
        // HTTP.
        return Of(connected ? ErrorNumber::ConnectionReset : ErrorNumber::InvalidServerResponse);
    // HttpConnection reports this one when the proxy closes before the tunnel could be asked for.
    case QAbstractSocket::ProxyConnectionClosedError:
    case QAbstractSocket::UnknownSocketError:
    // Our tunnel's verdict on a proxy that will not make it (a 403 to CONNECT, say).
    case QAbstractSocket::SocketAccessError:
        // A proxy that will not make the tunnel: no connection was had.
        return Of(connected ? ErrorNumber::ConnectionReset : ErrorNumber::CannotConnect);
    default:
        // The connection broke: before an answer began, or in the middle of one.
        return Of(ErrorNumber::ConnectionReset);
    }
}

} // namespace HttpErrors

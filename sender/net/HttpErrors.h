#pragma once

#include <QAbstractSocket>
#include <QList>
#include <QSslError>

#include "QuillboxError.h"

// Every error an exchange can end in, with the number users know from the old platform and
// the Russian text they read: from the request object's own checks, the socket, TLS, the
// answer's framing and the time-outs.
namespace HttpErrors {

// Numbers of the old request object's own errors, as signed HRESULTs.
inline constexpr qint32 InvalidUrl = -2147012891;           // 0x80072EE5
inline constexpr qint32 UnrecognizedScheme = -2147012890;   // 0x80072EE6
inline constexpr qint32 OperationCancelled = -2147012879;   // 0x80072EF1
inline constexpr qint32 IncorrectHandleState = -2147012877; // 0x80072EF3
inline constexpr qint32 CannotCallBeforeOpen = -2147012796; // 0x80072F44
inline constexpr qint32 CannotCallBeforeSend = -2147012794; // 0x80072F46
inline constexpr qint32 CannotCallAfterSend = -2147012793;  // 0x80072F47
inline constexpr qint32 InvalidArgument = -2147024809;      // 0x80070057

QuillboxError Of(qint32 number);

// A socket that failed. `connected`: the connection (and tunnel, and handshake) had been made,
// so what broke was the exchange on it. `sslErrors`: why the certificate was refused, if it was.
QuillboxError FromSocket(QAbstractSocket::SocketError error, bool connected,
                         const QList<QSslError>& sslErrors = {});

} // namespace HttpErrors

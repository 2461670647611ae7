#pragma once

#include <QByteArray>
#include <QString>

namespace BasicAuth {

// The Proxy-Authorization value of RFC 7617: "Basic " and base64 of user ":" password, the
// text encoded as CredentialText says.
QByteArray Authorization(const QString& user, const QString& password, bool utf8);

} // namespace BasicAuth

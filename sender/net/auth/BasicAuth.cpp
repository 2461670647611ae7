/*
 * Joins the encoded user and password, base64-encodes them for the header, and overwrites the
 * joined plain text before returning.
 */
#include "net/auth/BasicAuth.h"

#include "net/auth/CredentialText.h"

namespace BasicAuth {

QByteArray Authorization(const QString& user, const QString& password, bool utf8)
{
    QByteArray pair =
        CredentialText::Encode(user, utf8) + ':' + CredentialText::Encode(password, utf8);
    const QByteArray value = "Basic " + pair.toBase64();
    pair.fill('\0');
    return value;
}

} // namespace BasicAuth

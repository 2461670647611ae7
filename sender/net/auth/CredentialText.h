#pragma once

#include <QByteArray>
#include <QString>

namespace CredentialText {

// A user name or password as bytes for Basic and Digest: UTF-8 when the proxy's challenge
// says charset="UTF-8"; otherwise ISO-8859-1, as proxies have long read it, where the text
// fits; text outside ISO-8859-1 goes as UTF-8 then, as today's browsers send it.
QByteArray Encode(const QString& text, bool utf8);

// Whether a challenge's charset parameter asks for UTF-8 (the only value RFC 7616 and
// RFC 7617 allow, compared without case).
bool IsUtf8(const QByteArray& charset);

} // namespace CredentialText

/*
 * Encodes credential text as a whole in one charset, so a single character above 0xff moves the
 * entire string to UTF-8.
 */
#include "net/auth/CredentialText.h"

#include <algorithm>

namespace CredentialText {

QByteArray Encode(const QString& text, bool utf8)
{
    if (!utf8) {
        const bool fits =
            std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() <= 0xff; });
        if (fits)
            return text.toLatin1();
    }
    return text.toUtf8();
}

bool IsUtf8(const QByteArray& charset)
{
    return charset.compare("UTF-8", Qt::CaseInsensitive) == 0;
}

} // namespace CredentialText

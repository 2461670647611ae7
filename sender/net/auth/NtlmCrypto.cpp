/*
 * Computes the NTLMv2 byte strings for an AUTHENTICATE message. NtOwfV2 makes the response key
 * from the password and names; the two response functions then use it for an HMAC-MD5 over the
 * server's challenge and their client data. That client data follows the hash in the clear, since
 * the server needs it to repeat the calculation.
 */
#include "net/auth/NtlmCrypto.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QMessageAuthenticationCode>
#include <QtEndian>

namespace NtlmCrypto {

namespace {

QByteArray hmacMd5(const QByteArray& key, const QByteArray& data)
{
    // Qt takes the message first and the key second, the reverse of this wrapper.
    return QMessageAuthenticationCode::hash(data, key, QCryptographicHash::Md5);
}

// Upper case one code point at a time, as Windows does: "ß" stays one letter.
QString upperCase(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const char32_t c : text.toUcs4()) {
        const char32_t upper = QChar::toUpper(c);
        if (QChar::requiresSurrogates(upper)) {
            out += QChar(QChar::highSurrogate(upper));
            out += QChar(QChar::lowSurrogate(upper));
        } else {
            out += QChar(char16_t(upper));
        }
    }
    return out;
}

} // namespace

QByteArray Unicode(const QString& text)
{
    QByteArray out(text.size() * 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < text.size(); ++i)
        qToLittleEndian<quint16>(text[i].unicode(), out.data() + 2 * i);
    return out;
}

QByteArray NtOwfV2(const QString& password, const QString& user, const QString& domain)
{
    QByteArray unicodePassword = Unicode(password);
    QByteArray ntHash = QCryptographicHash::hash(unicodePassword, QCryptographicHash::Md4);
    unicodePassword.fill('\0');
    // Just the user is upper-cased; the domain is hashed as given, so a change in its case changes
    // the key.
    const QByteArray key = hmacMd5(ntHash, Unicode(upperCase(user) + domain));
    ntHash.fill('\0');
    return key;
}

QByteArray LmV2Response(const QByteArray& responseKey, const QByteArray& serverChallenge,
                        const QByteArray& clientChallenge)
{
    return hmacMd5(responseKey, serverChallenge + clientChallenge) + clientChallenge;
}

QByteArray NtV2Response(const QByteArray& responseKey, const QByteArray& serverChallenge,
                        const QByteArray& clientChallenge, quint64 timestamp,
                        const QByteArray& targetInfo)
{
    // Responserversion, HiResponserversion, Z(6), Time, ClientChallenge, Z(4), ServerName, Z(4)
    QByteArray blob(16, '\0');
    blob[0] = 1;
    blob[1] = 1;
    // The time fills bytes 8 to 15; bytes 2 to 7 stay zero.
    qToLittleEndian<quint64>(timestamp, blob.data() + 8);
    blob += clientChallenge;
    blob += QByteArray(4, '\0');
    blob += targetInfo;
    blob += QByteArray(4, '\0');
    // The hash must cover exactly the blob sent after it.
    return hmacMd5(responseKey, serverChallenge + blob) + blob;
}

quint64 FileTimeNow()
{
    // 11644473600 s from 1601-01-01 to 1970-01-01.
    const qint64 ms = QDateTime::currentMSecsSinceEpoch();
    // One millisecond is 10000 ticks, so the Unix epoch itself gives 116444736000000000.
    return (quint64(ms) + 11644473600000ULL) * 10000ULL;
}

} // namespace NtlmCrypto

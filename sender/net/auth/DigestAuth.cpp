/*
 * Answers a proxy's Digest challenge in two stages. Read turns the parsed parameters into a
 * Challenge or rejects them, so what follows can rely on a known hash and on qop being set for the
 * -sess forms. Authorization then encodes the credentials, has Response compute the digest and
 * writes the header from the same values, because the proxy repeats the hash from what the header
 * says. Nothing is kept between calls: the caller supplies the nonce count and the cnonce.
 */
#include "net/auth/DigestAuth.h"

#include "net/auth/CredentialText.h"
#include "net/auth/ProxyChallenge.h"

#include <QCryptographicHash>
#include <algorithm>
#include <sodium.h>

namespace DigestAuth {

namespace {

bool isSess(Algorithm a)
{
    return a == Algorithm::Md5Sess || a == Algorithm::Sha256Sess;
}

QByteArray hashHex(Algorithm a, const QByteArray& data)
{
    const auto method = (a == Algorithm::Md5 || a == Algorithm::Md5Sess)
                            ? QCryptographicHash::Md5
                            : QCryptographicHash::Sha256;
    return QCryptographicHash::hash(data, method).toHex();
}

bool isTrue(const QByteArray& value)
{
    return value.compare("true", Qt::CaseInsensitive) == 0;
}

// Inside a quoted-string: the proxy's own values come back as they were, escaped again.
QByteArray quoted(const QByteArray& value)
{
    QByteArray out;
    out.reserve(value.size() + 2);
    out += '"';
    // A quote or backslash would otherwise end the string early or alter the next character: a"b
    // is written as "a\"b".
    for (const char c : value) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// Accepts space through tilde, so control characters and DEL fail; an empty text passes.
bool printableAscii(const QString& text)
{
    return std::all_of(text.begin(), text.end(),
                       [](QChar c) { return c.unicode() >= 0x20 && c.unicode() < 0x7f; });
}

} // namespace

std::optional<Challenge> Read(const ProxyChallenge& challenge)
{
    if (challenge.scheme != "digest")
        return std::nullopt;
    Challenge c;
    c.realm = challenge.param("realm");
    c.nonce = challenge.param("nonce");
    // A realm that is present but empty is accepted and hashed as such, while an empty nonce is
    // refused like an absent one.
    if (c.realm.isNull() || c.nonce.isEmpty())
        return std::nullopt;
    c.opaque = challenge.param("opaque");
    c.algorithm = challenge.param("algorithm");
    if (c.algorithm.isNull() || c.algorithm.compare("MD5", Qt::CaseInsensitive) == 0)
        c.hash = Algorithm::Md5;
    else if (c.algorithm.compare("MD5-sess", Qt::CaseInsensitive) == 0)
        c.hash = Algorithm::Md5Sess;
    else if (c.algorithm.compare("SHA-256", Qt::CaseInsensitive) == 0)
        c.hash = Algorithm::Sha256;
    else if (c.algorithm.compare("SHA-256-sess", Qt::CaseInsensitive) == 0)
        c.hash = Algorithm::Sha256Sess;
    else
        return std::nullopt;
    const QByteArray qop = challenge.param("qop");
    if (!qop.isNull()) {
        // Whole items are compared after trimming: "auth-int, auth" matches on its second item,
        // and "auth-int" does not match by its prefix.
        const QList<QByteArray> offered = qop.split(',');
        c.qop = std::any_of(offered.begin(), offered.end(), [](const QByteArray& q) {
            return q.trimmed().compare("auth", Qt::CaseInsensitive) == 0;
        });
        if (!c.qop)
            return std::nullopt; // auth-int alone
    }
    if (isSess(c.hash) && !c.qop)
        return std::nullopt; // the session key needs a cnonce, sent only with qop
    c.userhash = isTrue(challenge.param("userhash"));
    c.utf8 = CredentialText::IsUtf8(challenge.param("charset"));
    c.stale = isTrue(challenge.param("stale"));
    return c;
}

// A -sess form ranks level with its plain form, so the caller has to settle ties.
int Strength(Algorithm algorithm)
{
    return (algorithm == Algorithm::Sha256 || algorithm == Algorithm::Sha256Sess) ? 2 : 1;
}

QByteArray Response(const Challenge& c, const QByteArray& user, const QByteArray& password,
                    const QByteArray& method, const QByteArray& uri, const QByteArray& nc,
                    const QByteArray& cnonce)
{
    QByteArray secret = user + ':' + c.realm + ':' + password;
    QByteArray ha1 = hashHex(c.hash, secret);
    secret.fill('\0');
    // The session key hashes the hex text of the first hash, not its raw bytes, together with both
    // nonces.
    if (isSess(c.hash))
        ha1 = hashHex(c.hash, ha1 + ':' + c.nonce + ':' + cnonce);
    const QByteArray ha2 = hashHex(c.hash, method + ':' + uri);
    // This form must leave out nc and cnonce, as Authorization then omits them from the header
    // too.
    if (!c.qop)
        return hashHex(c.hash, ha1 + ':' + c.nonce + ':' + ha2);
    return hashHex(c.hash, ha1 + ':' + c.nonce + ':' + nc + ':' + cnonce + ":auth:" + ha2);
}

QByteArray Authorization(const Challenge& c, const QString& user, const QString& password,
                         const QByteArray& method, const QByteArray& uri, quint32 nc,
                         const QByteArray& cnonce)
{
    // A name that is not plain ASCII goes as UTF-8, and in the header as username* (RFC 8187)
    // unless it is hashed: a quoted-string cannot carry it, nor a line break of any kind.
    const bool plain = printableAscii(user);
    const QByteArray userBytes = plain ? user.toLatin1() : user.toUtf8();
    QByteArray passwordBytes = CredentialText::Encode(password, c.utf8);
    // The nc text is eight hex digits, so 26 becomes 0000001a; the same text is hashed and sent.
    const QByteArray ncText = QByteArray::number(nc, 16).rightJustified(8, '0');
    const QByteArray response = Response(c, userBytes, passwordBytes, method, uri, ncText, cnonce);
    passwordBytes.fill('\0');

    QByteArray out = "Digest ";
    // The hashed name is plain hex, so it takes precedence over the other two forms. In username*
    // the listed characters are the ones RFC 8187 leaves bare besides letters, digits and "-._~";
    // the rest become %XX, which is why that value needs no quotes.
    if (c.userhash)
        out += "username=" + quoted(hashHex(c.hash, userBytes + ':' + c.realm));
    else if (plain)
        out += "username=" + quoted(userBytes);
    else
        out += "username*=UTF-8''" + userBytes.toPercentEncoding("!#$&+^`|");
    out += ", realm=" + quoted(c.realm);
    out += ", nonce=" + quoted(c.nonce);
    out += ", uri=" + quoted(uri);
    // It can go back unquoted in the proxy's own spelling because Read accepts just the known
    // names, in whatever case.
    if (!c.algorithm.isNull())
        out += ", algorithm=" + c.algorithm;
    out += ", response=" + quoted(response);
    if (!c.opaque.isNull())
        out += ", opaque=" + quoted(c.opaque);
    if (c.qop)
        out += ", qop=auth, nc=" + ncText + ", cnonce=" + quoted(cnonce);
    if (c.userhash)
        out += ", userhash=true";
    return out;
}

QByteArray NewCnonce()
{
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    return QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes).toHex();
}

} // namespace DigestAuth

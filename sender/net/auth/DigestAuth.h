#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

struct ProxyChallenge;

// Digest access authentication (RFC 7616, and RFC 2069's form without qop): MD5, SHA-256 and
// their -sess forms, qop=auth, userhash.
namespace DigestAuth {

enum class Algorithm { Md5, Md5Sess, Sha256, Sha256Sess };

// A Digest challenge as we can answer it.
struct Challenge {
    QByteArray realm;
    QByteArray nonce;
    QByteArray opaque;    // null: none given, none sent
    QByteArray algorithm; // as named by the proxy; null: none named (MD5, and none sent)
    Algorithm hash = Algorithm::Md5;
    bool qop = false; // qop=auth; false: the form without qop, nc and cnonce
    bool userhash = false;
    bool utf8 = false;
    bool stale = false;
};

// nullopt when we cannot answer it: no realm or nonce, an algorithm we do not know, a qop
// list without "auth", or a -sess algorithm without qop.
std::optional<Challenge> Read(const ProxyChallenge& challenge);

// Stronger hashes first: the pick among several Digest challenges of one 407.
int Strength(Algorithm algorithm);

// The request-digest ("response"), lower-case hex. `user` and `password` as the bytes hashed.
QByteArray Response(const Challenge& challenge, const QByteArray& user, const QByteArray& password,
                    const QByteArray& method, const QByteArray& uri, const QByteArray& nc,
                    const QByteArray& cnonce);

// The Proxy-Authorization value for the `nc`-th request under this nonce.
QByteArray Authorization(const Challenge& challenge, const QString& user, const QString& password,
                         const QByteArray& method, const QByteArray& uri, quint32 nc,
                         const QByteArray& cnonce);

// A fresh client nonce: 16 random bytes from libsodium, in hex.
QByteArray NewCnonce();

} // namespace DigestAuth

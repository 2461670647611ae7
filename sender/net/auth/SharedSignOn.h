#pragma once

#include "net/auth/DigestAuth.h"
#include "net/auth/SignOnScheme.h"

#include <QString>
#include <memory>
#include <optional>

// What every connection to one proxy, as one user, shares: the scheme that signed on, the
// Digest nonce and its count. One registry per thread (the transport's thread), holding the
// last few proxies used.
struct SharedSignOn {
    SignOnScheme known = SignOnScheme::None; // answered and accepted
    bool basicUtf8 = false;
    // The proxy asked for Digest or NTLM once: it never gets a password in the clear.
    bool passwordProtected = false;
    std::optional<DigestAuth::Challenge> digest;
    quint32 nc = 0; // requests sent under digest->nonce
    QByteArray cnonce;

    // A new nonce (or the first): the count starts again, with a new client nonce.
    void takeDigest(const DigestAuth::Challenge& challenge);

    // The state for `key` (ProxyServer::key()), made when first asked for. A proxy that falls
    // out of the registry keeps its state for the connections holding it.
    static std::shared_ptr<SharedSignOn> For(const QString& key);
};

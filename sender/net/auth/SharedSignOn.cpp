/*
 * Keeps sign-on state per key in a small per-thread list, and restarts the Digest count only when
 * the nonce changes.
 */
#include "net/auth/SharedSignOn.h"

#include <QList>
#include <QPair>

namespace {

// A handful: a user has one proxy, maybe one per scheme.
constexpr qsizetype MaxProxies = 8;

} // namespace

void SharedSignOn::takeDigest(const DigestAuth::Challenge& challenge)
{
    const bool sameNonce = digest && digest->nonce == challenge.nonce;
    digest = challenge;
    digest->stale = false;
    // The same nonce offered again keeps its count: after nc 3 the next answer sends 4, not 1
    // again.
    if (!sameNonce) {
        nc = 0;
        cnonce = DigestAuth::NewCnonce();
    }
}

std::shared_ptr<SharedSignOn> SharedSignOn::For(const QString& key)
{
    // Most recently used first.
    thread_local QList<QPair<QString, std::shared_ptr<SharedSignOn>>> registry;
    for (qsizetype i = 0; i < registry.size(); ++i) {
        if (registry[i].first == key) {
            registry.move(i, 0);
            return registry.first().second;
        }
    }
    // Each hit moves to the front, so the last entry is the longest unused.
    if (registry.size() >= MaxProxies)
        registry.removeLast();
    registry.prepend({key, std::make_shared<SharedSignOn>()});
    return registry.first().second;
}

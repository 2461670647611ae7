#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>

// One challenge of a Proxy-Authenticate field (RFC 7235 §2.1): a scheme and either a token68
// (NTLM's and Negotiate's messages) or auth-params. Scheme and parameter names are kept in
// lower case, since they compare without case; values are unquoted.
struct ProxyChallenge {
    QByteArray scheme;
    QByteArray token68;
    QList<QPair<QByteArray, QByteArray>> params;

    // The first parameter of that (lower-case) name, or a null array.
    QByteArray param(QByteArrayView name) const;
    bool operator==(const ProxyChallenge&) const = default;
};

namespace ProxyChallenges {

// Appends the challenges of one field value to `out`. A challenge that breaks the syntax is
// dropped up to the next comma outside a quoted string, and reading goes on from there.
// Returns true when the whole value was well formed. Never reads past `value`, and what it
// appends holds no more bytes than `value` does.
bool ParseValue(QByteArrayView value, QList<ProxyChallenge>& out);

// The challenges of every field value, in order.
QList<ProxyChallenge> Parse(const QList<QByteArray>& values);

} // namespace ProxyChallenges

#pragma once

#include <QByteArray>
#include <QString>

// The NTLMv2 computations of MS-NLMP 3.3.2, as plain functions of their inputs (time and client
// challenge included) so that the published examples can be checked. No LM or NTLMv1 here.
namespace NtlmCrypto {

// The text as the protocol writes it: UTF-16, little-endian.
QByteArray Unicode(const QString& text);

// NTOWFv2: HMAC-MD5 keyed with MD4 of the password, over the upper-cased user and the domain.
QByteArray NtOwfV2(const QString& password, const QString& user, const QString& domain);

// The 24-byte LMv2 response: HMAC-MD5 of server and client challenge, then the client challenge.
QByteArray LmV2Response(const QByteArray& responseKey, const QByteArray& serverChallenge,
                        const QByteArray& clientChallenge);

// The NTLMv2 response: NTProofStr followed by the client's blob (time in 100 ns ticks since
// 1601, client challenge, the server's target info).
QByteArray NtV2Response(const QByteArray& responseKey, const QByteArray& serverChallenge,
                        const QByteArray& clientChallenge, quint64 timestamp,
                        const QByteArray& targetInfo);

// Now, as the protocol counts time.
quint64 FileTimeNow();

} // namespace NtlmCrypto

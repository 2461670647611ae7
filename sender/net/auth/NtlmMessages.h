#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>

// The three NTLM messages of MS-NLMP 2.2.1: NEGOTIATE (Type 1) written, CHALLENGE (Type 2)
// read from the proxy's bytes with every offset checked, AUTHENTICATE (Type 3) written.
namespace NtlmMessages {

enum Flag : quint32 {
    NegotiateUnicode = 0x00000001,
    NegotiateOem = 0x00000002,
    RequestTarget = 0x00000004,
    NegotiateNtlm = 0x00000200,
    NegotiateAlwaysSign = 0x00008000,
    NegotiateExtendedSessionSecurity = 0x00080000,
    NegotiateTargetInfo = 0x00800000,
    NegotiateVersion = 0x02000000,
    Negotiate128 = 0x20000000,
    NegotiateKeyExchange = 0x40000000,
    Negotiate56 = 0x80000000,
};

// What we ask for in the NEGOTIATE message.
inline constexpr quint32 ClientFlags =
    NegotiateUnicode | NegotiateOem | RequestTarget | NegotiateNtlm | NegotiateAlwaysSign |
    NegotiateExtendedSessionSecurity | Negotiate128 | Negotiate56;

QByteArray Negotiate();

struct Challenge {
    quint32 flags = 0;
    QByteArray serverChallenge;       // 8 bytes
    QByteArray targetInfo;            // the AV pairs as sent, MsvAvEOL included; may be empty
    std::optional<quint64> timestamp; // MsvAvTimestamp
};

// nullopt for anything that is not a well-formed CHALLENGE message: short, wrong signature or
// type, a field outside the message, AV pairs that overrun their field or lack their end.
std::optional<Challenge> ParseChallenge(QByteArrayView message);

struct AuthenticateFields {
    quint32 flags = 0;
    QByteArray lmResponse;
    QByteArray ntResponse;
    QByteArray domain; // already encoded (UTF-16LE, or OEM)
    QByteArray user;
    QByteArray workstation;
    QByteArray sessionKey; // EncryptedRandomSessionKey; empty without key exchange
    QByteArray version;    // 8 bytes, or empty for none
};

// The AUTHENTICATE message, its payload in the order domain, user, workstation, LM, NT,
// session key; empty when a field is too long for its 16-bit length.
QByteArray Authenticate(const AuthenticateFields& fields);

// Splits "DOMAIN\user"; "user@domain" (a UPN) and a bare name stay whole with no domain, as
// Windows sends them.
void SplitUser(const QString& written, QString& user, QString& domain);

// Our AUTHENTICATE for `challenge`: the NTLMv2 response with `clientChallenge` at `now` (the
// target info's MsvAvTimestamp instead where the proxy sent one, and then a zero LM response);
// no workstation name, no key exchange. Empty when the challenge cannot be answered.
QByteArray Answer(const Challenge& challenge, const QString& writtenUser, const QString& password,
                  const QByteArray& clientChallenge, quint64 now);

} // namespace NtlmMessages

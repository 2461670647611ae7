/*
 * Writes and reads the messages of an NTLM exchange. Negotiate gives the fixed opening message,
 * ParseChallenge checks the proxy's reply and extracts what the answer needs, and Answer derives
 * the NTLMv2 responses through NtlmCrypto and passes the encoded fields to Authenticate for
 * layout. Numbers are little-endian, and variable-length data sits in a payload reached through
 * length and offset fields in the fixed header. The caller carries the parsed challenge from one
 * step to the next.
 */
#include "net/auth/NtlmMessages.h"

#include "net/auth/NtlmCrypto.h"

#include <QtEndian>

namespace NtlmMessages {

namespace {

// The explicit length keeps the terminating NUL, which is the eighth byte of the signature.
const QByteArray Signature("NTLMSSP\0", 8);

constexpr quint16 MsvAvEOL = 0;
constexpr quint16 MsvAvTimestamp = 7;

// Neither reader checks bounds; the caller must have made sure that the bytes exist.
quint16 u16(QByteArrayView m, qsizetype at)
{
    return qFromLittleEndian<quint16>(m.data() + at);
}

quint32 u32(QByteArrayView m, qsizetype at)
{
    return qFromLittleEndian<quint32>(m.data() + at);
}

void put16(QByteArray& m, quint16 v)
{
    char b[2];
    qToLittleEndian(v, b);
    m.append(b, 2);
}

void put32(QByteArray& m, quint32 v)
{
    char b[4];
    qToLittleEndian(v, b);
    m.append(b, 4);
}

// A security buffer's field (length, length, offset) at `at`: its bytes, or nullopt when they
// lie outside the message.
std::optional<QByteArrayView> field(QByteArrayView m, qsizetype at)
{
    // Both are widened to 64 bits so the sum cannot wrap: in 32 bits, offset 0xffffffff with
    // length 2 would give 1 and pass.
    const quint64 length = u16(m, at);
    const quint64 offset = u32(m, at + 4);
    if (offset + length > quint64(m.size()))
        return std::nullopt;
    return m.sliced(qsizetype(offset), qsizetype(length));
}

} // namespace

QByteArray Negotiate()
{
    // Domain and workstation fields empty, pointing where a payload would start.
    QByteArray m = Signature;
    put32(m, 1);
    put32(m, ClientFlags);
    // Two fields of 8 bytes after signature, type and flags make 8 + 4 + 4 + 16 = 32, the offset
    // written here.
    for (int i = 0; i < 2; ++i) {
        put16(m, 0);
        put16(m, 0);
        put32(m, 32);
    }
    return m;
}

std::optional<Challenge> ParseChallenge(QByteArrayView m)
{
    // Signature, type, target name field, flags, server challenge.
    if (m.size() < 32 || m.first(8) != Signature || u32(m, 8) != 2)
        return std::nullopt;
    // The target name is checked for its bounds but not kept.
    if (!field(m, 12))
        return std::nullopt;
    Challenge c;
    c.flags = u32(m, 20);
    c.serverChallenge = m.sliced(24, 8).toByteArray();
    // Reserved, then the target info field; very old servers send the short form without.
    if (m.size() < 48 || !(c.flags & NegotiateTargetInfo))
        return c;
    const auto info = field(m, 40);
    if (!info)
        return std::nullopt;
    if (info->isEmpty())
        return c;
    // AV pairs: id, length, value, up to MsvAvEOL, all within the field.
    qsizetype at = 0;
    for (;;) {
        // The pair's four-byte head is checked before it is read, then its value. Each round
        // advances by at least four bytes, so the loop ends even on zero-length pairs.
        if (at + 4 > info->size())
            return std::nullopt;
        const quint16 id = u16(*info, at);
        const quint16 length = u16(*info, at + 2);
        if (at + 4 + length > info->size())
            return std::nullopt;
        if (id == MsvAvEOL) {
            if (length != 0)
                return std::nullopt;
            c.targetInfo = info->first(at + 4).toByteArray();
            break;
        }
        if (id == MsvAvTimestamp) {
            if (length != 8)
                return std::nullopt;
            c.timestamp = qFromLittleEndian<quint64>(info->data() + at + 4);
        }
        at += 4 + length;
    }
    return c;
}

QByteArray Authenticate(const AuthenticateFields& f)
{
    const QByteArray* payload[] = {&f.lmResponse, &f.ntResponse,  &f.domain,
                                   &f.user,       &f.workstation, &f.sessionKey};
    for (const QByteArray* p : payload)
        if (p->size() > 0xffff)
            return {};
    // Signature 8, type 4, six fields of 8 and flags 4 make 64; a version adds 8.
    const qsizetype header = f.version.isEmpty() ? 64 : 72;
    // Offsets in the order of the payload: domain, user, workstation, LM, NT, session key.
    const QByteArray* order[] = {&f.domain,     &f.user,       &f.workstation,
                                 &f.lmResponse, &f.ntResponse, &f.sessionKey};
    quint32 offsets[6];
    qsizetype at = header;
    for (int i = 0; i < 6; ++i) {
        offsets[i] = quint32(at);
        at += order[i]->size();
    }
    // Fields are matched by address, not content, so two equal or empty ones still get their own
    // offsets. Both arrays must therefore point at the same members.
    auto offsetOf = [&](const QByteArray& p) {
        for (int i = 0; i < 6; ++i)
            if (order[i] == &p)
                return offsets[i];
        return quint32(0);
    };

    QByteArray m = Signature;
    put32(m, 3);
    for (const QByteArray* p : payload) {
        put16(m, quint16(p->size()));
        put16(m, quint16(p->size()));
        put32(m, offsetOf(*p));
    }
    put32(m, f.flags);
    m += f.version;
    for (const QByteArray* p : order)
        m += *p;
    return m;
}

void SplitUser(const QString& written, QString& user, QString& domain)
{
    // The first backslash divides the name: A\B\c gives domain A and user B\c.
    const qsizetype slash = written.indexOf(u'\\');
    if (slash < 0) {
        user = written;
        domain.clear();
        return;
    }
    domain = written.left(slash);
    user = written.mid(slash + 1);
}

QByteArray Answer(const Challenge& challenge, const QString& writtenUser, const QString& password,
                  const QByteArray& clientChallenge, quint64 now)
{
    QString user;
    QString domain;
    SplitUser(writtenUser, user, domain);
    const bool unicode = challenge.flags & NegotiateUnicode;
    // This affects the names in the message alone; NtOwfV2 hashes them as UTF-16 either way.
    auto text = [unicode](const QString& s) {
        return unicode ? NtlmCrypto::Unicode(s) : s.toLatin1();
    };

    QByteArray key = NtlmCrypto::NtOwfV2(password, user, domain);
    AuthenticateFields f;
    // The reply keeps flags that the proxy set and we know, then leaves exactly one of Unicode and
    // OEM, matching how the names are encoded.
    f.flags = (challenge.flags & (ClientFlags | NegotiateTargetInfo)) & ~NegotiateOem;
    if (!unicode)
        f.flags = (f.flags & ~NegotiateUnicode) | NegotiateOem;
    // With the proxy's time in hand, MS-NLMP 3.3.2 has the LM response left zero.
    f.lmResponse = challenge.timestamp
                       ? QByteArray(24, '\0')
                       : NtlmCrypto::LmV2Response(key, challenge.serverChallenge, clientChallenge);
    f.ntResponse =
        NtlmCrypto::NtV2Response(key, challenge.serverChallenge, clientChallenge,
                                 challenge.timestamp.value_or(now), challenge.targetInfo);
    key.fill('\0');
    f.domain = text(domain);
    f.user = text(user);
    return Authenticate(f);
}

} // namespace NtlmMessages

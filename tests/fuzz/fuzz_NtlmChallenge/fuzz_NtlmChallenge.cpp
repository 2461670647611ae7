// An NTLM CHALLENGE message, as a proxy's 407 brings it: it is refused, or every field read
// from it lies within it; the AUTHENTICATE built from it has the lengths and offsets its own
// header gives, with the proxy's target info carried whole; and the sign-on goes on with the
// handshake exactly when the message was read.

#include "FuzzSupport.h"
#include "net/ProxySettings.h"
#include "net/auth/NtlmCrypto.h"
#include "net/auth/NtlmMessages.h"
#include "net/auth/ProxySignOn.h"

#include <QtEndian>

namespace {

quint16 u16(const QByteArray& m, qsizetype at)
{
    return qFromLittleEndian<quint16>(m.constData() + at);
}

quint32 u32(const QByteArray& m, qsizetype at)
{
    return qFromLittleEndian<quint32>(m.constData() + at);
}

QString hexOf(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex(' '));
}

ProxyServer fuzzProxy()
{
    ProxyServer p;
    p.kind = ProxyServer::Kind::Http;
    p.host = QStringLiteral("proxy.quillbox.test");
    p.port = 3128;
    p.user = QStringLiteral("CORP\\ivan");
    p.password = QStringLiteral("pw");
    return p;
}

void checkAuthenticate(const QByteArray& m, const NtlmMessages::Challenge& c, const QString& detail)
{
    FUZZ_CHECK(m.size() >= 64 && m.startsWith(QByteArray("NTLMSSP\0", 8)) && u32(m, 8) == 3,
               detail);
    // Six fields, each within the message, laid end to end after the header in the order
    // domain, user, workstation, LM, NT, session key.
    const int order[] = {28, 36, 44, 12, 20, 52};
    qsizetype at = 64;
    for (const int field : order) {
        const quint16 length = u16(m, field);
        FUZZ_CHECK(u16(m, field + 2) == length, detail);
        FUZZ_CHECK(u32(m, field + 4) == quint32(at), detail);
        at += length;
    }
    FUZZ_CHECK(at == m.size(),
               QStringLiteral("%1 bytes, header says %2: ").arg(m.size()).arg(at) + detail);
    FUZZ_CHECK(u16(m, 12) == 24, detail);
    FUZZ_CHECK(u16(m, 20) == 16 + 28 + c.targetInfo.size() + 4, detail);
    const QByteArray nt = m.mid(u32(m, 24), u16(m, 20));
    FUZZ_CHECK(nt.mid(16 + 28, c.targetInfo.size()) == c.targetInfo, detail);
    const QByteArray user = m.mid(u32(m, 40), u16(m, 36));
    const bool unicode = c.flags & NtlmMessages::NegotiateUnicode;
    FUZZ_CHECK(user == (unicode ? NtlmCrypto::Unicode(QStringLiteral("ivan")) : "ivan"), detail);
    FUZZ_CHECK(!(u32(m, 60) & NtlmMessages::NegotiateKeyExchange), detail);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray message(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString detail = hexOf(message);
    const auto challenge = NtlmMessages::ParseChallenge(message);
    if (challenge) {
        FUZZ_CHECK(challenge->serverChallenge == message.mid(24, 8), detail);
        if (!challenge->targetInfo.isEmpty()) {
            // Taken from where its field points, no longer than the field.
            FUZZ_CHECK(message.size() >= 48 && challenge->targetInfo.size() <= u16(message, 40) &&
                           message.mid(u32(message, 44), challenge->targetInfo.size()) ==
                               challenge->targetInfo,
                       detail);
            FUZZ_CHECK(challenge->targetInfo.endsWith(QByteArray(4, '\0')), detail);
        }
    }
    // Empty only where a field would outgrow its 16-bit length.
    const QByteArray authenticate =
        challenge ? NtlmMessages::Answer(*challenge, QStringLiteral("CORP\\ivan"),
                                         QStringLiteral("pw"), QByteArray(8, '\xaa'), 0)
                  : QByteArray();
    if (!authenticate.isEmpty())
        checkAuthenticate(authenticate, *challenge, detail);
    else if (challenge)
        FUZZ_CHECK(challenge->targetInfo.size() > 0xffff - 48, detail);

    // Through the sign-on, as the 407's token: on with the handshake exactly when it was read.
    ProxySignOn signOn(fuzzProxy());
    signOn.beginRequest("GET", "http://sms.example.net/");
    FUZZ_CHECK(signOn.challenged({"NTLM"}), detail);
    signOn.authorization();
    const bool goesOn = signOn.challenged({"NTLM " + message.toBase64()});
    FUZZ_CHECK(goesOn == !authenticate.isEmpty(), detail);
    if (goesOn) {
        const QByteArray header = signOn.authorization();
        FUZZ_CHECK(header.startsWith("NTLM "), detail);
        checkAuthenticate(QByteArray::fromBase64(header.mid(5)), *challenge, detail);
    }
    return 0;
}

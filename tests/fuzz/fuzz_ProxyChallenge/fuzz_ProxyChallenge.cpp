// The Proxy-Authenticate reader, fed what any proxy may send (one field value a line): what it
// keeps is no bigger than what came; well-formed fields mean the same apart or joined by a
// comma, and read back the same once written out again; and the sign-on that answers them
// writes a header with no line break, whatever the proxy put in its challenges.

#include "FuzzSupport.h"
#include "net/ProxySettings.h"
#include "net/auth/ProxyChallenge.h"
#include "net/auth/ProxySignOn.h"

namespace {

qsizetype bytesOf(const QList<ProxyChallenge>& challenges)
{
    qsizetype n = 0;
    for (const ProxyChallenge& c : challenges) {
        n += c.scheme.size() + c.token68.size();
        for (const auto& p : c.params)
            n += p.first.size() + p.second.size();
    }
    return n;
}

QByteArray quoted(const QByteArray& value)
{
    QByteArray out = "\"";
    for (const char c : value) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + '"';
}

// The challenges as a proxy would write them, every value quoted.
QByteArray written(const QList<ProxyChallenge>& challenges)
{
    QByteArrayList parts;
    for (const ProxyChallenge& c : challenges) {
        QByteArray part = c.scheme;
        if (!c.token68.isEmpty())
            part += ' ' + c.token68;
        QByteArrayList params;
        for (const auto& p : c.params)
            params << p.first + '=' + quoted(p.second);
        if (!params.isEmpty())
            part += ' ' + params.join(", ");
        parts << part;
    }
    return parts.join(", ");
}

QString show(const QList<QByteArray>& values)
{
    QStringList lines;
    for (const QByteArray& v : values)
        lines << QString::fromLatin1(v.toHex(' '));
    return lines.join(u'\n');
}

// Another port each time: the sign-on state of a proxy is shared and kept for the last few, so
// each input meets a proxy of its own, as it does when run alone.
ProxyServer fuzzProxy()
{
    static quint16 next = 0;
    ProxyServer p;
    p.kind = ProxyServer::Kind::Http;
    p.host = QStringLiteral("proxy.quillbox.test");
    p.port = quint16(1 + next++ % 1000);
    p.user = QStringLiteral("CORP\\ivan");
    p.password = QStringLiteral("pw");
    return p;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // No ticket and no Kerberos configuration: Negotiate fails at once and reaches nothing.
    const QString home = FuzzScratchFolder();
    qputenv("KRB5CCNAME", "FILE:" + QFile::encodeName(home) + "/none");
    qputenv("KRB5_CONFIG", QFile::encodeName(home) + "/none.conf");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    const QList<QByteArray> values = input.split('\n');

    bool allClean = true;
    QList<ProxyChallenge> apart;
    for (const QByteArray& value : values) {
        QList<ProxyChallenge> one;
        const bool clean = ProxyChallenges::ParseValue(value, one);
        allClean = allClean && clean;
        FUZZ_CHECK(bytesOf(one) <= value.size(),
                   QStringLiteral("%1 bytes read as %2").arg(value.size()).arg(bytesOf(one)));
        for (const ProxyChallenge& c : one)
            FUZZ_CHECK(!c.scheme.isEmpty(), show({value}));
        apart += one;
    }

    if (allClean) {
        QList<ProxyChallenge> joined;
        FUZZ_CHECK(ProxyChallenges::ParseValue(values.join(", "), joined), show(values));
        FUZZ_CHECK(joined == apart, QStringLiteral("joined differs:\n") + show(values));
        QList<ProxyChallenge> again;
        const QByteArray out = written(apart);
        FUZZ_CHECK(ProxyChallenges::ParseValue(out, again) && again == apart,
                   QStringLiteral("written as %1:\n").arg(QString::fromLatin1(out.toHex(' '))) +
                       show(values));
    }

    // The sign-on's answer, twice over: whatever it writes is one header line.
    ProxySignOn signOn(fuzzProxy());
    signOn.beginRequest("CONNECT", "sms.example.net:443");
    for (int round = 0; round < 3; ++round) {
        const QByteArray header = signOn.authorization();
        FUZZ_CHECK(!header.contains('\r') && !header.contains('\n') && !header.contains('\0'),
                   show(values));
        if (!signOn.challenged(values))
            break;
    }
    return 0;
}

// The SOCKS handshake, fed whatever a proxy may send: the same verdict whole, byte by byte and
// in any pieces; a reply is taken whole or not at all, and no byte past the handshake's is
// taken, so what follows stays the tunnel's; a verdict is an open tunnel or one of the
// proxy's errors; the password goes out only after the proxy chose the username method. The
// first bytes choose SOCKS4 or SOCKS5, whether the URL has credentials, whether the
// connection ends after the bytes, and where they are cut.

#include "FuzzSupport.h"
#include "net/Socks.h"

#include <fuzzer/FuzzedDataProvider.h>

namespace {

const QString Password = QStringLiteral("pw-secret");

struct Verdict {
    ProxyHandshake::Outcome outcome = ProxyHandshake::Outcome::Pending;
    QAbstractSocket::SocketError error = QAbstractSocket::UnknownSocketError;
    qsizetype taken = 0;
    QByteArray written;
    bool operator==(const Verdict&) const = default;
};

QString describe(const Verdict& v)
{
    return QStringLiteral("outcome %1, error %2, %3 bytes taken, wrote %4")
        .arg(int(v.outcome))
        .arg(int(v.error))
        .arg(v.taken)
        .arg(QString::fromLatin1(v.written.toHex()));
}

// As the connection drives it: what the socket holds is offered from its first byte not yet
// taken, again as more comes.
Verdict run(ProxyServer::Kind kind, bool credentials, QByteArrayView bytes,
            const std::vector<size_t>& cuts, bool closes)
{
    ProxyServer proxy;
    proxy.kind = kind;
    proxy.host = QStringLiteral("127.0.0.1");
    proxy.port = 1080;
    if (credentials) {
        proxy.user = QStringLiteral("quill");
        proxy.password = Password;
    }
    Socks socks(proxy, QStringLiteral("gateway.quillbox.test"), 443,
                QHostAddress(QStringLiteral("127.0.0.1")));
    socks.start();
    Verdict v;
    v.written = socks.takeOutput();
    QByteArray held;
    qsizetype at = 0;
    const auto offer = [&](QByteArrayView piece) {
        held += piece;
        while (socks.outcome() == ProxyHandshake::Outcome::Pending && !held.isEmpty()) {
            const qsizetype used = socks.feed(held);
            FUZZ_CHECK(used >= 0 && used <= held.size(), describe(v));
            FUZZ_CHECK(used <= Socks::MaxReplyBytes, describe(v));
            held.remove(0, used);
            v.taken += used;
            v.written += socks.takeOutput();
            if (used == 0)
                break;
        }
        // A reply not yet whole is never longer than the longest.
        if (socks.outcome() == ProxyHandshake::Outcome::Pending)
            FUZZ_CHECK(held.size() < Socks::MaxReplyBytes, describe(v));
    };
    for (size_t cut : cuts) {
        const qsizetype end = std::min<qsizetype>(bytes.size(), at + qsizetype(cut));
        offer(bytes.sliced(at, end - at));
        at = end;
    }
    offer(bytes.sliced(at));
    if (closes)
        socks.feedEnd();
    v.outcome = socks.outcome();
    if (v.outcome == ProxyHandshake::Outcome::Failed)
        v.error = socks.error();
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    const auto kind = input.ConsumeBool() ? ProxyServer::Kind::Socks5 : ProxyServer::Kind::Socks4;
    const bool credentials = input.ConsumeBool();
    const bool closes = input.ConsumeBool();
    std::vector<size_t> cuts(input.ConsumeIntegralInRange<size_t>(0, 16));
    for (size_t& cut : cuts)
        cut = input.ConsumeIntegralInRange<size_t>(0, 16);
    const std::string rest = input.ConsumeRemainingBytesAsString();
    const QByteArrayView bytes(rest.data(), qsizetype(rest.size()));

    const Verdict whole = run(kind, credentials, bytes, {}, closes);
    const Verdict pieces = run(kind, credentials, bytes, cuts, closes);
    const Verdict single =
        run(kind, credentials, bytes, std::vector<size_t>(rest.size(), 1), closes);
    FUZZ_CHECK(pieces == whole,
               QStringLiteral("whole: %1; in pieces: %2").arg(describe(whole), describe(pieces)));
    FUZZ_CHECK(
        single == whole,
        QStringLiteral("whole: %1; byte by byte: %2").arg(describe(whole), describe(single)));

    using Outcome = ProxyHandshake::Outcome;
    // Never a byte that was not there; once open, what follows is left whole.
    FUZZ_CHECK(whole.taken <= bytes.size(), describe(whole));
    // Nothing asks to connect again: SOCKS has no second try.
    FUZZ_CHECK(whole.outcome != Outcome::Reconnect, describe(whole));
    if (whole.outcome == Outcome::Failed) {
        const auto e = whole.error;
        FUZZ_CHECK(e == QAbstractSocket::ProxyConnectionRefusedError ||
                       e == QAbstractSocket::ProxyConnectionTimeoutError ||
                       e == QAbstractSocket::ProxyProtocolError ||
                       e == QAbstractSocket::ProxyConnectionClosedError,
                   describe(whole));
    }
    if (closes)
        FUZZ_CHECK(whole.outcome != Outcome::Pending, describe(whole));
    if (whole.outcome == Outcome::Open) {
        // A success reply came: SOCKS4's is 0x00 0x5A; SOCKS5's, after the method's choice, is
        // at least VER REP RSV ATYP, an empty name and the port.
        if (kind == ProxyServer::Kind::Socks4)
            FUZZ_CHECK(whole.taken == 8 && bytes[0] == 0 && quint8(bytes[1]) == 0x5A,
                       describe(whole));
        else {
            const bool plain = bytes[1] == 0 && bytes[2] == 5 && bytes[3] == 0;
            const bool login =
                credentials && bytes[1] == 2 && bytes[3] == 0 && bytes[4] == 5 && bytes[5] == 0;
            FUZZ_CHECK(whole.taken >= 2 + 7 && bytes[0] == 5 && (plain || login), describe(whole));
        }
    }
    // The password goes out only when the proxy chose the username method.
    if (whole.written.contains(Password.toUtf8()))
        FUZZ_CHECK(kind == ProxyServer::Kind::Socks5 && credentials && bytes.size() >= 2 &&
                       bytes[0] == 5 && bytes[1] == 2,
                   describe(whole));
    return 0;
}

// The answer reader, fed what any server may send: the same bytes give the same verdict whole
// and in any pieces; the verdict is an answer (a final status, never an informational one) or
// an error; what it holds stays within the head's limit and what is kept of the body. The
// first bytes choose how much of the body is kept, whether the connection ends after the
// bytes, and where they are cut. The same bytes as a proxy's answer to CONNECT, fed until the
// answer is over as a tunnel feeds them: the same verdict however cut, and a 2xx leaves every
// byte after its head to the tunnel.

#include "FuzzSupport.h"
#include "net/HttpAnswerReader.h"

#include <fuzzer/FuzzedDataProvider.h>

namespace {

struct Verdict {
    HttpAnswerReader::State state;
    int status = 0;
    QList<HttpAnswerReader::Header> headers;
    QByteArray body;
    qint64 beyond = 0;
    bool reusable = false;
    bool operator==(const Verdict&) const = default;
};

QString describe(const Verdict& v)
{
    return QStringLiteral("state %1, status %2, %3 headers, body %4 bytes (+%5), reusable %6")
        .arg(int(v.state))
        .arg(v.status)
        .arg(v.headers.size())
        .arg(v.body.size())
        .arg(v.beyond)
        .arg(v.reusable);
}

Verdict read(QByteArrayView bytes, const std::vector<size_t>& cuts, qsizetype keep, bool closes)
{
    HttpAnswerReader reader(keep);
    qsizetype at = 0;
    for (size_t cut : cuts) {
        const qsizetype end = std::min<qsizetype>(bytes.size(), at + qsizetype(cut));
        reader.feed(bytes.sliced(at, end - at));
        at = end;
        // Never more than the head's limit, what is kept of the body, and the head's fields.
        FUZZ_CHECK(reader.held() <= 2 * HttpAnswerReader::HeadLimit + keep,
                   QStringLiteral("holds %1 bytes").arg(reader.held()));
    }
    reader.feed(bytes.sliced(at));
    if (closes)
        reader.feedEnd();
    Verdict v{reader.state()};
    if (reader.hasHead()) {
        v.status = reader.status();
        v.headers = reader.headers();
    }
    v.body = reader.body();
    v.beyond = reader.bodyBeyond();
    v.reusable = reader.reusable();
    return v;
}

// As the connection feeds a proxy's answer to CONNECT: no more once it is over. (Whether the
// proxy keeps the connection after a 407 may hang on what came with its last piece: either way
// is safe, a new connection or the same.)
struct ConnectVerdict {
    HttpAnswerReader::State state = HttpAnswerReader::State::AwaitingHead;
    int status = 0;
    QList<HttpAnswerReader::Header> headers;
    qsizetype answer = -1; // after a 2xx: the bytes that were its head, the rest the tunnel's
    bool operator==(const ConnectVerdict&) const = default;
};

QString describe(const ConnectVerdict& v)
{
    return QStringLiteral("CONNECT: state %1, status %2, %3 headers, answer %4")
        .arg(int(v.state))
        .arg(v.status)
        .arg(v.headers.size())
        .arg(v.answer);
}

ConnectVerdict readConnect(QByteArrayView bytes, const std::vector<size_t>& cuts, bool closes)
{
    using State = HttpAnswerReader::State;
    HttpAnswerReader reader(0, HttpAnswerReader::Asked::Connect);
    qsizetype fed = 0;
    const auto feed = [&](QByteArrayView piece) {
        if (reader.state() != State::AwaitingHead && reader.state() != State::Body)
            return;
        reader.feed(piece);
        fed += piece.size();
    };
    qsizetype at = 0;
    for (size_t cut : cuts) {
        const qsizetype end = std::min<qsizetype>(bytes.size(), at + qsizetype(cut));
        feed(bytes.sliced(at, end - at));
        at = end;
    }
    feed(bytes.sliced(at));
    if (closes)
        reader.feedEnd();
    ConnectVerdict v;
    v.state = reader.state();
    if (reader.hasHead()) {
        v.status = reader.status();
        v.headers = reader.headers();
    }
    if (v.status >= 200 && v.status < 300) {
        // Whatever came after the head is the tunnel's, byte for byte; nothing is a body.
        v.answer = fed - reader.tunnelBytes().size();
        FUZZ_CHECK(reader.state() == State::Done && reader.body().isEmpty() &&
                       reader.tunnelBytes() == bytes.sliced(v.answer, fed - v.answer),
                   describe(v));
    }
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    const qsizetype keep = input.ConsumeIntegralInRange<qsizetype>(0, 200);
    const bool closes = input.ConsumeBool();
    std::vector<size_t> cuts(input.ConsumeIntegralInRange<size_t>(0, 16));
    for (size_t& cut : cuts)
        cut = input.ConsumeIntegralInRange<size_t>(0, 64);
    const std::string rest = input.ConsumeRemainingBytesAsString();
    const QByteArrayView bytes(rest.data(), qsizetype(rest.size()));

    const Verdict whole = read(bytes, {}, keep, closes);
    std::vector<size_t> bytewise(rest.size(), 1);
    const Verdict pieces = read(bytes, cuts, keep, closes);
    const Verdict single = read(bytes, bytewise, keep, closes);
    FUZZ_CHECK(pieces == whole,
               QStringLiteral("whole: %1; in pieces: %2").arg(describe(whole), describe(pieces)));
    FUZZ_CHECK(
        single == whole,
        QStringLiteral("whole: %1; byte by byte: %2").arg(describe(whole), describe(single)));

    using State = HttpAnswerReader::State;
    if (whole.status != 0) {
        // An answer, whatever became of its body: its status is a final one, never an
        // informational one.
        FUZZ_CHECK(whole.status >= 200 && whole.status <= 999,
                   QStringLiteral("final status %1").arg(whole.status));
    } else {
        // No answer: only an error, or a head still to come.
        FUZZ_CHECK(whole.state != State::Body && whole.state != State::Done &&
                       whole.body.isEmpty() && whole.headers.isEmpty(),
                   describe(whole));
    }
    FUZZ_CHECK(whole.body.size() <= keep, describe(whole));
    FUZZ_CHECK(!whole.reusable || whole.state == State::Done, describe(whole));

    const ConnectVerdict tunnel = readConnect(bytes, {}, closes);
    const ConnectVerdict tunnelPieces = readConnect(bytes, cuts, closes);
    const ConnectVerdict tunnelSingle = readConnect(bytes, bytewise, closes);
    FUZZ_CHECK(
        tunnelPieces == tunnel,
        QStringLiteral("whole: %1; in pieces: %2").arg(describe(tunnel), describe(tunnelPieces)));
    FUZZ_CHECK(tunnelSingle == tunnel, QStringLiteral("whole: %1; byte by byte: %2")
                                           .arg(describe(tunnel), describe(tunnelSingle)));
    return 0;
}

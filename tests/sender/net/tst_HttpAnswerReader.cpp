// The answer reader on its own: the same bytes give the same answer however the connection
// cuts them into pieces, and what it keeps is bounded.
#include <QTest>

#include "net/HttpAnswerReader.h"

using State = HttpAnswerReader::State;

namespace {

// All that one read yields, gathered in one value so that different cuts of the same bytes can be
// compared as a whole. The defaults of status and headers stand for an answer whose head was never
// accepted.
struct Outcome {
    State state = State::AwaitingHead;
    int status = 0;
    QByteArray headers; // "name: value" lines, as received
    QByteArray body;
    // Body bytes that were read but not kept: a body of 12 bytes with 5 kept gives 7.
    qint64 beyond = 0;
    // Whether the connection may carry another exchange after this answer.
    bool reusable = false;

    bool operator==(const Outcome&) const = default;
};

// Comparing this text instead of the struct makes a failed QCOMPARE print every field of both
// sides. The state appears as its enum number.
QByteArray toText(const Outcome& o)
{
    return "state " + QByteArray::number(int(o.state)) + ", status " +
           QByteArray::number(o.status) + ", headers [" + o.headers + "], body [" + o.body +
           "], beyond " + QByteArray::number(o.beyond) + ", reusable " +
           QByteArray::number(o.reusable);
}

// Feeds `pieces` in order; `closes`: the connection ends after them.
Outcome read(const QList<QByteArrayView>& pieces, qsizetype keep, bool closes)
{
    // The pieces are views, so the bytes behind them must outlive this call.
    HttpAnswerReader reader(keep);
    for (QByteArrayView piece : pieces)
        reader.feed(piece);
    // The close matters to the verdict: it completes a body without a length, but cuts short one
    // that has promised more.
    if (closes)
        reader.feedEnd();
    Outcome o;
    o.state = reader.state();
    // Without an accepted head, status stays 0 and headers stay empty, which is what the rows for
    // broken heads expect.
    if (reader.hasHead()) {
        o.status = reader.status();
        for (const auto& header : reader.headers())
            o.headers += header.first + ": " + header.second + "\n";
    }
    o.body = reader.body();
    o.beyond = reader.bodyBeyond();
    o.reusable = reader.reusable();
    return o;
}

} // namespace

// Needed for the State columns of the data tables.
Q_DECLARE_METATYPE(State)

class tst_HttpAnswerReader : public QObject {
    Q_OBJECT

private slots:
    void sameAnswerHoweverCut_data();
    void sameAnswerHoweverCut();
    void longPartsHoweverCut_data();
    void longPartsHoweverCut();
    void boundedWhateverComes_data();
    void boundedWhateverComes();
    void answerToConnect_data();
    void answerToConnect();
};

// Each row gives the input, how many body bytes to keep and whether the connection closes, then
// the complete expected outcome. Rows that do not close must reach their state from the bytes
// alone.
void tst_HttpAnswerReader::sameAnswerHoweverCut_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<qsizetype>("keep");
    QTest::addColumn<bool>("closes");
    QTest::addColumn<State>("state");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<qint64>("beyond");
    QTest::addColumn<bool>("reusable");

    QTest::newRow("length") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n4.0.0")
                            << qsizetype(100) << false << State::Done << 200
                            << QByteArray("Content-Length: 5\n") << QByteArray("4.0.0") << qint64(0)
                            << true;
    // The second chunk's line carries an extension, ";x=y", which must be skipped without
    // disturbing its size of 2.
    QTest::newRow("chunked")
        << QByteArray(
               "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n4.0\r\n2;x=y\r\n.0\r\n"
               "0\r\n\r\n")
        << qsizetype(100) << false << State::Done << 200
        << QByteArray("Transfer-Encoding: chunked\n") << QByteArray("4.0.0") << qint64(0) << true;
    // With neither a length nor chunks, the close itself marks the end. The answer is complete,
    // but the connection is used up.
    QTest::newRow("until the close")
        << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n4.0.0") << qsizetype(100) << true
        << State::Done << 200 << QByteArray("Connection: close\n") << QByteArray("4.0.0")
        << qint64(0) << false;
    // 5 of the 9 promised bytes came: the state is Closed rather than Done, and the part that
    // arrived stays readable.
    QTest::newRow("cut short by the close")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n4.0.0") << qsizetype(100) << true
        << State::Closed << 200 << QByteArray("Content-Length: 9\n") << QByteArray("4.0.0")
        << qint64(0) << false;
    // An interim answer is dropped whole: its Link field must not show up among the fields of the
    // final head.
    QTest::newRow("103, then 200")
        << QByteArray("HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n"
                      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
        << qsizetype(100) << false << State::Done << 200 << QByteArray("Content-Length: 2\n")
        << QByteArray("ok") << qint64(0) << true;
    QTest::newRow("100, 102, two 103s, then 200")
        << QByteArray(
               "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
               "HTTP/1.1 103 Early Hints\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
               "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
        << qsizetype(100) << false << State::Done << 200 << QByteArray("Content-Length: 2\n")
        << QByteArray("ok") << qint64(0) << true;
    // A 204 has no body, so it is over at the empty line without waiting for a close. The
    // connection is still not reusable, since HTTP/1.0 does not keep it open by default.
    QTest::newRow("old server: bare line feeds, no reason phrase")
        << QByteArray("HTTP/1.0 204\nServer: old\n\n") << qsizetype(100) << false << State::Done
        << 204 << QByteArray("Server: old\n") << QByteArray() << qint64(0) << false;
    // Read to its end, though not all kept: the connection may carry the next exchange.
    QTest::newRow("body past what is kept")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n4.0.0 and on") << qsizetype(5)
        << false << State::Done << 200 << QByteArray("Content-Length: 12\n") << QByteArray("4.0.0")
        << qint64(7) << true;
    // With nothing to keep, all 3 + 2 body bytes count as beyond, yet the chunks are still
    // followed to their end so that the connection stays usable.
    QTest::newRow("nothing kept, the chunks read to their end")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n4.0\r\n2\r\n.0\r\n"
                      "0\r\n\r\n")
        << qsizetype(0) << false << State::Done << 200 << QByteArray("Transfer-Encoding: chunked\n")
        << QByteArray() << qint64(5) << true;
    // RFC 9112 §6.3: the chunks decide; two framings at once are not trusted with another
    // exchange.
    QTest::newRow("chunked after a length")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "5\r\n4.0.0\r\n0\r\n\r\n")
        << qsizetype(100) << false << State::Done << 200
        << QByteArray("Transfer-Encoding: chunked\n") << QByteArray("4.0.0") << qint64(0) << false;
    // The same conflict in the other order, with the field name in lower case. A reader that
    // obeyed the length of 30 would still be waiting after the 15 bytes that follow the head. The
    // overruled length is also missing from the reported fields.
    QTest::newRow("chunked before a length")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\ncontent-length: 30\r\n\r\n"
                      "5\r\n4.0.0\r\n0\r\n\r\n")
        << qsizetype(100) << false << State::Done << 200
        << QByteArray("Transfer-Encoding: chunked\n") << QByteArray("4.0.0") << qint64(0) << false;
    // Obeying the length of 2 would give "4." as the body; the transfer encoding overrules it, and
    // as it is not chunked only the close can end the body.
    QTest::newRow("identity and a length: the body runs to the close")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 2\r\n\r\n"
                      "4.0.0")
        << qsizetype(100) << true << State::Done << 200
        << QByteArray("Transfer-Encoding: identity\n") << QByteArray("4.0.0") << qint64(0) << false;
    // The same framing without the close: all the bytes are in, but the state has to stay Body
    // because more could follow.
    QTest::newRow("identity and a length: not over before the close")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: identity\r\n\r\n"
                      "4.0.0")
        << qsizetype(100) << false << State::Body << 200
        << QByteArray("Transfer-Encoding: identity\n") << QByteArray("4.0.0") << qint64(0) << false;
    // RFC 9112 §2.3: a later minor version is read as the highest one known.
    QTest::newRow("HTTP/1.2 read as 1.1")
        << QByteArray("HTTP/1.2 200 OK\r\nContent-Length: 5\r\n\r\n4.0.0") << qsizetype(100)
        << false << State::Done << 200 << QByteArray("Content-Length: 5\n") << QByteArray("4.0.0")
        << qint64(0) << true;
    QTest::newRow("HTTP/1.9, no reason phrase, after a 100 of HTTP/1.2")
        << QByteArray("HTTP/1.2 100 Continue\r\n\r\nHTTP/1.9 204\r\n\r\n") << qsizetype(100)
        << false << State::Done << 204 << QByteArray() << QByteArray() << qint64(0) << true;
    // Unlike a later minor version, another major version is refused, although the rest of the
    // head would parse.
    QTest::newRow("HTTP/2.0 is no HTTP/1 answer")
        << QByteArray("HTTP/2.0 200 OK\r\nContent-Length: 2\r\n\r\nok") << qsizetype(100) << false
        << State::Invalid << 0 << QByteArray() << QByteArray() << qint64(0) << false;
    // The complete 200 behind it must not rescue the answer: unlike the other 1xx heads tested
    // here, a 101 is not skipped.
    QTest::newRow("101 is no answer")
        << QByteArray("HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n"
                      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
        << qsizetype(100) << false << State::Invalid << 0 << QByteArray() << QByteArray()
        << qint64(0) << false;
    QTest::newRow("an empty line before the head")
        << QByteArray("\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok") << qsizetype(100)
        << false << State::Done << 200 << QByteArray("Content-Length: 2\n") << QByteArray("ok")
        << qint64(0) << true;
    // The trailer has to be read past for the answer to be over and the connection clean for the
    // next one, but its field is not reported.
    QTest::newRow("a trailer is not among the head's fields")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n"
                      "X-Trailer: 1\r\n\r\n")
        << qsizetype(100) << false << State::Done << 200
        << QByteArray("Transfer-Encoding: chunked\n") << QByteArray("ok") << qint64(0) << true;
    // Three digits are not enough; the value must be at least 100. The refused number is not
    // reported either, so status is 0.
    QTest::newRow("a status below 100")
        << QByteArray("HTTP/1.1 004 OK\r\nContent-Length: 2\r\n\r\nok") << qsizetype(100) << false
        << State::Invalid << 0 << QByteArray() << QByteArray() << qint64(0) << false;
    // The reader starts afresh after the 100, so the short second head is judged alone, and the
    // 100 does not linger as the status.
    QTest::newRow("a head too short to be one, after a 100")
        << QByteArray("HTTP/1.1 100 Continue\r\n\r\nH\r\n\r\n") << qsizetype(100) << false
        << State::Invalid << 0 << QByteArray() << QByteArray() << qint64(0) << false;
    QTest::newRow("not HTTP") << QByteArray("garbage\r\n\r\n") << qsizetype(100) << false
                              << State::Invalid << 0 << QByteArray() << QByteArray() << qint64(0)
                              << false;
    // The close comes in the middle of a field, so there is no head: Closed with status 0, not
    // Invalid.
    QTest::newRow("head cut short")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Le") << qsizetype(100) << true << State::Closed
        << 0 << QByteArray() << QByteArray() << qint64(0) << false;
}

void tst_HttpAnswerReader::sameAnswerHoweverCut()
{
    QFETCH(QByteArray, bytes);
    QFETCH(qsizetype, keep);
    QFETCH(bool, closes);
    QFETCH(State, state);
    QFETCH(int, status);
    QFETCH(QByteArray, headers);
    QFETCH(QByteArray, body);
    QFETCH(qint64, beyond);
    QFETCH(bool, reusable);
    const Outcome expected{state, status, headers, body, beyond, reusable};

    // The uncut input goes first, so a plain parsing error shows up here before any failure that
    // depends on the cut.
    QCOMPARE(toText(read({bytes}, keep, closes)), toText(expected));
    // Byte by byte, every line end and chunk line is split, so the reader has to carry its state
    // across each boundary.
    QList<QByteArrayView> bytewise;
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytewise.append(QByteArrayView(bytes).sliced(i, 1));
    QCOMPARE(toText(read(bytewise, keep, closes)), toText(expected));
    // Cut in two at every place: each boundary of each head among them.
    for (qsizetype at = 0; at <= bytes.size(); ++at) {
        // Both ends of the range are included, so one piece is empty at the first and last cut;
        // feeding nothing must change nothing.
        const QByteArrayView view(bytes);
        const Outcome two = read({view.first(at), view.sliced(at)}, keep, closes);
        QVERIFY2(
            two == expected,
            qPrintable(
                QStringLiteral("cut at %1: %2").arg(at).arg(QString::fromLatin1(toText(two)))));
    }
}

namespace {

// An answer whose head is exactly `size` bytes, padded by one header line, with a body "ok".
QByteArray headOf(qsizetype size, QByteArray start = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n",
                  QByteArray lineEnd = "\r\n")
{
    // The filler is what remains after the start, the 7 bytes of this name and two line ends. For
    // 65,536 bytes with the default start of 36, that is 65,536 - 36 - 7 - 4 = 65,489. The size
    // must leave room for these fixed parts, and the body "ok" is not counted in it.
    const QByteArray pad = "X-Pad: ";
    start += pad + QByteArray(size - start.size() - pad.size() - 2 * lineEnd.size(), 'a');
    return start + lineEnd + lineEnd + "ok";
}

} // namespace

void tst_HttpAnswerReader::longPartsHoweverCut_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<State>("state");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("head of 65,504 bytes")
        << headOf(65504) << State::Done << 200 << QByteArray("ok");
    // The limit itself is still allowed, and the empty line that ends the head counts towards it.
    QTest::newRow("head of 65,536 bytes")
        << headOf(65536) << State::Done << 200 << QByteArray("ok");
    // One byte over the limit is refused as a whole: no status and no body, although the status
    // line itself was well formed.
    QTest::newRow("head of 65,537 bytes") << headOf(65537) << State::Invalid << 0 << QByteArray();
    QTest::newRow("head of 65,553 bytes") << headOf(65553) << State::Invalid << 0 << QByteArray();
    QTest::newRow("head of 65,568 bytes") << headOf(65568) << State::Invalid << 0 << QByteArray();
    // The parser's form has a CR for each LF; the size is the head's as it came.
    QByteArray bareLines = "HTTP/1.1 200 OK\nContent-Length: 2\n";
    // Adds 7-byte lines while at least 5 bytes stay free for the closing field: one letter of
    // name, then ": " and two line feeds. It stops at 65,526 bytes.
    while (bareLines.size() + 7 + 5 <= 65536)
        bareLines += "X-A: 1\n";
    // The name fills the remainder, here 65,532 - 65,526 = 6 letters, and the 4 bytes after it
    // bring the head to 65,536. Its 9,360 line feeds would make 74,896 bytes with a CR each, so
    // counting the converted form would refuse it.
    bareLines += QByteArray(65532 - bareLines.size(), 'b') + ": \n\nok";
    QTest::newRow("head of 65,536 bytes in short lines ended by LF")
        << bareLines << State::Done << 200 << QByteArray("ok");
    // Each head of an answer on its own.
    QTest::newRow("100, then a head of 65,536 bytes")
        << "HTTP/1.1 100 Continue\r\n\r\n" + headOf(65536) << State::Done << 200
        << QByteArray("ok");
    // The 25 bytes of the 100 neither use up the allowance of the second head nor excuse its one
    // byte too many.
    QTest::newRow("100, then a head of 65,537 bytes")
        << "HTTP/1.1 100 Continue\r\n\r\n" + headOf(65537) << State::Invalid << 0 << QByteArray();
    // After the head: a chunk's line, or the trailer, is held to the same limit.
    const QByteArray chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n";
    // The size covers the line of the last chunk too: 3 bytes for "0" and its line end, 5 for the
    // field name, 4 for the closing line ends, the rest filler.
    QTest::newRow("a trailer of 60,000 bytes")
        << chunked + "0\r\nX-T: " + QByteArray(60000 - 3 - 5 - 4, 'a') + "\r\n\r\n"
        << State::Done << 200 << QByteArray("ok");
    // The head and the first chunk were accepted before the trailer grew too long, so status and
    // body remain while the state turns Invalid.
    QTest::newRow("a trailer of 70,000 bytes")
        << chunked + "0\r\nX-T: " + QByteArray(70000 - 3 - 5 - 4, 'a') + "\r\n\r\n"
        << State::Invalid << 200 << QByteArray("ok");
    // The line is counted with its 4 leading bytes and its line end. The body holds only the "ok"
    // of the first chunk, because the chunk behind this line is never reached.
    QTest::newRow("a chunk's line of 70,000 bytes")
        << chunked + "2;x=" + QByteArray(70000 - 4 - 2, 'a') + "\r\nok\r\n0\r\n\r\n"
        << State::Invalid << 200 << QByteArray("ok");
}

// Too long to be cut at every place: whole, byte by byte, and cut in two near where a long
// part begins and ends, near the limit, and every 8 KiB between.
void tst_HttpAnswerReader::longPartsHoweverCut()
{
    QFETCH(QByteArray, bytes);
    QFETCH(State, state);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    // Compares only what the table gives. The fields are left out, as the padded ones would fill a
    // failure message with some 64 KiB.
    const auto verdict = [](const Outcome& o) {
        return "state " + QByteArray::number(int(o.state)) + ", status " +
               QByteArray::number(o.status) + ", body [" + o.body + "]";
    };
    const QByteArray expected = verdict({state, status, {}, body});

    QCOMPARE(verdict(read({bytes}, 100, false)), expected);
    QList<QByteArrayView> bytewise;
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytewise.append(QByteArrayView(bytes).sliced(i, 1));
    QCOMPARE(verdict(read(bytewise, 100, false)), expected);
    QList<qsizetype> cuts;
    for (qsizetype at = 0; at <= bytes.size(); ++at) {
        // For a head of 65,536 bytes plus "ok", this picks cuts 0 to 15, the multiples of 8,192,
        // 65,532 to 65,538 around the limit, and the last 8 bytes, which overlap with those.
        if (at < 16 || at % 8192 == 0 || std::abs(at - 65536) <= 4 || bytes.size() - at <= 8)
            cuts.append(at);
    }
    for (qsizetype at : cuts) {
        const QByteArrayView view(bytes);
        const QByteArray two = verdict(read({view.first(at), view.sliced(at)}, 100, false));
        QVERIFY2(two == expected, qPrintable("cut at " + QByteArray::number(at) + ": " + two));
    }
}

void tst_HttpAnswerReader::boundedWhateverComes_data()
{
    QTest::addColumn<QByteArray>("start");
    QTest::addColumn<QByteArray>("endless"); // repeated after the start, 1 MiB in all
    QTest::addColumn<State>("state");

    QTest::newRow("header lines without end")
        << QByteArray("HTTP/1.1 200 OK\r\n") << QByteArray("X-A: aaaaaaaaaaaaaaaa\r\n")
        << State::Invalid;
    QTest::newRow("one header without end")
        << QByteArray("HTTP/1.1 200 OK\r\nX-A: ") << QByteArray("a") << State::Invalid;
    // Each interim head is small and is dropped once complete, so their number is not limited: the
    // reader goes on waiting and must hold no more than one at a time.
    QTest::newRow("103s without end")
        << QByteArray() << QByteArray("HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n")
        << State::AwaitingHead;
    QTest::newRow("chunk size line without end")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=")
        << QByteArray("x") << State::Invalid;
    // No length and no close, so the body never ends. This is legitimate input: the state stays
    // Body, and only what is kept is bounded.
    QTest::newRow("body without end")
        << QByteArray("HTTP/1.1 200 OK\r\n\r\n") << QByteArray("4.0.0 ") << State::Body;
}

void tst_HttpAnswerReader::boundedWhateverComes()
{
    QFETCH(QByteArray, start);
    QFETCH(QByteArray, endless);
    QFETCH(State, state);
    constexpr qsizetype Keep = 100;
    HttpAnswerReader reader(Keep);
    reader.feed(start);
    qint64 fed = start.size();
    qsizetype mostHeld = 0;
    // Feeding goes on after the reader has turned Invalid, so bytes that come after the verdict
    // must not pile up either.
    for (; fed < 1024 * 1024; fed += endless.size()) {
        reader.feed(endless);
        // Sampled after every feed, because what is held can shrink again and a look at the end
        // would miss the peak. The bound is 65,536 + 100 = 65,636 bytes.
        mostHeld = std::max(mostHeld, reader.held());
    }
    QCOMPARE(reader.state(), state);
    QVERIFY(reader.body().size() <= Keep);
    // The head's limit and what is kept of the body, whatever came.
    QVERIFY2(mostHeld <= 64 * 1024 + Keep, qPrintable(QString::number(mostHeld)));
}

void tst_HttpAnswerReader::answerToConnect_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("status");
    // Of the bytes, those that are the answer's; the rest belong to the tunnel.
    QTest::addColumn<qsizetype>("answer");
    QTest::addColumn<bool>("reusable");

    const QByteArray established = "HTTP/1.1 200 Connection established\r\n\r\n";
    QTest::newRow("200, then the tunnel's first bytes")
        << established + "\x16\x03\x01\x02\x00" << 200 << established.size() << true;
    // A 2xx to CONNECT has no body, whatever its head says (RFC 9110 §9.3.6).
    const QByteArray withLength = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
    // The ten digits would be a body in any other answer; here they all have to come back as the
    // tunnel's bytes.
    QTest::newRow("200 with a length")
        << withLength + "0123456789" << 200 << withLength.size() << true;
    // An HTTP/1.0 answer without keep-alive is not reusable elsewhere, but after a 2xx to CONNECT
    // the connection goes on as the tunnel.
    const QByteArray old = "HTTP/1.0 200\n\n";
    QTest::newRow("HTTP/1.0, bare line feeds, no reason")
        << old + "tunnel" << 200 << old.size() << true;
    // Both heads belong to the answer, so the tunnel begins only after the second one.
    const QByteArray interim = "HTTP/1.1 100 Continue\r\n\r\n" + established;
    QTest::newRow("100, then 200") << interim + "x" << 200 << interim.size() << true;
    // Any other answer is read as any answer is, its page to its end.
    const QByteArray refused = "HTTP/1.1 407 Proxy Authentication Required\r\n"
                               "Proxy-Authenticate: Basic realm=\"x\"\r\n"
                               "Content-Length: 4\r\n\r\nnope";
    // The length is obeyed again here: the 4 bytes of the page belong to the answer and nothing is
    // left for a tunnel.
    QTest::newRow("407 and its page, the connection kept")
        << refused << 407 << refused.size() << true;
    const QByteArray closing = "HTTP/1.1 407 Proxy Authentication Required\r\n"
                               "Connection: close\r\nContent-Length: 4\r\n\r\nnope";
    QTest::newRow("407 and its page, the connection closed")
        << closing << 407 << closing.size() << false;
}

void tst_HttpAnswerReader::answerToConnect()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, status);
    QFETCH(qsizetype, answer);
    QFETCH(bool, reusable);
    // Cut in two anywhere and fed until the answer is over, as a tunnel is: the bytes it leaves
    // are exactly the tunnel's that came with the piece that ended it.
    for (qsizetype at = 0; at <= bytes.size(); ++at) {
        // Nothing of the body is kept, so the page of a 407 is read to its end and discarded. The
        // second argument makes the reader end a 2xx at its head.
        HttpAnswerReader reader(0, HttpAnswerReader::Asked::Connect);
        QByteArray fed;
        for (const QByteArray& piece : {bytes.first(at), bytes.sliced(at)}) {
            // A piece is fed only while the answer is unfinished, so `fed` can be shorter than
            // `bytes`.
            if (reader.state() != State::AwaitingHead && reader.state() != State::Body)
                break;
            fed += piece;
            reader.feed(piece);
        }
        const QString where = QStringLiteral("cut at %1").arg(at);
        QVERIFY2(reader.state() == State::Done, qPrintable(where));
        QCOMPARE(reader.status(), status);
        QCOMPARE(reader.reusable(), reusable);
        // In the first row the head is 39 bytes. Cut at 41, the first piece ends the answer and
        // the second is never fed: 41 fed less 2 left over gives 39.
        QVERIFY2(fed.size() - reader.tunnelBytes().size() == answer, qPrintable(where));
        // Must follow the check above, which ensures that `fed` holds at least `answer` bytes;
        // sliced() may not start beyond the end.
        QCOMPARE(reader.tunnelBytes(), fed.sliced(answer));
        QVERIFY(reader.body().isEmpty());
    }
}

// The reader works on bytes in memory alone, so no application object or event loop is needed.
QTEST_APPLESS_MAIN(tst_HttpAnswerReader)
#include "tst_HttpAnswerReader.moc"

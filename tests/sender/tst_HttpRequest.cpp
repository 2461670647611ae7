/*
 * Tests HttpRequest against a scripted loopback server, from opening an exchange to its status,
 * errors and body. A test sets the server's answer, runs Open, SetRequestHeader and Send in that
 * order, then compares what the request reports with the row's expectation and often with what the
 * server recorded. Answers are either built from fields or given as raw bytes, the latter for
 * malformed, cut-off or never-ending responses. Every test function and data row gets a server of
 * its own, so recorded requests can be counted from zero.
 */
#include "ClosedPort.h"
#include <QTcpServer>
#include <QTest>
#include <memory>

#include "HttpRequest.h"
#include "LoopbackHttpServer.h"

using Answer = LoopbackHttpServer::Answer;

// Qt Test runs the private slots as tests, with init() and cleanup() around each function and each
// data row. A slot ending in _data supplies the rows for its namesake and is not run as a test
// itself.
class tst_HttpRequest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void postReachesServer();
    void requestHeaders();
    void status_data();
    void status();
    void errors_data();
    void errors();
    void reusedForAnotherExchange();
    void misuse();
    void body_data();
    void body();

private:
    QUrl url(const QString& path) const { return QUrl(m_server->url() + path); }

    std::unique_ptr<LoopbackHttpServer> m_server;
};

// Lets an Answer travel through a QVariant, which addColumn and QFETCH rely on.
Q_DECLARE_METATYPE(Answer)

namespace {


// Every answer made here carries the same small page, whatever its status, so rows that care about
// the body replace it.
Answer withStatus(int status, QList<LoopbackHttpServer::Header> headers = {})
{
    Answer a;
    a.status = status;
    a.headers = std::move(headers);
    a.body = "<html>page</html>";
    return a;
}

// Sends `bytes` in place of a composed answer. Rows pass keepOpen when the client must decide from
// the bytes it has, without the end of the connection to help it.
Answer raw(const QByteArray& bytes, bool keepOpen = false)
{
    Answer a;
    a.raw = bytes;
    a.neverAnswer = keepOpen;
    return a;
}

} // namespace

// A failed check here makes Qt Test skip the test function, so no test runs without a listening
// server.
void tst_HttpRequest::init()
{
    m_server = std::make_unique<LoopbackHttpServer>();
    QVERIFY(m_server->listen());
}

void tst_HttpRequest::cleanup()
{
    m_server.reset();
}

// Follows one POST from end to end. The body mixes '&', '=', '+' and percent escapes with the
// bytes 0xFF and 0x01, so any re-encoding or text conversion on the way would change it. The
// counts of 1 show that neither header is sent twice.
void tst_HttpRequest::postReachesServer()
{
    // Every byte value the form could carry, separators included.
    const QByteArray body = "phone=79171230045&sendtext=a%26b+c%3D%25&x=41&y=9\xff\x01";

    HttpRequest request;
    request.Open("POST", url("/sms/cgi.exe?function=sms_send"));
    request.SetRequestHeader("Content-Type", "application/x-www-form-urlencoded");
    request.Send(body);
    request.WaitForResponse();
    QCOMPARE(request.Status(), 200);

    QCOMPARE(m_server->requests().size(), 1);
    const auto& seen = m_server->requests().first();
    QCOMPARE(seen.method, QByteArray("POST"));
    QCOMPARE(seen.target, QByteArray("/sms/cgi.exe?function=sms_send"));
    QCOMPARE(seen.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
    QCOMPARE(seen.headerCount("Content-Type"), 1);
    QCOMPARE(seen.header("Content-Length"), QByteArray::number(body.size()));
    QCOMPARE(seen.headerCount("Content-Length"), 1);
    QCOMPARE(seen.header("Host"), m_server->hostAndPort().toLatin1());
    QCOMPARE(seen.body, body);
}

void tst_HttpRequest::requestHeaders()
{
    HttpRequest request;
    request.Open("GET", url("/quillbox/version.txt"));
    request.SetRequestHeader("User-Agent", "API-Guide test program");
    request.SetRequestHeader("pragma", "first");
    request.SetRequestHeader("Pragma", "no-cache");
    // The request frames itself; a caller's length could only be wrong.
    request.SetRequestHeader("Content-Length", "999");
    request.Send({});
    QCOMPARE(request.Status(), 200);

    const auto& seen = m_server->requests().first();
    QCOMPARE(seen.method, QByteArray("GET"));
    QCOMPARE(seen.headerCount("User-Agent"), 1);
    QCOMPARE(seen.header("User-Agent"), QByteArray("API-Guide test program"));
    QCOMPARE(seen.headerCount("Pragma"), 1);
    QCOMPARE(seen.header("Pragma"), QByteArray("no-cache"));
    // A GET with an empty body carries no length at all, so the 999 set above must be gone rather
    // than corrected to 0.
    QCOMPARE(seen.headerCount("Content-Length"), 0);
    QVERIFY(seen.body.isEmpty());
}

void tst_HttpRequest::status_data()
{
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<int>("status");

    QTest::newRow("200") << withStatus(200) << 200;
    QTest::newRow("500") << withStatus(500) << 500;
    QTest::newRow("404") << withStatus(404) << 404;
    QTest::newRow("201 is not 200") << withStatus(201) << 201;
    // The request count of 1 checked in status() is what proves that the redirect was not
    // followed.
    QTest::newRow("302 is reported, not followed")
        << withStatus(302, {{"Location", "/elsewhere"}}) << 302;
    Answer late = withStatus(200);
    // The server's own timer has to run while Send waits, or this answer never comes.
    late.delayMs = 100;
    QTest::newRow("answer after a delay") << late << 200;
    QTest::newRow("interim 100 Continue skipped")
        << raw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n")
        << 503;
    QTest::newRow("HTTP/1.0, bare line feeds") << raw("HTTP/1.0 200 OK\nServer: old\n\n") << 200;
    QTest::newRow("no reason phrase") << raw("HTTP/1.1 204\r\n\r\n") << 204;
    // The header promises 100 bytes and none arrive, yet the status must be available: it depends
    // on the headers alone.
    QTest::newRow("headers only, body never comes")
        << raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", true) << 200;
}

// Runs one exchange per row. The single recorded request shows that no row leads to a second one,
// be it a redirect or a repeat after an error status.
void tst_HttpRequest::status()
{
    QFETCH(Answer, answer);
    QFETCH(int, status);
    m_server->setDefaultAnswer(answer);

    HttpRequest request;
    request.setTimeouts({5000, 5000, 5000});
    request.Open("POST", url("/send_sms/"));
    request.SetRequestHeader("Content-Type", "application/x-www-form-urlencoded");
    request.Send("a=1");
    request.WaitForResponse();
    QCOMPARE(request.Status(), status);
    QCOMPARE(m_server->requests().size(), 1);
    QCOMPARE(m_server->requests().first().target, QByteArray("/send_sms/"));
}

void tst_HttpRequest::errors_data()
{
    QTest::addColumn<QString>("host"); // empty: the test server
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<qint32>("number");

    QTest::newRow("refused") << QStringLiteral("127.0.0.1:%1").arg(ClosedPort()) << Answer{}
                             << ErrorNumber::CannotConnect;
    // The top-level domain .invalid is reserved and never resolves, so this needs no particular
    // name server.
    QTest::newRow("unresolvable") << QStringLiteral("nonexistent.invalid") << Answer{}
                                  << ErrorNumber::NameNotResolved;
    Answer silent;
    silent.neverAnswer = true;
    QTest::newRow("never answers") << QString() << silent << ErrorNumber::Timeout;
    Answer dropped;
    dropped.drop = true;
    QTest::newRow("dropped") << QString() << dropped << ErrorNumber::ConnectionReset;
    QTest::newRow("garbage") << QString() << raw("garbage\r\n\r\n")
                             << ErrorNumber::InvalidServerResponse;
    // With the connection left open, the error has to come from the bytes themselves; waiting for
    // more would end in Timeout, a different number.
    QTest::newRow("garbage, connection kept open")
        << QString() << raw("SSH-2.0-OpenSSH\r\n", true) << ErrorNumber::InvalidServerResponse;
    QTest::newRow("bad status code")
        << QString() << raw("HTTP/1.1 2x0 OK\r\n\r\n") << ErrorNumber::InvalidServerResponse;
    // The connection ends in the middle of a header name, so an incomplete head is an invalid
    // response. The last row is just as incomplete but stays open, and there the result is
    // Timeout.
    QTest::newRow("headers cut short")
        << QString() << raw("HTTP/1.1 200 OK\r\nContent-Le") << ErrorNumber::InvalidServerResponse;
    QTest::newRow("header line without a colon")
        << QString() << raw("HTTP/1.1 200 OK\r\nnot a header\r\n\r\n")
        << ErrorNumber::InvalidServerResponse;
    // Headers that never end must not be buffered without limit.
    QTest::newRow("endless headers")
        << QString() << raw("HTTP/1.1 200 OK\r\nX-Long: " + QByteArray(200000, 'a'), true)
        << ErrorNumber::InvalidServerResponse;
    QTest::newRow("status line, then silence")
        << QString() << raw("HTTP/1.1 200 OK\r\n", true) << ErrorNumber::Timeout;
}

void tst_HttpRequest::errors()
{
    QFETCH(QString, host);
    QFETCH(Answer, answer);
    QFETCH(qint32, number);
    m_server->setDefaultAnswer(answer);
    if (host.isEmpty())
        host = m_server->hostAndPort();

    HttpRequest request;
    // The third limit is cut to 300 so that the silent rows reach their Timeout quickly; the other
    // two stay at 5000, as in status().
    request.setTimeouts({5000, 5000, 300});
    request.Open("POST", QUrl(QStringLiteral("http://%1/send_sms/").arg(host)));
    request.SetRequestHeader("Content-Type", "application/x-www-form-urlencoded");
    // Send itself must throw. If it returns, QFAIL reports the status received and leaves the
    // function; it raises no exception that the catch below could take.
    try {
        request.Send("a=1");
        QFAIL(qPrintable(QStringLiteral("no error, status %1").arg(request.Status())));
    } catch (const QuillboxError& e) {
        QCOMPARE(e.number(), number);
        QVERIFY(!e.description().isEmpty());
    }
    // Nothing to report a status from.
    QVERIFY_THROWS_EXCEPTION(QuillboxError, request.Status());
}

// One object goes through three exchanges, the first of them a refused connection, so Open must
// also recover from a failure.
void tst_HttpRequest::reusedForAnotherExchange()
{
    m_server->setAnswer("/first", withStatus(500));
    m_server->setAnswer("/second", withStatus(200));

    HttpRequest request;
    request.Open("POST", QUrl(QStringLiteral("http://127.0.0.1:%1/gone").arg(ClosedPort())));
    QVERIFY_THROWS_EXCEPTION(QuillboxError, request.Send("x=0"));

    request.Open("POST", url("/first"));
    request.SetRequestHeader("Content-Type", "application/x-www-form-urlencoded");
    request.Send("x=1");
    QCOMPARE(request.Status(), 500);

    request.Open("POST", url("/second"));
    request.SetRequestHeader("Content-Type", "text/plain");
    request.Send("x=22");
    QCOMPARE(request.Status(), 200);

    // The refused attempt went to a closed port and never reached this server, hence two requests
    // and not three. The body lengths, 3 and 4 bytes, differ so that leftovers of the earlier one
    // would show.
    QCOMPARE(m_server->requests().size(), 2);
    QCOMPARE(m_server->requests()[0].body, QByteArray("x=1"));
    QCOMPARE(m_server->requests()[1].body, QByteArray("x=22"));
    // Each exchange starts afresh: no header of the one before is carried over.
    QCOMPARE(m_server->requests()[1].headerCount("Content-Type"), 1);
    QCOMPARE(m_server->requests()[1].header("Content-Type"), QByteArray("text/plain"));
}

// Walks through the states of a request: before Open, with arguments Open must refuse, between
// Open and Send, and after Send. Calls out of order must throw.
void tst_HttpRequest::misuse()
{
    HttpRequest request;
    QVERIFY_THROWS_EXCEPTION(QuillboxError, request.Send("a=1"));
    QVERIFY_THROWS_EXCEPTION(QuillboxError, request.Status());
    // Refused here are an https address, a URL without scheme or host, and a method with a space,
    // which would break up the request line.
    QVERIFY_THROWS_EXCEPTION(QuillboxError, request.Open("POST", QUrl("https://127.0.0.1/")));
    QVERIFY_THROWS_EXCEPTION(QuillboxError, request.Open("POST", QUrl("not a url")));
    QVERIFY_THROWS_EXCEPTION(QuillboxError, request.Open("PO ST", url("/")));

    request.Open("POST", url("/sms/"));
    QVERIFY_THROWS_EXCEPTION(QuillboxError, request.Status());
    // A header value must not be able to smuggle a header or a second request in.
    QVERIFY_THROWS_EXCEPTION(QuillboxError,
                             request.SetRequestHeader("X-A", "1\r\nX-Injected: yes"));
    QVERIFY_THROWS_EXCEPTION(QuillboxError, request.SetRequestHeader("X-A\r\nX-B", "1"));
    // The explicit length of 2 keeps the zero byte in the value; built from the literal alone, the
    // array would end after "1".
    QVERIFY_THROWS_EXCEPTION(QuillboxError, request.SetRequestHeader("X-A", QByteArray("1\0", 2)));
    // The refused headers must leave the opened request usable, and nothing of them may reach the
    // server, as the counts of 0 below confirm.
    request.Send("a=1");
    QCOMPARE(request.Status(), 200);
    // One Open serves one Send. The second must throw before anything goes out, so the server
    // still counts a single request.
    QVERIFY_THROWS_EXCEPTION(QuillboxError, request.Send("a=1"));

    QCOMPARE(m_server->requests().size(), 1);
    QCOMPARE(m_server->requests().first().headerCount("X-Injected"), 0);
    QCOMPARE(m_server->requests().first().headerCount("X-A"), 0);
}

void tst_HttpRequest::body_data()
{
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<int>("maxBytes");
    QTest::addColumn<QByteArray>("body"); // expected
    QTest::addColumn<qint32>("number");   // expected error, 0 for none

    Answer plain = withStatus(200);
    plain.body = "4.0.0\r\n";
    QTest::newRow("Content-Length") << plain << 100 << QByteArray("4.0.0\r\n") << 0;
    // Of 300 bytes only the first 100 are wanted, and reaching the limit is no error. The 404
    // shows that a body is read whatever the status.
    Answer long404 = withStatus(404);
    long404.body = QByteArray(300, 'x');
    QTest::newRow("longer than wanted") << long404 << 100 << QByteArray(100, 'x') << 0;
    // With neither a length nor chunks, the close of the connection marks the end of the body, so
    // here it is no error.
    QTest::newRow("until close") << raw("HTTP/1.0 200 OK\r\n\r\n3.9.9 4.0.0") << 100
                                 << QByteArray("3.9.9 4.0.0") << 0;
    // Chunk sizes are hexadecimal and may carry an extension, which is ignored: "4;ext=1" brings
    // "3.9.", and "A" brings the ten bytes "9 4.0.0 4.". Joined they give the expected text
    // without any framing.
    QTest::newRow("chunked") << raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                    "4;ext=1\r\n3.9.\r\nA\r\n9 4.0.0 4.\r\n0\r\n\r\n")
                             << 100 << QByteArray("3.9.9 4.0.0 4.") << 0;
    // The first chunk already fills the limit of 5, so the read must return without waiting for a
    // final chunk that never comes.
    QTest::newRow("chunked, enough before the end")
        << raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n4.0.0\r\n", true) << 5
        << QByteArray("4.0.0") << 0;
    // A 204 has no body by definition, so the open connection must not be waited on.
    QTest::newRow("no body for 204")
        << raw("HTTP/1.1 204 No Content\r\n\r\n", true) << 100 << QByteArray() << 0;
    // Only 5 of the promised 50 bytes arrive. A short body is an error, not a partial result: an
    // invalid response if the connection ends, a Timeout in the next row, where it stays open.
    QTest::newRow("Content-Length, then cut off")
        << raw("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n4.0.0") << 100 << QByteArray()
        << ErrorNumber::InvalidServerResponse;
    QTest::newRow("Content-Length, then silence")
        << raw("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n4.0.0", true) << 100 << QByteArray()
        << ErrorNumber::Timeout;
    // "zz" is no hexadecimal number, so the chunk's length cannot be known.
    QTest::newRow("broken chunk size")
        << raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n4.0.0\r\n0\r\n\r\n")
        << 100 << QByteArray() << ErrorNumber::InvalidServerResponse;
    QTest::newRow("bad Content-Length")
        << raw("HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n4.0.0") << 100 << QByteArray()
        << ErrorNumber::InvalidServerResponse;
}

// Both outcomes go through one try block, so an error counts whether Send or ReadResponseBody
// raises it.
void tst_HttpRequest::body()
{
    QFETCH(Answer, answer);
    QFETCH(int, maxBytes);
    QFETCH(QByteArray, body);
    QFETCH(qint32, number);
    m_server->setDefaultAnswer(answer);

    HttpRequest request;
    request.setTimeouts({5000, 5000, 300});
    request.Open("GET", url("/quillbox/version.txt"));
    try {
        request.Send({});
        QCOMPARE(request.ReadResponseBody(maxBytes), body);
        // Fails a row that expects an error but got none; such rows expect an empty body, so the
        // comparison above could pass for them.
        QCOMPARE(number, 0);
    } catch (const QuillboxError& e) {
        QCOMPARE(e.number(), number);
    }
}

// Runs the tests under a QCoreApplication, with no display needed. The moc file is included after
// it because the Q_OBJECT class is declared in this source and not in a header.
QTEST_GUILESS_MAIN(tst_HttpRequest)
#include "tst_HttpRequest.moc"

/*
 * Drives HttpRequest against real servers on the loopback interface and checks an exchange from
 * both ends: what the caller gets back, and what the server recorded. A test sets the server's
 * answers first, then calls Open, optionally SetRequestHeader, then Send, and after that reads
 * Status or ReadResponseBody. Failures arrive as QuillboxError and are compared with the
 * UserErrors entries by number and, mostly, by text. A fresh server stands behind each data row,
 * so request counts start from zero and can show that nothing was sent twice. Several tests also
 * measure elapsed time, because a right error that comes too late is still a failure.
 */
#include "BrokenHttp2Server.h"
#include "ClosedPort.h"
#include "TestCa.h"
#include "UserErrors.h"
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <memory>
#include <optional>

#include "LoopbackHttpServer.h"
#include "net/HttpRequest.h"

using Answer = LoopbackHttpServer::Answer;

// Qt Test finds the private slots by name: a slot ending in _data fills the table for the slot
// without that ending, which then runs once per row. The two names must stay in step, or QFETCH
// finds no columns.
class tst_HttpRequest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void postReachesServer_data();
    void postReachesServer();
    void requestHeaders();
    void status_data();
    void status();
    void errors_data();
    void errors();
    void transferErrors_data();
    void transferErrors();
    void timeouts_data();
    void timeouts();
    void certificates_data();
    void certificates();
    void redirects_data();
    void redirects();
    void redirectFromHttpsToHttpIsNotFollowed();
    void cookiesLastOneExchange();
    void reusedForAnotherExchange();
    void connectionKeptOnceTheBodyIsRead_data();
    void connectionKeptOnceTheBodyIsRead();
    void misuse();
    void body_data();
    void body();
    void bodyLimitEndsTheWait_data();
    void bodyLimitEndsTheWait();
    void errorIsTheExchangesOwn();

private:
    // Builds on the address the server reports at the moment of the call. A test that switches the
    // server to TLS therefore does so before calling this. The path brings its own leading slash.
    QUrl url(const QString& path) const { return QUrl(m_server->url() + path); }

    // Exists only between init and cleanup. Being replaced for each row, it carries no answers or
    // recorded requests from one row to the next.
    std::unique_ptr<LoopbackHttpServer> m_server;
};

// Lets an Answer be stored in a QVariant, which is how addColumn and QFETCH move table cells. The
// macro has to stand outside any namespace.
Q_DECLARE_METATYPE(Answer)

namespace {

// The body is never empty, even for a 302 or a 500, so a client that follows a redirect also has a
// page to get past before the next hop.
Answer withStatus(int status, QList<LoopbackHttpServer::Header> headers = {})
{
    Answer a;
    a.status = status;
    a.headers = std::move(headers);
    a.body = "<html>page</html>";
    return a;
}

// The location is handed on as it stands, with no escaping, so that rows can put raw bytes over
// 0x7F into it.
Answer redirectTo(int status, const QByteArray& location)
{
    return withStatus(status, {{"Location", location}});
}

// Replaces the composed answer with exact bytes, for heads that are malformed, cut short or oddly
// framed. With keepOpen the rows count on silence after the bytes, which ends in a time-out;
// without it they count on the connection closing, which ends in a drop or marks the end of a
// body.
Answer raw(const QByteArray& bytes, bool keepOpen = false)
{
    Answer a;
    a.raw = bytes;
    a.neverAnswer = keepOpen;
    return a;
}

// A chain of `hops` redirects /r0 -> /r1 -> ... -> `last`, whose `endPath` answers 200.
void chain(LoopbackHttpServer& server, int hops, int status, const QByteArray& last = "/end",
           const QByteArray& endPath = "/end")
{
    // With hops = 2, /r0 points to /r1 and /r1 points to `last`; with hops = 1, /r0 points
    // straight to `last`. `last` and `endPath` are separate because a Location with raw bytes
    // reaches the server in escaped form, and the answer has to be filed under the path the server
    // sees.
    for (int i = 0; i < hops; ++i) {
        const QByteArray next = i + 1 == hops ? last : "/r" + QByteArray::number(i + 1);
        server.setAnswer("/r" + QByteArray::number(i), redirectTo(status, next));
    }
    server.setAnswer(endPath, withStatus(200));
}

} // namespace

void tst_HttpRequest::initTestCase()
{
    // Runs once before all the tests. The https rows that expect success depend on it, and if it
    // fails Qt Test runs none of the test functions.
    QVERIFY(TrustTestCa());
}

void tst_HttpRequest::init()
{
    // Runs before each data row, not just each test function. If listening fails, the row is not
    // run, so the tests can use m_server without a check.
    m_server = std::make_unique<LoopbackHttpServer>();
    QVERIFY(m_server->listen());
}

void tst_HttpRequest::cleanup()
{
    // Runs after a failed row as well, so a QVERIFY that returns early leaves no server behind for
    // the next one.
    m_server.reset();
}

void tst_HttpRequest::postReachesServer_data()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("http") << false;
    QTest::newRow("https") << true;
}

void tst_HttpRequest::postReachesServer()
{
    QFETCH(bool, tls);
    // Has to precede the call to url() below, which takes the scheme and port from the server.
    if (tls)
        QVERIFY(ServeTls(*m_server, QStringLiteral("server")));
    // Every byte value the form could carry, separators included.
    const QByteArray body = "phone=79171230045&sendtext=a%26b+c%3D%25&x=41&y=9\xff\x01";

    HttpRequest request;
    request.Open("POST", url("/sms/cgi.exe?function=sms_send"));
    request.SetRequestHeader("Content-Type", "application/x-www-form-urlencoded");
    request.Send(body);
    // Send has already waited for the answer, and other tests read Status straight after it. The
    // call is made here to show that it is accepted at this point and leaves the status as it was.
    request.WaitForResponse();
    QCOMPARE(request.Status(), 200);

    // An exact count, since a form posted twice would mean a message sent twice.
    QCOMPARE(m_server->requests().size(), 1);
    const auto& seen = m_server->requests().first();
    QCOMPARE(seen.method, QByteArray("POST"));
    QCOMPARE(seen.target, QByteArray("/sms/cgi.exe?function=sms_send"));
    QCOMPARE(seen.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
    // The value alone would not reveal a duplicate, so the number of headers is checked beside it.
    QCOMPARE(seen.headerCount("Content-Type"), 1);
    // The test never sets this header: the client has to derive it from the bytes of the body,
    // including the two at the end that are not printable text.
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
    // The stack frames the request itself; a caller's length could only be wrong.
    request.SetRequestHeader("Content-Length", "999");
    request.Send({});
    QCOMPARE(request.Status(), 200);

    const auto& seen = m_server->requests().first();
    QCOMPARE(seen.method, QByteArray("GET"));
    QCOMPARE(seen.headerCount("User-Agent"), 1);
    QCOMPARE(seen.header("User-Agent"), QByteArray("API-Guide test program"));
    QCOMPARE(seen.headerCount("Pragma"), 1);
    QCOMPARE(seen.header("Pragma"), QByteArray("no-cache"));
    // A request without a body may leave the length out or give it as 0. Either shows that the 999
    // set above was not sent.
    QVERIFY(seen.header("Content-Length").isEmpty() || seen.header("Content-Length") == "0");
    QVERIFY(seen.body.isEmpty());
}

void tst_HttpRequest::status_data()
{
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<int>("status");

    // A status the server chose is a result and not a failure: 404 and 500 come back from Status
    // just as 200 does, and Send does not throw for them.
    QTest::newRow("200") << withStatus(200) << 200;
    QTest::newRow("500") << withStatus(500) << 500;
    QTest::newRow("404") << withStatus(404) << 404;
    QTest::newRow("201 is not 200") << withStatus(201) << 201;
    // A redirect that cannot be followed, for want of a target or because the scheme is not http
    // or https, is handed to the caller as the final answer.
    QTest::newRow("302 without a Location is the answer") << withStatus(302) << 302;
    QTest::newRow("302 to an unknown scheme is the answer")
        << redirectTo(302, "ftp://127.0.0.1/x") << 302;
    Answer late = withStatus(200);
    // The server's own timer has to run while Send waits, or this answer never comes.
    late.delayMs = 100;
    QTest::newRow("answer after a delay") << late << 200;
    // Old servers end lines with a bare line feed and speak HTTP/1.0; both are accepted, unlike
    // the garbage in errors_data.
    QTest::newRow("HTTP/1.0, bare line feeds") << raw("HTTP/1.0 200 OK\nServer: old\n\n") << 200;
    QTest::newRow("no reason phrase") << raw("HTTP/1.1 204\r\n\r\n") << 204;
    // A complete head is enough for a status. The 100 promised bytes never arrive, and that must
    // not turn the 200 into an error from Send.
    QTest::newRow("headers only, body never comes")
        << raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", true) << 200;
}

void tst_HttpRequest::status()
{
    QFETCH(Answer, answer);
    QFETCH(int, status);
    m_server->setDefaultAnswer(answer);

    HttpRequest request;
    // The values are the connect, send and receive time-outs in milliseconds. The last is short to
    // bound the row whose body never comes, yet ten times the 100 ms of the delayed answer.
    request.setTimeouts({5000, 5000, 1000});
    request.Open("POST", url("/send_sms/"));
    request.SetRequestHeader("Content-Type", "application/x-www-form-urlencoded");
    request.Send("a=1");
    request.WaitForResponse();
    QCOMPARE(request.Status(), status);
    // One request also proves that the 302 rows were not followed and that nothing was tried a
    // second time.
    QCOMPARE(m_server->requests().size(), 1);
    QCOMPARE(m_server->requests().first().target, QByteArray("/send_sms/"));
}

void tst_HttpRequest::errors_data()
{
    QTest::addColumn<QString>("root"); // empty: the test server; "h2-only": BrokenHttp2Server
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<UserError>("error");

    using namespace UserErrors;
    // The port is chosen while the table is built. The rows that name a root of their own leave
    // the Answer empty, as they do not talk to the test server.
    QTest::newRow("refused") << QStringLiteral("http://127.0.0.1:%1").arg(ClosedPort()) << Answer{}
                             << Refused;
    // The .invalid top-level domain is reserved and never resolves, so the row does not depend on
    // what names happen to exist.
    QTest::newRow("unresolvable") << QStringLiteral("http://nonexistent.invalid") << Answer{}
                                  << NotResolved;
    Answer silent;
    silent.neverAnswer = true;
    QTest::newRow("never answers") << QString() << silent << Timeout;
    Answer dropped;
    dropped.drop = true;
    QTest::newRow("dropped") << QString() << dropped << Dropped;
    // An answer that is not HTTP/1.1 is an invalid answer, not a broken connection.
    QTest::newRow("garbage") << QString() << raw("garbage\r\n\r\n") << InvalidAnswer;
    // The line is complete but its code is not a number, so it is an invalid answer. In the next
    // row the head is well formed as far as it goes and the connection ends inside it, which
    // counts as dropped.
    QTest::newRow("bad status code")
        << QString() << raw("HTTP/1.1 2x0 OK\r\n\r\n") << InvalidAnswer;
    QTest::newRow("headers cut short")
        << QString() << raw("HTTP/1.1 200 OK\r\nContent-Le") << Dropped;
    // A head past its limit is not waited for: it is no answer a server may give.
    QTest::newRow("endless headers")
        << QString() << raw("HTTP/1.1 200 OK\r\nX-Long: " + QByteArray(200000, 'a'), true)
        << InvalidAnswer;
    // Pairs with the row above: 200000 bytes pass the limit on a head and fail at once, while
    // 20000 stay under it, so the client keeps waiting until the receive time-out. A changed limit
    // has to stay between the two.
    QTest::newRow("head below its limit, then silence")
        << QString() << raw("HTTP/1.1 200 OK\r\nX-Long: " + QByteArray(20000, 'a'), true)
        << Timeout;
    QTest::newRow("status line, then silence")
        << QString() << raw("HTTP/1.1 200 OK\r\n", true) << Timeout;
    // Never spoken to in HTTP/2: its answer to the HTTP/1.1 request is not HTTP/1.1.
    QTest::newRow("server that offers only HTTP/2")
        << QStringLiteral("h2-only") << Answer{} << InvalidAnswer;
}

void tst_HttpRequest::errors()
{
    QFETCH(QString, root);
    QFETCH(Answer, answer);
    QFETCH(UserError, error);
    m_server->setDefaultAnswer(answer);
    BrokenHttp2Server broken;
    // Remembered here because root is overwritten with a real address just below, and the check
    // after the exchange still needs to know which row this is.
    const bool h2Only = root == QLatin1String("h2-only");
    if (root.isEmpty()) {
        root = m_server->url();
    } else if (h2Only) {
        QVERIFY(broken.listenOnLoopback());
        root = broken.url();
    }

    HttpRequest request;
    // The receive time-out is short because the silent rows wait it out in full; connecting and
    // sending are given ample time, so they do not end a row first.
    request.setTimeouts({5000, 5000, 300});
    request.Open("POST", QUrl(root + QStringLiteral("/send_sms/")));
    request.SetRequestHeader("Content-Type", "application/x-www-form-urlencoded");
    try {
        request.Send("a=1");
        // Reached only when Send returned normally. The status goes into the message to show what
        // was taken for a good answer.
        QFAIL(qPrintable(QStringLiteral("no error, status %1").arg(request.Status())));
    } catch (const QuillboxError& e) {
        QCOMPARE(e.number(), error.number);
        QCOMPARE(e.description(), error.text());
    }
    // Looks at the bytes on the wire: the request line must be HTTP/1.1 even towards a server that
    // offers nothing but HTTP/2. The failure message is cut to 40 bytes to stay readable.
    if (h2Only)
        QVERIFY2(broken.received().startsWith("POST /send_sms/ HTTP/1.1\r\n"),
                 broken.received().left(40).constData());
    // Nothing to report a status from.
    QVERIFY_THROWS_EXCEPTION(QuillboxError, request.Status());
    // Whatever broke, the form went out once at most: the stack never posts it again itself.
    QVERIFY(m_server->requests().size() <= 1);
}

void tst_HttpRequest::timeouts_data()
{
    // Each phase has a time-out of its own. In each row the phase that stalls has the short
    // one and the other two are long and differ, so a phase timed with another phase's value
    // overruns the bound.
    QTest::addColumn<QString>("scheme"); // "sink": http to a server that reads nothing
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("connectMs");
    QTest::addColumn<int>("sendMs");
    QTest::addColumn<int>("receiveMs");
    // Tells which call has to time out: false for Send, true when Send should return on a whole
    // head and ReadResponseBody should run into the silence.
    QTest::addColumn<bool>("duringBody");

    // A plain server that never speaks: an https client waits for its handshake in vain.
    QTest::newRow("TLS handshake never answered")
        << "https" << raw(QByteArray(), true) << QByteArray() << 300 << 20000 << 40000 << false;
    // More than the socket buffers on both sides hold, to a server that reads nothing.
    QTest::newRow("form never read") << "sink" << Answer{} << QByteArray(32 * 1024 * 1024, 'a')
                                     << 40000 << 300 << 20000 << false;
    // The connection is made and the form is read, so only the receiving phase is left to stall,
    // and it has the 300 ms.
    Answer silent;
    silent.neverAnswer = true;
    QTest::newRow("answer never comes")
        << "http" << silent << QByteArray("a=1") << 20000 << 40000 << 300 << false;
    QTest::newRow("status line, then silence")
        << "http" << raw("HTTP/1.1 200 OK\r\n", true) << QByteArray("a=1") << 40000 << 20000 << 300
        << false;
    // The head whole, then not a byte of the body: the silence after a head is the
    // receiving phase's, not the connection's.
    QTest::newRow("head, then silence")
        << "http" << raw("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n", true) << QByteArray()
        << 20000 << 40000 << 300 << true;
    QTest::newRow("answer stops midway")
        << "http" << raw("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n4.0", true) << QByteArray()
        << 20000 << 40000 << 300 << true;
}

void tst_HttpRequest::timeouts()
{
    QFETCH(QString, scheme);
    QFETCH(Answer, answer);
    QFETCH(QByteArray, body);
    QFETCH(int, connectMs);
    QFETCH(int, sendMs);
    QFETCH(int, receiveMs);
    QFETCH(bool, duringBody);
    // Far below the long time-outs, far above the short one.
    constexpr qint64 BoundMs = 8000;
    QString host = m_server->hostAndPort();
    // Takes connections into its backlog and never reads from them.
    QTcpServer sink;
    // "sink" is no real scheme but a mark for this row. It is turned into http once the address of
    // the silent listener is known.
    if (scheme == QLatin1String("sink")) {
        QVERIFY(sink.listen(QHostAddress::LocalHost));
        // Its connections stay in the kernel's queue, never read by a socket of this process.
        sink.pauseAccepting();
        host = QStringLiteral("127.0.0.1:%1").arg(sink.serverPort());
        scheme = QStringLiteral("http");
    }
    m_server->setDefaultAnswer(answer);

    HttpRequest request;
    request.setTimeouts({connectMs, sendMs, receiveMs});
    // The rows that send no form use GET; a non-empty body makes the request a POST.
    request.Open(body.isEmpty() ? "GET" : "POST",
                 QUrl(scheme + QStringLiteral("://") + host + QStringLiteral("/v")));
    QElapsedTimer elapsed;
    elapsed.start();
    try {
        request.Send(body);
        // Fails the rows in which Send itself should have thrown, such as the unanswered
        // handshake.
        QVERIFY(duringBody);
        // Asks for more than the 50 bytes the head promises, so the call cannot be satisfied by
        // the few that came: after "4.0" it still lacks 47.
        request.ReadResponseBody(100);
        QFAIL("no time-out");
    } catch (const QuillboxError& e) {
        QCOMPARE(e.number(), UserErrors::Timeout.number);
        QCOMPARE(e.description(), UserErrors::Timeout.text());
    }
    // Every phase reports the same Timeout error, so only the clock tells which value was used. A
    // handshake timed with the 20000 ms meant for sending would give the right error and fail
    // here.
    QVERIFY2(elapsed.elapsed() < BoundMs, qPrintable(QString::number(elapsed.elapsed())));
}

void tst_HttpRequest::certificates_data()
{
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<QString>("reason"); // told after the description; empty: accepted

    QTest::newRow("trusted") << QStringLiteral("server") << QString();
    QTest::newRow("self-signed") << QStringLiteral("self-signed")
                                 << QStringLiteral("сертификат сервера не является доверенным");
    QTest::newRow("another name") << QStringLiteral("wrong-name")
                                  << QStringLiteral("сертификат сервера выдан для другого имени");
    QTest::newRow("expired") << QStringLiteral("expired")
                             << QStringLiteral("срок действия сертификата сервера истёк");
    QTest::newRow("not yet valid") << QStringLiteral("not-yet-valid")
                                   << QStringLiteral("сертификат сервера ещё не действителен");
}

void tst_HttpRequest::certificates()
{
    QFETCH(QString, certificate);
    QFETCH(QString, reason);
    // Comes before url() so that the request goes to the https address.
    QVERIFY(ServeTls(*m_server, certificate));

    HttpRequest request;
    request.setTimeouts({5000, 5000, 5000});
    request.Open("POST", url("/sms/"));
    request.SetRequestHeader("Content-Type", "application/x-www-form-urlencoded");
    try {
        request.Send("a=1");
        // Send returned, so the certificate was accepted; that is right only for the row without a
        // reason.
        QVERIFY2(reason.isEmpty(), "a refused certificate was accepted");
        QCOMPARE(request.Status(), 200);
        QCOMPARE(m_server->requests().size(), 1);
    } catch (const QuillboxError& e) {
        // The opposite case: if the trusted certificate is refused, the description goes into the
        // message to say why.
        QVERIFY2(!reason.isEmpty(), qPrintable(e.description()));
        QCOMPARE(e.number(), UserErrors::Tls.number);
        // The user is told the general TLS text and, after a colon, the particular reason. The
        // comparison is exact, so rewording either part means changing the table too.
        QCOMPARE(e.description(), UserErrors::Tls.text() + QStringLiteral(": ") + reason);
        // Refused before a byte of the form left the machine.
        QCOMPARE(m_server->requests().size(), 0);
    }
}

void tst_HttpRequest::redirects_data()
{
    QTest::addColumn<int>("redirect");
    QTest::addColumn<int>("hops");
    QTest::addColumn<int>("status");           // final; 0 for the too-many error
    QTest::addColumn<QByteArray>("endMethod"); // how the end was asked for
    QTest::addColumn<QByteArray>("last");      // the last hop's Location
    QTest::addColumn<QByteArray>("endPath");   // the path the server saw for it

    const QByteArray end = "/end";
    // 301, 302 and 303 turn the POST into a GET without a body, while 307 and 308 repeat the
    // method and the form. The table fixes that split.
    QTest::newRow("302 to a page answering 200")
        << 302 << 1 << 200 << QByteArray("GET") << end << end;
    QTest::newRow("301 becomes a GET") << 301 << 1 << 200 << QByteArray("GET") << end << end;
    QTest::newRow("303 becomes a GET") << 303 << 1 << 200 << QByteArray("GET") << end << end;
    QTest::newRow("307 posts again") << 307 << 1 << 200 << QByteArray("POST") << end << end;
    QTest::newRow("308 posts again") << 308 << 1 << 200 << QByteArray("POST") << end << end;
    // This row and the next mark the boundary: ten redirects are followed, the eleventh is an
    // error.
    QTest::newRow("10 hops are followed") << 302 << 10 << 200 << QByteArray("GET") << end << end;
    QTest::newRow("11 hops are too many") << 302 << 11 << 0 << QByteArray() << end << end;
    // A raw byte over 0x7F goes as its own escape, as browsers and curl send it.
    QTest::newRow("a raw byte in the Location")
        << 302 << 1 << 200 << QByteArray("GET") << QByteArray("/\xE9/end")
        << QByteArray("/%E9/end");
    QTest::newRow("raw UTF-8 in the Location")
        << 302 << 1 << 200 << QByteArray("GET") << QByteArray("/\xC3\xA9/end")
        << QByteArray("/%C3%A9/end");
}

void tst_HttpRequest::redirects()
{
    QFETCH(int, redirect);
    QFETCH(int, hops);
    QFETCH(int, status);
    QFETCH(QByteArray, endMethod);
    QFETCH(QByteArray, last);
    QFETCH(QByteArray, endPath);
    chain(*m_server, hops, redirect, last, endPath);
    const QByteArray form = "To=79171230045&Msg=Privet";

    HttpRequest request;
    request.setTimeouts({5000, 5000, 5000});
    request.Open("POST", url("/r0"));
    request.SetRequestHeader("Content-Type", "application/x-www-form-urlencoded");
    // Zero is not a status here but a mark for the row in which Send must throw.
    if (status == 0) {
        try {
            request.Send(form);
            QFAIL("eleven redirects were followed");
        } catch (const QuillboxError& e) {
            QCOMPARE(e.number(), UserErrors::TooManyRedirects.number);
            QCOMPARE(e.description(), UserErrors::TooManyRedirects.text());
        }
        // With 11 hops the server answers /r0 to /r10, eleven requests in all. The eleventh
        // redirect raises the error before its target is asked for, so the end page sees none.
        QCOMPARE(m_server->requests().size(), hops);
        QCOMPARE(m_server->requestsTo(endPath).size(), 0);
        return;
    }
    request.Send(form);
    QCOMPARE(request.Status(), status);

    // One request per redirect and one for the end: ten hops give /r0 to /r9 plus the end page,
    // eleven requests.
    QCOMPARE(m_server->requests().size(), hops + 1);
    QCOMPARE(m_server->requestsTo("/r0").size(), 1);
    QCOMPARE(m_server->requestsTo("/r0").first().method, QByteArray("POST"));
    QCOMPARE(m_server->requestsTo("/r0").first().body, form);
    // Looked up under the escaped path. If the raw byte were encoded in another way, the request
    // would be filed elsewhere and the size would not be 1.
    const auto end = m_server->requestsTo(endPath);
    QCOMPARE(end.size(), 1);
    QCOMPARE(end.first().method, endMethod);
    // A repeated POST needs its Content-Type as well as its body, or the server could not parse
    // the form.
    if (endMethod == "POST") {
        QCOMPARE(end.first().body, form);
        QCOMPARE(end.first().header("Content-Type"),
                 QByteArray("application/x-www-form-urlencoded"));
    } else {
        // Once the redirect has become a GET, the header that described the form must go along
        // with the form.
        QVERIFY(end.first().body.isEmpty());
        QCOMPARE(end.first().headerCount("Content-Type"), 0);
    }
}

void tst_HttpRequest::redirectFromHttpsToHttpIsNotFollowed()
{
    LoopbackHttpServer plain;
    QVERIFY(plain.listen());
    // The TLS switch precedes the answers below, because their Location values contain this
    // server's address.
    QVERIFY(ServeTls(*m_server, QStringLiteral("server")));
    m_server->setAnswer("/sms/", redirectTo(302, plain.url().toLatin1() + "/result"));
    m_server->setAnswer("/up", redirectTo(302, m_server->url().toLatin1() + "/sms/"));
    plain.setAnswer("/up", redirectTo(302, m_server->url().toLatin1() + "/done"));

    HttpRequest request;
    request.Open("POST", url("/sms/"));
    request.Send("a=1");
    // The redirect itself is the result. The plain server saw no request at all, so nothing from
    // the encrypted exchange was carried over in clear text.
    QCOMPARE(request.Status(), 302);
    QCOMPARE(plain.requests().size(), 0);

    // Up from http to https is followed.
    request.Open("GET", QUrl(plain.url() + QStringLiteral("/up")));
    // /done has no answer of its own, so the server's default 200 ends this exchange. The same
    // object is used again, which a new Open allows.
    request.Send({});
    QCOMPARE(request.Status(), 200);
    QCOMPARE(m_server->requestsTo("/done").size(), 1);
}

void tst_HttpRequest::cookiesLastOneExchange()
{
    // The redirect sets the cookie, so it is already due on the very next hop, within one Send.
    m_server->setAnswer(
        "/sms/", withStatus(302, {{"Location", "/result"}, {"Set-Cookie", "session=abc; Path=/"}}));
    HttpRequest request;
    request.Open("POST", url("/sms/"));
    request.Send("a=1");
    QCOMPARE(request.Status(), 200);
    // The result page of the same exchange sees the cookie the form set ...
    QCOMPARE(m_server->requestsTo("/result").first().header("Cookie"), QByteArray("session=abc"));

    // ... the next send does not.
    request.Open("POST", url("/sms/"));
    request.Send("a=2");
    // last() picks the request of the second send. The first one had set the same cookie, so a jar
    // kept between exchanges would show up here.
    QCOMPARE(m_server->requestsTo("/sms/").last().headerCount("Cookie"), 0);
}

void tst_HttpRequest::reusedForAnotherExchange()
{
    m_server->setAnswer("/first", withStatus(500));
    m_server->setAnswer("/second", withStatus(200));

    HttpRequest request;
    // Begins with an exchange that fails to connect: a new Open has to clear the failure as well
    // as the headers and the body.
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

    // The failed exchange went to another port, so just the two later forms are counted.
    QCOMPARE(m_server->requests().size(), 2);
    QCOMPARE(m_server->requests()[0].body, QByteArray("x=1"));
    QCOMPARE(m_server->requests()[1].body, QByteArray("x=22"));
    // Each exchange starts afresh: no header of the one before is carried over.
    QCOMPARE(m_server->requests()[1].headerCount("Content-Type"), 1);
    QCOMPARE(m_server->requests()[1].header("Content-Type"), QByteArray("text/plain"));
}

void tst_HttpRequest::connectionKeptOnceTheBodyIsRead_data()
{
    QTest::addColumn<qsizetype>("bodyLimit");
    QTest::addColumn<int>("pageBytes");
    // Two means that the second form needed a new connection; one means that it went over the
    // connection the first had used.
    QTest::addColumn<int>("connections"); // for two forms

    QTest::newRow("nothing kept, the page read to its end") << qsizetype(0) << 2000 << 1;
    QTest::newRow("all kept, the page read to its end") << qsizetype(64 * 1024) << 2000 << 1;
    // Read for at most 64 KiB, then the connection goes with the rest of the page.
    QTest::newRow("nothing kept, the page past what is read") << qsizetype(0) << 100 * 1024 << 2;
}

void tst_HttpRequest::connectionKeptOnceTheBodyIsRead()
{
    QFETCH(qsizetype, bodyLimit);
    QFETCH(int, pageBytes);
    QFETCH(int, connections);
    Answer page = withStatus(200);
    page.body = QByteArray(pageBytes, 'x');
    m_server->setAnswer("/sms/", page);
    int accepted = 0;
    // Serves as the context of the connection below. Declared after `accepted`, it is destroyed
    // first, so the lambda cannot touch the counter once that is gone.
    QObject counting;
    // Counts TCP connections at the listening socket inside the loopback server, since the list of
    // requests does not tell which connection each came over.
    connect(m_server->findChild<QTcpServer*>(), &QTcpServer::newConnection, &counting,
            [&accepted] { ++accepted; });

    HttpRequest request;
    request.setTimeouts({5000, 5000, 5000});
    request.setBodyLimit(bodyLimit);
    // Both forms go through one HttpRequest. The body is never asked for, so whether the
    // connection can be kept depends on what the request reads of the page by itself.
    for (const QByteArray& form : {QByteArray("a=1"), QByteArray("a=2")}) {
        request.Open("POST", url("/sms/"));
        request.Send(form);
        QCOMPARE(request.Status(), 200);
    }
    QCOMPARE(m_server->requestsTo("/sms/").size(), 2);
    QCOMPARE(m_server->requestsTo("/sms/").last().body, QByteArray("a=2"));
    QCOMPARE(accepted, connections);
}

void tst_HttpRequest::misuse()
{
    HttpRequest request;
    // Calls out of order throw instead of doing nothing: there is no exchange to send or to report
    // on before the first Open.
    QVERIFY_THROWS_EXCEPTION(QuillboxError, request.Send("a=1"));
    QVERIFY_THROWS_EXCEPTION(QuillboxError, request.Status());
    QVERIFY_THROWS_EXCEPTION(QuillboxError, request.Open("POST", QUrl("ftp://127.0.0.1/")));
    QVERIFY_THROWS_EXCEPTION(QuillboxError, request.Open("POST", QUrl("not a url")));
    // A space ends the method in a request line, so a method containing one would shift the target
    // that follows.
    QVERIFY_THROWS_EXCEPTION(QuillboxError, request.Open("PO ST", url("/")));

    request.Open("POST", url("/sms/"));
    // Opened but not yet sent, so there is still no status.
    QVERIFY_THROWS_EXCEPTION(QuillboxError, request.Status());
    // A header value must not be able to smuggle a header or a second request in.
    QVERIFY_THROWS_EXCEPTION(QuillboxError,
                             request.SetRequestHeader("X-A", "1\r\nX-Injected: yes"));
    QVERIFY_THROWS_EXCEPTION(QuillboxError, request.SetRequestHeader("X-A\r\nX-B", "1"));
    // The length is given explicitly, as the constructor would otherwise stop at the zero byte and
    // the value would be an innocent "1".
    QVERIFY_THROWS_EXCEPTION(QuillboxError, request.SetRequestHeader("X-A", QByteArray("1\0", 2)));
    // The refused headers leave the exchange usable: it is sent without them, as the counts at the
    // end confirm.
    request.Send("a=1");
    QCOMPARE(request.Status(), 200);
    // Open allows one Send. A second needs a new Open, which keeps the same form from going out
    // twice by mistake.
    QVERIFY_THROWS_EXCEPTION(QuillboxError, request.Send("a=1"));

    QCOMPARE(m_server->requests().size(), 1);
    QCOMPARE(m_server->requests().first().headerCount("X-Injected"), 0);
    QCOMPARE(m_server->requests().first().headerCount("X-A"), 0);
}

void tst_HttpRequest::body_data()
{
    QTest::addColumn<Answer>("answer");
    // The most ReadResponseBody may return. When it is reached, the call succeeds without waiting
    // for the rest of the body.
    QTest::addColumn<int>("maxBytes");
    QTest::addColumn<QByteArray>("body"); // expected
    QTest::addColumn<qint32>("number");   // expected error, 0 for none

    Answer plain = withStatus(200);
    plain.body = "4.0.0\r\n";
    QTest::newRow("Content-Length") << plain << 100 << QByteArray("4.0.0\r\n") << 0;
    // The body of an error page can be read like any other; of its 300 bytes the first 100 are
    // returned.
    Answer long404 = withStatus(404);
    long404.body = QByteArray(300, 'x');
    QTest::newRow("longer than wanted") << long404 << 100 << QByteArray(100, 'x') << 0;
    Answer huge = withStatus(200);
    huge.body = "4.0.0" + QByteArray(8 * 1024 * 1024, 'x');
    QTest::newRow("far longer than wanted") << huge << 5 << QByteArray("4.0.0") << 0;
    // Without a Content-Length or chunks, the close of the connection is the regular end of the
    // body and not an error.
    QTest::newRow("until close") << raw("HTTP/1.0 200 OK\r\n\r\n3.9.9 4.0.0") << 100
                                 << QByteArray("3.9.9 4.0.0") << 0;
    // The first chunk has 4 bytes, "3.9.", and its extension is skipped. The second has A, that is
    // 10, bytes: "9 4.0.0 4.". Joined they give the 14 expected, with no trace of the framing. The
    // split falls inside a version number on purpose of the check.
    QTest::newRow("chunked") << raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                    "4;ext=1\r\n3.9.\r\nA\r\n9 4.0.0 4.\r\n0\r\n\r\n")
                             << 100 << QByteArray("3.9.9 4.0.0 4.") << 0;
    // The closing chunk never comes and the connection stays open. The five bytes asked for are
    // there, so the read has to end without it.
    QTest::newRow("chunked, enough before the end")
        << raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n4.0.0\r\n", true) << 5
        << QByteArray("4.0.0") << 0;
    // A 204 has no body by definition. Waiting for one on this open connection would end in a
    // time-out instead of an empty result.
    QTest::newRow("no body for 204")
        << raw("HTTP/1.1 204 No Content\r\n\r\n", true) << 100 << QByteArray() << 0;
    // Only 5 of the 50 promised bytes came. A body cut short is an error, and the part that did
    // arrive is not passed off as the whole.
    QTest::newRow("Content-Length, then cut off")
        << raw("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n4.0.0") << 100 << QByteArray()
        << UserErrors::Dropped.number;
    QTest::newRow("Content-Length, then silence")
        << raw("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n4.0.0", true) << 100 << QByteArray()
        << UserErrors::Timeout.number;
}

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
        // Catches a row that expected an error and got none. In the handler below, a row that
        // expected 0 fails in the same way.
        QCOMPARE(number, 0);
    } catch (const QuillboxError& e) {
        QCOMPARE(e.number(), number);
    }
}

// Failures Qt reports that no loopback server can bring about any more (a protocol failure:
// Qt 6.4 gives it only over HTTP/2, which Quillbox does not speak) still read as users know them.
void tst_HttpRequest::transferErrors_data()
{
    QTest::addColumn<QAbstractSocket::SocketError>("error");
    QTest::addColumn<UserError>("expected");
    QTest::newRow("proxy not found")
        << QAbstractSocket::ProxyNotFoundError << UserErrors::NotResolved;
    QTest::newRow("proxy refused")
        << QAbstractSocket::ProxyConnectionRefusedError << UserErrors::Refused;
    // What our own tunnel reports for a proxy's 403 to CONNECT.
    QTest::newRow("proxy will not make the tunnel")
        << QAbstractSocket::SocketAccessError << UserErrors::Refused;
    QTest::newRow("proxy time-out")
        << QAbstractSocket::ProxyConnectionTimeoutError << UserErrors::Timeout;
    QTest::newRow("network unreachable") << QAbstractSocket::NetworkError << UserErrors::Refused;
    QTest::newRow("closed by the server")
        << QAbstractSocket::RemoteHostClosedError << UserErrors::Dropped;
}

void tst_HttpRequest::transferErrors()
{
    QFETCH(QAbstractSocket::SocketError, error);
    QFETCH(UserError, expected);
    // The mapping is called directly, with no exchange and no server. It returns the error instead
    // of throwing it.
    const QuillboxError e = HttpRequest::TransferError(error);
    QCOMPARE(e.number(), expected.number);
    QCOMPARE(e.description(), expected.text());
}

void tst_HttpRequest::bodyLimitEndsTheWait_data()
{
    QTest::addColumn<int>("bodyBytes"); // sent at once, of the 1000 promised; then silence

    // The limit set in the test is 100, so 101 is the smallest body that goes past it.
    QTest::newRow("one byte over") << 101;
    QTest::newRow("far over") << 900;
}

void tst_HttpRequest::bodyLimitEndsTheWait()
{
    QFETCH(int, bodyBytes);
    // Less than the flood guard would ever cut, on a connection that stays open and silent:
    // only the limit can end the wait before the 20 s of silence.
    QByteArray body(bodyBytes, 'v');
    // Seven bytes replace seven, so the body keeps its length and begins with recognisable text.
    body.replace(0, 7, "4.0.0\r\n");
    m_server->setDefaultAnswer(raw("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + body, true));

    HttpRequest request;
    request.setTimeouts({20000, 20000, 20000});
    // Set before Send, because it is Send whose wait the limit has to end.
    request.setBodyLimit(100);
    request.Open("GET", url("/quillbox/version.txt"));
    QElapsedTimer elapsed;
    elapsed.start();
    request.Send({});
    QVERIFY2(elapsed.elapsed() < 8000, qPrintable(QString::number(elapsed.elapsed())));
    QCOMPARE(request.Status(), 200);
    // Asks for the full 1000 and gets the first 100: what lies past the limit is not kept, however
    // much the caller wants.
    QCOMPARE(request.ReadResponseBody(1000), body.left(100));
}

void tst_HttpRequest::errorIsTheExchangesOwn()
{
    // Another exchange of the process meets a head without end while this one waits for a
    // server that then closes without an answer: each keeps its own error.
    LoopbackHttpServer flooding;
    QVERIFY(flooding.listen());
    Answer endless;
    // The head never ends, so the client has to give up on it by its own limit. The server's time
    // allowance of 60 s is three times the client's 20 s and does not come first.
    endless.misbehaviour = LoopbackHttpServer::Misbehaviour::EndlessHead;
    endless.limits.maxMs = 60000;
    flooding.setDefaultAnswer(endless);
    // A moment later, a few bytes of a status line, and the connection closes.
    Answer closes = raw("HTTP/1.1 2");
    // Long enough for the other exchange to start and fail while this one is still waiting, which
    // is the overlap the test is about.
    closes.delayMs = 1500;
    m_server->setDefaultAnswer(closes);

    // Stays empty if the timer never fired or the other Send returned without an error, and the
    // check at the end tells that apart from a wrong error.
    std::optional<QuillboxError> otherError;
    HttpRequest other;
    other.setTimeouts({5000, 5000, 20000, 20000});
    HttpRequest request;
    request.setTimeouts({5000, 5000, 20000, 20000});
    request.Open("POST", url("/sms/"));
    // The other exchange starts from within this one's wait, as the usage page loads beside
    // the form.
    QTimer::singleShot(0, this, [&] {
        // Runs inside request.Send, whose wait processes events. This Send waits in turn, nested
        // in the outer one, so the outer call cannot return before it does.
        other.Open("GET", QUrl(flooding.url() + QStringLiteral("/quillbox/hiddenpage.htm")));
        try {
            other.Send({});
        } catch (const QuillboxError& e) {
            // Stored and not let through: an exception must not leave a function the event loop
            // has called. It is compared after the outer exchange is over.
            otherError = e;
        }
    });
    try {
        request.Send("a=1");
        QFAIL("the server closed without an answer");
    } catch (const QuillboxError& e) {
        // The outer exchange ends after the inner one has failed, so an error state shared between
        // them would show here as an invalid answer.
        QCOMPARE(e.number(), UserErrors::Dropped.number);
        QCOMPARE(e.description(), UserErrors::Dropped.text());
    }
    QVERIFY(otherError);
    QCOMPARE(otherError->number(), UserErrors::InvalidAnswer.number);
    QCOMPARE(otherError->description(), UserErrors::InvalidAnswer.text());
}

// Provides a QCoreApplication, which sockets and timers need for their event loop, without
// requiring a display. The moc file is included because the Q_OBJECT class is defined in this
// source and not in a header.
QTEST_GUILESS_MAIN(tst_HttpRequest)
#include "tst_HttpRequest.moc"

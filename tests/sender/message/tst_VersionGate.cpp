/*
 * Runs VersionGate against a loopback HTTP server and checks when CheckVersion answers true: the
 * text 4.0.0 has to lie within the first 100 bytes of the version text, even under a 404 or 500
 * status. A test first gives the server its canned answers, then builds a gate on the server's
 * url, calls CheckVersion and reads the server's log of requests. A check also requests the usage
 * page but does not wait for it, so assertions about that page poll with QTRY macros while those
 * about the version text compare at once. The server is made anew for every data row, so request
 * counts start from zero.
 */
#include "ClosedPort.h"
#include "TestCa.h"
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <memory>

#include "LoopbackHttpServer.h"
#include "message/VersionGate.h"
#include "net/HttpExchange.h"

using Answer = LoopbackHttpServer::Answer;
// Lets Answer values pass through the test data tables, which store their cells by meta type.
Q_DECLARE_METATYPE(Answer)

namespace {

const QByteArray UsagePage = "/quillbox/hiddenpage.htm";
const QByteArray VersionText = "/quillbox/version.txt";

Answer text(const QByteArray& body, int status = 200)
{
    Answer a;
    a.status = status;
    a.headers = {{"Content-Type", "text/plain"}};
    a.body = body;
    return a;
}

// The bytes carry their own status line and framing, so a row can send chunks, leave out the
// length or promise more than it delivers.
Answer raw(const QByteArray& bytes)
{
    Answer a;
    a.raw = bytes;
    return a;
}

} // namespace

class tst_VersionGate : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void versionText_data();
    void versionText();
    void unreachable_data();
    void unreachable();
    void everyCallPingsAndFetches();
    void pingIsNotAwaited();
    void pageLoadsToItsEnd();
    void followsRedirect();
    void secureHomeSite_data();
    void secureHomeSite();

private:
    std::unique_ptr<LoopbackHttpServer> m_server;
};

// Runs once, before any test; if it fails, no test function runs. The row of secureHomeSite that
// expects success depends on this trust.
void tst_VersionGate::initTestCase()
{
    QVERIFY(TrustTestCa());
}

// Runs before each data row. The usage page gets a quick answer here, and tests that study the
// ping replace it.
void tst_VersionGate::init()
{
    m_server = std::make_unique<LoopbackHttpServer>();
    QVERIFY(m_server->listen());
    m_server->setAnswer(UsagePage, text("<html></html>"));
}

// Runs after the test function has returned, so a gate on its stack is destroyed before the server
// it talks to.
void tst_VersionGate::cleanup()
{
    m_server.reset();
}

void tst_VersionGate::versionText_data()
{
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<bool>("allowed");

    QTest::newRow("exactly 4.0.0") << text("4.0.0") << true;
    QTest::newRow("with a line break") << text("4.0.0\r\n") << true;
    QTest::newRow("inside a list") << text("3.9.9 4.0.0 4.1.0") << true;
    // The match is a plain substring search without token borders: skipping "v1" leaves "4.0.01",
    // which begins with 4.0.0.
    QTest::newRow("inside a longer token") << text("v14.0.01") << true;
    // 95 filler bytes and 5 of version make exactly 100, the last position that still counts.
    QTest::newRow("ends at byte 100") << text(QByteArray(95, 'x') + "4.0.0") << true;
    // One filler byte more, and the first 100 bytes end in "4.0.", so the version is not found.
    QTest::newRow("straddles byte 100") << text(QByteArray(96, 'x') + "4.0.0") << false;
    QTest::newRow("after byte 100") << text(QByteArray(200, ' ') + "4.0.0") << false;
    QTest::newRow("another version only") << text("4.0.1") << false;
    QTest::newRow("lower versions only") << text("3.9.9 4.0") << false;
    QTest::newRow("empty") << text("") << false;
    QTest::newRow("404 page naming 4.0.0") << text("Not found: 4.0.0", 404) << true;
    QTest::newRow("404 page") << text("<html>Not Found</html>", 404) << false;
    QTest::newRow("500 with the version") << text("4.0.0", 500) << true;
    // The version is split over chunks of 3 and 2 bytes, so it appears only once the chunk framing
    // has been removed.
    QTest::newRow("chunked") << raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: "
                                    "chunked\r\n\r\n3\r\n4.0\r\n2\r\n.0\r\n0\r\n\r\n")
                             << true;
    QTest::newRow("no length, ends with the connection")
        << raw("HTTP/1.0 200 OK\r\n\r\n4.0.0") << true;
    // A text cut off is taken as far as it came.
    QTest::newRow("cut off after the version")
        << raw("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n4.0.0") << true;
    // Only 4 of the 50 promised bytes arrive, and they do not complete the version.
    QTest::newRow("cut off inside the version")
        << raw("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n4.0.") << false;
}

void tst_VersionGate::versionText()
{
    QFETCH(Answer, answer);
    QFETCH(bool, allowed);
    m_server->setAnswer(VersionText, answer);

    VersionGate gate(m_server->url());
    gate.setTimeouts({5000, 5000, 5000});
    QCOMPARE(gate.CheckVersion(), allowed);

    const auto fetches = m_server->requestsTo(VersionText);
    // Also guards the calls to first() below: a failed QCOMPARE leaves the function, so they never
    // see an empty list.
    QCOMPARE(fetches.size(), 1);
    QCOMPARE(fetches.first().method, QByteArray("GET"));
    QCOMPARE(fetches.first().header("User-Agent"), QByteArray("API-Guide test program"));
    QCOMPARE(fetches.first().header("Cache-Control"), QByteArray("no-cache"));
    QCOMPARE(fetches.first().header("Pragma"), QByteArray("no-cache"));
    // The ping goes out on every check, whatever the version text says.
    QTRY_COMPARE(m_server->requestsTo(UsagePage).size(), 1);
    QCOMPARE(m_server->requestsTo(UsagePage).first().method, QByteArray("GET"));
    // Its exchange is gone once it has finished.
    QTRY_COMPARE(gate.findChildren<HttpExchange*>().size(), 0);
}

void tst_VersionGate::unreachable_data()
{
    QTest::addColumn<QString>("homeSite"); // empty: the test server
    QTest::addColumn<Answer>("answer");

    QTest::newRow("refused") << QStringLiteral("http://127.0.0.1:%1").arg(ClosedPort()) << Answer{};
    // The top-level name "invalid" is reserved and never resolves.
    QTest::newRow("unresolvable") << QStringLiteral("http://nonexistent.invalid") << Answer{};
    Answer dropped;
    dropped.drop = true;
    QTest::newRow("dropped") << QString() << dropped;
    Answer silent;
    silent.neverAnswer = true;
    QTest::newRow("never answers") << QString() << silent;
    // The bytes 4.0.0 do arrive, but without a status line they are no answer, so the check must
    // still fail.
    QTest::newRow("not HTTP at all") << QString() << raw("4.0.0\r\n\r\n");
}

void tst_VersionGate::unreachable()
{
    QFETCH(QString, homeSite);
    QFETCH(Answer, answer);
    m_server->setAnswer(VersionText, answer);
    if (homeSite.isEmpty())
        homeSite = m_server->url();

    VersionGate gate(homeSite);
    // The short third bound keeps the row whose server never answers from taking seconds.
    gate.setTimeouts({5000, 5000, 300});
    QCOMPARE(gate.CheckVersion(), false);
}

// The answer changes between calls on one gate, so a remembered result would show: the false must
// turn true, and the repeated true must still cost a third fetch.
void tst_VersionGate::everyCallPingsAndFetches()
{
    m_server->setAnswer(VersionText, text("3.9.9"));
    VersionGate gate(m_server->url());
    QCOMPARE(gate.CheckVersion(), false);
    m_server->setAnswer(VersionText, text("4.0.0"));
    QCOMPARE(gate.CheckVersion(), true);
    QCOMPARE(gate.CheckVersion(), true);

    QCOMPARE(m_server->requestsTo(VersionText).size(), 3);
    QTRY_COMPARE(m_server->requestsTo(UsagePage).size(), 3);
}

void tst_VersionGate::pingIsNotAwaited()
{
    // A page whose head does not come while the test runs; the server counts its connection
    // among the misbehaving ones until Quillbox closes it.
    Answer loading = text("<html></html>");
    loading.misbehaviour = LoopbackHttpServer::Misbehaviour::TrickleHead;
    loading.limits.trickleMs = 120000;
    m_server->setAnswer(UsagePage, loading);
    m_server->setAnswer(VersionText, text("4.0.0"));

    auto gate = std::make_unique<VersionGate>(m_server->url());
    // A ping that was awaited would end only with one of these.
    gate->setTimeouts({20000, 30000, 40000});
    QElapsedTimer elapsed;
    elapsed.start();
    QCOMPARE(gate->CheckVersion(), true);
    // 8 s is far below the shortest bound of 20 s, so passing here means that no timeout ended the
    // call.
    QVERIFY2(elapsed.elapsed() < 8000, qPrintable(QString::number(elapsed.elapsed())));
    // Waits until the page's connection has reached the server; without this the later wait for
    // zero could succeed before the ping had even arrived.
    QTRY_COMPARE(m_server->misbehavingConnections(), 1);
    // Destroyed with the page still loading: its connection is closed at once, nothing is left
    // behind.
    gate.reset();
    QTRY_COMPARE_WITH_TIMEOUT(m_server->misbehavingConnections(), 0, 5000);
    QCOMPARE(VersionGate::UsagePagesAlive(), 0);
}

void tst_VersionGate::pageLoadsToItsEnd()
{
    // The page comes long after the version text; the check does not wait for it, and the page
    // does not wait for anything but its own bound.
    Answer slow = text(QByteArray(300 * 1024, 'p'));
    slow.delayMs = 3000;
    m_server->setAnswer(UsagePage, slow);
    m_server->setAnswer(VersionText, text("4.0.0"));

    VersionGate gate(m_server->url());
    // The page's delay of 3 s is shorter than each of these bounds, so none of them should cut it
    // off.
    gate.setTimeouts({5000, 5000, 5000, 20000});
    QCOMPARE(gate.CheckVersion(), true);
    const QList<HttpExchange*> pages = gate.findChildren<HttpExchange*>();
    // The exchange is a child of the gate only while it runs, so it is looked up before the event
    // loop turns again, and the spy is attached before it can finish.
    QCOMPARE(pages.size(), 1);
    HttpExchange* page = pages.first();
    QSignalSpy over(page, &HttpExchange::over);
    QVERIFY(over.wait(10000));
    // Read directly after the signal: a finished exchange is let go, so the pointer must not be
    // used once the event loop has run further.
    QVERIFY(!page->error());
    QVERIFY(!page->bodyError());
    QCOMPARE(page->status(), 200);
    QCOMPARE(m_server->requestsTo(UsagePage).size(), 1);
    QTRY_COMPARE(VersionGate::UsagePagesAlive(), 0);
}

// The first answer's body lacks the version, so true can only come from the second address.
// Location is relative and has to be resolved against the home site.
void tst_VersionGate::followsRedirect()
{
    Answer moved;
    moved.status = 302;
    moved.headers = {{"Location", "/quillbox/v2/version.txt"}};
    moved.body = "moved";
    m_server->setAnswer(VersionText, moved);
    m_server->setAnswer("/quillbox/v2/version.txt", text("4.0.0"));

    VersionGate gate(m_server->url());
    QCOMPARE(gate.CheckVersion(), true);
    const auto followed = m_server->requestsTo("/quillbox/v2/version.txt");
    QCOMPARE(followed.size(), 1);
    QCOMPARE(followed.first().header("User-Agent"), QByteArray("API-Guide test program"));
}

void tst_VersionGate::secureHomeSite_data()
{
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<bool>("downToHttp"); // the version text moved to an http address
    QTest::addColumn<bool>("allowed");

    QTest::newRow("trusted") << "server" << false << true;
    QTest::newRow("untrusted") << "self-signed" << false << false;
    QTest::newRow("another name") << "wrong-name" << false << false;
    QTest::newRow("expired") << "expired" << false << false;
    QTest::newRow("moved down to http") << "server" << true << false;
}

// The plain server would answer 4.0.0 to any request. It must receive none, or a secure home site
// could be answered for over an unencrypted connection.
void tst_VersionGate::secureHomeSite()
{
    QFETCH(QString, certificate);
    QFETCH(bool, downToHttp);
    QFETCH(bool, allowed);
    LoopbackHttpServer plain;
    QVERIFY(plain.listen());
    plain.setDefaultAnswer(text("4.0.0"));
    QVERIFY(ServeTls(*m_server, certificate));
    if (downToHttp) {
        Answer moved = text("moved", 302);
        moved.headers.append({"Location", plain.url().toLatin1() + VersionText});
        m_server->setAnswer(VersionText, moved);
    } else {
        m_server->setAnswer(VersionText, text("4.0.0"));
    }

    VersionGate gate(m_server->url());
    gate.setTimeouts({5000, 5000, 5000});
    QCOMPARE(gate.CheckVersion(), allowed);
    QCOMPARE(plain.requests().size(), 0);
    // The condition reads as (allowed || downToHttp) ? 1 : 0. A refused certificate ends the
    // connection before any request is sent, while the move down to http is learnt only from the
    // answer to one request.
    QCOMPARE(m_server->requestsTo(VersionText).size(), allowed || downToHttp ? 1 : 0);
}

// The main without a GUI still supplies the event loop that the sockets and the QTRY macros need.
QTEST_GUILESS_MAIN(tst_VersionGate)
#include "tst_VersionGate.moc"

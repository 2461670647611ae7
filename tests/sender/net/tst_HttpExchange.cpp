// One exchange on its own connection or on one the keeper kept, against real servers on
// loopback: which connection carries the next request, that a form never goes twice, and how
// the body's silence bound runs.
#include "ServerConnections.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>
#include <algorithm>
#include <memory>

#include "LoopbackHttpServer.h"
#include "net/ConnectionKeeper.h"
#include "net/HttpExchange.h"

using Answer = LoopbackHttpServer::Answer;

namespace {

Answer text(const QByteArray& body)
{
    Answer a;
    a.body = body;
    return a;
}

// Runs one exchange to its end, within 20 s.
std::unique_ptr<HttpExchange> exchange(ConnectionKeeper& keeper, const QByteArray& method,
                                       const QUrl& url, const QByteArray& body = {},
                                       HttpExchange::Limits limits = {})
{
    limits.connectMs = std::min(limits.connectMs, 5000);
    limits.sendMs = std::min(limits.sendMs, 5000);
    limits.receiveMs = std::min(limits.receiveMs, 5000);
    auto run = std::make_unique<HttpExchange>(&keeper, HttpExchange::Request{method, url, {}, body},
                                              limits, QDeadlineTimer(20000));
    QSignalSpy over(run.get(), &HttpExchange::over);
    run->start();
    if (!run->isOver())
        over.wait(20000);
    return run;
}

// A server that answers a request with a body as soon as its head is in, without reading the
// body (as a server refusing an upload too large does), and keeps the connection. Every later
// request on a connection of its own is read whole and answered 200. What comes after the early
// answer on its connection is not read at all.
class EarlyAnswerServer : public QObject {
public:
    explicit EarlyAnswerServer(QByteArray earlyAnswer) : m_earlyAnswer(std::move(earlyAnswer))
    {
        connect(&m_listener, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_listener.nextPendingConnection()) {
                // Holds back the client once this much is unread.
                socket->setReadBufferSize(64 * 1024);
                const bool first = m_connections++ == 0;
                connect(socket, &QTcpSocket::readyRead, this,
                        [this, socket, first] { onRead(socket, first); });
            }
        });
    }
    bool listen() { return m_listener.listen(QHostAddress::LocalHost); }
    QUrl url(const char* path) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_listener.serverPort()).arg(path));
    }
    int connections() const { return m_connections; }
    // Requests read whole, on the connections after the first.
    const QList<QByteArray>& requests() const { return m_requests; }

private:
    void onRead(QTcpSocket* socket, bool first)
    {
        QByteArray& buffer = m_buffers[socket];
        if (first && buffer.contains("\r\n\r\n"))
            return; // answered: the rest is left in the socket
        buffer += socket->read(64 * 1024);
        const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return;
        if (first) {
            socket->write(m_earlyAnswer);
            return;
        }
        const QByteArray lengthField = "Content-Length: ";
        const qsizetype field = buffer.indexOf(lengthField);
        const qsizetype length =
            field < 0 || field > headEnd
                ? 0
                : buffer
                      .mid(field + lengthField.size(),
                           buffer.indexOf("\r\n", field) - field - lengthField.size())
                      .toLongLong();
        if (buffer.size() < headEnd + 4 + length)
            return;
        m_requests.append(buffer.left(headEnd + 4 + length));
        buffer.remove(0, headEnd + 4 + length);
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok");
    }

    QTcpServer m_listener;
    QByteArray m_earlyAnswer;
    int m_connections = 0;
    QHash<QTcpSocket*, QByteArray> m_buffers;
    QList<QByteArray> m_requests;
};

} // namespace

class tst_HttpExchange : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void formIsNeverSentTwice();
    void keptConnectionClosedMeanwhile();
    void bodySilenceBound_data();
    void bodySilenceBound();
    void answerBeforeTheRequestIsWritten_data();
    void answerBeforeTheRequestIsWritten();
    void bodyCutAtItsReadBound();

private:
    QUrl url(const char* path) const { return QUrl(m_server->url() + QLatin1String(path)); }

    std::unique_ptr<LoopbackHttpServer> m_server;
};

void tst_HttpExchange::init()
{
    m_server = std::make_unique<LoopbackHttpServer>();
    QVERIFY(m_server->listen());
    m_server->setDefaultAnswer(text("<html>ok</html>"));
}

void tst_HttpExchange::cleanup()
{
    m_server.reset();
}

void tst_HttpExchange::formIsNeverSentTwice()
{
    // A kept connection the server closes once it has read the form, without a byte of answer.
    Answer dropped;
    dropped.drop = true;
    m_server->setAnswer("/form", dropped);
    ServerConnections connections(*m_server);
    ConnectionKeeper keeper;
    const auto get = exchange(keeper, "GET", url("/page"));
    QCOMPARE(get->status(), 200);
    QCOMPARE(keeper.kept(), 1);

    const auto post = exchange(keeper, "POST", url("/form"), "a=1&b=2");
    QVERIFY(post->isOver());
    QVERIFY(!post->answered());
    QVERIFY(post->error());
    QCOMPARE(post->error()->number(), -2147012866);
    QCOMPARE(post->error()->description(), QStringLiteral("Соединение с сервером было сброшено"));
    // The server may have taken it: it is not sent again, on this connection or another.
    const auto forms = m_server->requestsTo("/form");
    QCOMPARE(forms.size(), 1);
    QCOMPARE(forms.first().body, QByteArray("a=1&b=2"));
    QCOMPARE(connections.opened(), 1);
}

void tst_HttpExchange::keptConnectionClosedMeanwhile()
{
    ServerConnections connections(*m_server);
    ConnectionKeeper keeper;
    QCOMPARE(exchange(keeper, "GET", url("/page"))->status(), 200);
    QCOMPARE(keeper.kept(), 1);

    // Closed by the server while nothing runs the event loop: the keeper cannot have seen it.
    ServerConnections::closeAll(*m_server);
    QThread::msleep(50);
    const auto post = exchange(keeper, "POST", url("/form"), "a=1");
    QVERIFY2(!post->error(), post->error() ? qPrintable(post->error()->description()) : "");
    QCOMPARE(post->status(), 200);
    QCOMPARE(m_server->requestsTo("/form").size(), 1);
    QCOMPARE(m_server->requestsTo("/form").first().body, QByteArray("a=1"));
    QCOMPARE(connections.opened(), 2);
}

void tst_HttpExchange::bodySilenceBound_data()
{
    QTest::addColumn<int>("byteEveryMs");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("cut");

    // Never silent for as long as the bound, though the body takes six times as long.
    QTest::newRow("a byte every 300 ms") << 300 << QByteArray("abcdefghijklmnopqrst") << false;
    QTest::newRow("silent past the bound") << 3000 << QByteArray() << true;
}

void tst_HttpExchange::bodySilenceBound()
{
    QFETCH(int, byteEveryMs);
    QFETCH(QByteArray, body);
    QFETCH(bool, cut);
    // The head at once with its length, then the body a byte at a time.
    Answer trickled;
    trickled.misbehaviour = LoopbackHttpServer::Misbehaviour::TrickleBody;
    trickled.headers = {{"Content-Length", "20"}};
    trickled.body = "abcdefghijklmnopqrst";
    trickled.limits.trickleMs = byteEveryMs;
    trickled.limits.maxBytes = 20;
    m_server->setAnswer("/slow", trickled);

    ConnectionKeeper keeper;
    HttpExchange::Limits limits;
    limits.receiveMs = 1000;
    const auto get = exchange(keeper, "GET", url("/slow"), {}, limits);
    QVERIFY(get->isOver());
    QVERIFY(!get->error());
    QCOMPARE(get->status(), 200);
    QCOMPARE(get->body(), body);
    if (cut) {
        QVERIFY(get->bodyError());
        QCOMPARE(get->bodyError()->number(), -2147012894);
        QCOMPARE(get->bodyError()->description(),
                 QStringLiteral("Истекло время ожидания ответа сервера"));
    } else {
        QVERIFY(!get->bodyError());
    }
}

void tst_HttpExchange::answerBeforeTheRequestIsWritten_data()
{
    QTest::addColumn<QByteArray>("earlyAnswer");
    QTest::addColumn<int>("status");

    QTest::newRow("413, keep-alive")
        << QByteArray("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n"
                      "Connection: keep-alive\r\n\r\n")
        << 413;
    QTest::newRow("200 with a body, keep-alive")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: keep-alive\r\n\r\ndone")
        << 200;
}

void tst_HttpExchange::answerBeforeTheRequestIsWritten()
{
    QFETCH(QByteArray, earlyAnswer);
    QFETCH(int, status);
    EarlyAnswerServer server(earlyAnswer);
    QVERIFY(server.listen());
    ConnectionKeeper keeper;
    // Far more than the kernel holds for a connection that is not read.
    const QByteArray upload(16 * 1024 * 1024, 'u');
    const auto large = exchange(keeper, "POST", server.url("/upload"), upload);
    QVERIFY(!large->error());
    QCOMPARE(large->status(), status);
    // The rest of the upload must never reach the server as the start of the next request.
    QCOMPARE(keeper.kept(), 0);

    const auto next = exchange(keeper, "POST", server.url("/form"), "a=1&b=2");
    QVERIFY2(!next->error(), next->error() ? qPrintable(next->error()->description()) : "");
    QCOMPARE(next->status(), 200);
    QCOMPARE(server.connections(), 2);
    QCOMPARE(server.requests().size(), 1);
    const QByteArray& request = server.requests().first();
    QVERIFY2(request.startsWith("POST /form HTTP/1.1\r\n"), request.left(100).constData());
    QVERIFY(request.endsWith("\r\nContent-Length: 7\r\n\r\na=1&b=2"));
}

void tst_HttpExchange::bodyCutAtItsReadBound()
{
    m_server->setAnswer("/large", text(QByteArray(200 * 1024, 'x')));
    ServerConnections connections(*m_server);
    ConnectionKeeper keeper;
    HttpExchange::Limits limits;
    limits.keepBytes = 1024;
    limits.readBytes = 64 * 1024;
    const auto large = exchange(keeper, "GET", url("/large"), {}, limits);
    QCOMPARE(large->status(), 200);
    QCOMPARE(large->body(), QByteArray(1024, 'x'));
    // The rest of the body is still on its way: the connection cannot carry another request.
    QCOMPARE(keeper.kept(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(connections.closed(), 1, 5000);

    QCOMPARE(exchange(keeper, "GET", url("/page"))->status(), 200);
    QCOMPARE(connections.opened(), 2);
    QCOMPARE(m_server->requestsTo("/page").size(), 1);
}

QTEST_GUILESS_MAIN(tst_HttpExchange)
#include "tst_HttpExchange.moc"

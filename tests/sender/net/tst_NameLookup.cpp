// Names looked up by DNS, each family on its own, against a DNS server of the test's own that
// answers A and AAAA questions as each row asks: at once, late or never, as home routers and
// hotel networks that drop AAAA questions do. Every case runs again in a child of this program
// in a network namespace of its own (PrivateNetwork), whose resolver asks that server only and
// whose lo carries 127.0.0.1, ::1 and fe80::1: nothing reaches any other machine. The glibc
// resolver there waits 5 s for an answer and asks twice, so a family whose answer is lost
// holds a lookup 10 s.
#include "ChildProgram.h"
#include "DnsResponder.h"
#include "ForwardProxy.h"
#include "LoopbackHttpServer.h"
#include "PrivateNetwork.h"
#include "ProxyTestEnvironment.h"
#include "QuietOffscreen.h"
#include "SendDriver.h"
#include "SilentListener.h"
#include "net/HttpConnection.h"
#include "net/HttpRequest.h"
#include "ui/frmMain.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTest>
#include <QTextStream>
#include <memory>
#include <vector>

using Answer = DnsResponder::Answer;
Q_DECLARE_METATYPE(Answer)

namespace {

const QHostAddress V4(QHostAddress::LocalHost);
const QHostAddress V6(QHostAddress::LocalHostIPv6);
const QString Name = QStringLiteral("gateway.quillbox.test");

Answer at(const QList<QHostAddress>& addresses, int delayMs = 0)
{
    Answer answer;
    answer.addresses = addresses;
    answer.delayMs = delayMs;
    return answer;
}

Answer dropped()
{
    Answer answer;
    answer.dropped = true;
    return answer;
}

// Sends, and gives the status, or the error as the user would read it.
QString sendFor(HttpRequest& request, const QByteArray& body)
{
    try {
        request.Send(body);
        return QString::number(request.Status());
    } catch (const QuillboxError& e) {
        return QStringLiteral("№%1 (%2)").arg(e.number()).arg(e.description());
    }
}

// A port that nothing listens on at any of `addresses`.
quint16 FreePort(const QList<QHostAddress>& addresses)
{
    for (int attempt = 0; attempt < 10; ++attempt) {
        std::vector<std::unique_ptr<QTcpServer>> held;
        quint16 port = 0;
        bool free = true;
        for (const QHostAddress& address : addresses) {
            held.push_back(std::make_unique<QTcpServer>());
            if (!held.back()->listen(address, port)) {
                free = false;
                break;
            }
            port = held.back()->serverPort();
        }
        if (free)
            return port;
    }
    return 0;
}

// The program itself, in a child of the test: sends one message through the window to the
// gateway's name, then closes the window as a user does, and says when the program is about
// to end.
int RunWindowProgram(int argc, char** argv)
{
    QApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    SilenceOpacityWarnings();
    SenderSettings settings = SenderSettings::builtIn();
    settings.homeSite = QString::fromLocal8Bit(argv[2]);
    settings.gatewayHosts.fill(QString::fromLocal8Bit(argv[3]));
    QTextStream out(stdout);
    {
        SendDriver driver(settings);
        QElapsedTimer clock;
        clock.start();
        if (!driver.send(QStringLiteral("9271234567"), QStringLiteral("hi"), 30000))
            return 2;
        out << "sent in " << clock.elapsed() << " ms: " << driver.counter() << Qt::endl;
        // The fade, then the window goes, and the event loop with it.
        driver.window()->close();
        QApplication::exec();
    }
    out << "closed" << Qt::endl;
    return 0;
}

} // namespace

class tst_NameLookup : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void answers_data();
    void answers();
    void refusedAddressGivesWayAtOnce();
    void familiesTakenInTurn();
    void bothAnswersLost();
    void proxyNameLikewise_data();
    void proxyNameLikewise();
    void deletedWhileOpening_data();
    void deletedWhileOpening();
    void exitDoesNotWaitForTheResolver();
    void zoneIdStaysHere_data();
    void zoneIdStaysHere();

private:
    // The current case again, in a child in a private network; false when this is that child.
    bool ranInPrivateNetwork();
    void startResponder(const Answer& a, const Answer& aaaa);

    PrivateNetwork m_network;
    QString m_unavailable;
    std::unique_ptr<DnsResponder> m_dns;
};

void tst_NameLookup::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    SilenceOpacityWarnings();
    QApplication::setQuitOnLastWindowClosed(false);
    QVERIFY(TrustProxyTestCas());
    clearProxyEnvironment();
    if (!PrivateNetwork::isInside())
        m_unavailable = m_network.unavailable();
}

void tst_NameLookup::cleanup()
{
    m_dns.reset();
    clearProxyEnvironment();
    HttpConnection::setStaggerMs(250);
    HttpConnection::setResolutionDelayMs(50);
}

bool tst_NameLookup::ranInPrivateNetwork()
{
    if (PrivateNetwork::isInside())
        return false;
    if (!m_unavailable.isEmpty()) {
        QTest::qSkip(qPrintable(m_unavailable), __FILE__, __LINE__);
        return true;
    }
    QString test = QLatin1String(QTest::currentTestFunction());
    if (QTest::currentDataTag())
        test += u':' + QLatin1String(QTest::currentDataTag());
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    m_network.prepare(child, QCoreApplication::applicationFilePath(), {test});
    child.start();
    const bool ended = child.waitForFinished(120000);
    const QString output = QString::fromLocal8Bit(child.readAll());
    QString name = QStringLiteral("tst_NameLookup::") + QLatin1String(QTest::currentTestFunction());
    name += u'(' + QLatin1String(QTest::currentDataTag()) + u')';
    const QString passed = QStringLiteral("PASS   : ") + name;
    // It ran to its end, passed and did not skip, and the sanitizers found nothing.
    if (!ended || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0 ||
        !output.contains(passed)) {
        QTest::qFail(qPrintable(QStringLiteral("in the private network:\n") + output), __FILE__,
                     __LINE__);
        return true;
    }
    // What it measured.
    const QString info = QStringLiteral("QINFO  : ") + name + u' ';
    for (const QString& line : output.split(u'\n')) {
        if (line.startsWith(info))
            qInfo("%s", qPrintable(line.mid(info.size())));
    }
    return true;
}

void tst_NameLookup::startResponder(const Answer& a, const Answer& aaaa)
{
    m_dns = std::make_unique<DnsResponder>();
    QVERIFY(m_dns->listen());
    m_dns->setAnswer(Name, DnsResponder::A, a);
    m_dns->setAnswer(Name, DnsResponder::AAAA, aaaa);
}

void tst_NameLookup::answers_data()
{
    QTest::addColumn<Answer>("a");
    QTest::addColumn<Answer>("aaaa");
    QTest::addColumn<QString>("silent"); // an address where a connect hangs, or none
    QTest::addColumn<QHostAddress>("carrier");
    QTest::addColumn<int>("withinMs");

    // A lost answer would hold the send 10 s: the race begins on the answer that came.
    QTest::newRow("A only, AAAA dropped") << at({V4}) << dropped() << QString() << V4 << 1000;
    QTest::newRow("AAAA only, A dropped") << dropped() << at({V6}) << QString() << V6 << 1000;
    // Both addresses answer; nothing waits for the late answer.
    QTest::newRow("AAAA 2 s late, its address live")
        << at({V4}) << at({V6}, 2000) << QString() << V4 << 1000;
    QTest::newRow("both at once: IPv6 first") << at({V4}) << at({V6}) << QString() << V6 << 1000;
    // An answer that comes during the race joins it.
    QTest::newRow("AAAA 500 ms late, the A's address silent")
        << at({V4}) << at({V6}, 500) << QStringLiteral("127.0.0.1") << V6 << 2000;
}

void tst_NameLookup::answers()
{
    if (ranInPrivateNetwork())
        return;
    QFETCH(Answer, a);
    QFETCH(Answer, aaaa);
    QFETCH(QString, silent);
    QFETCH(QHostAddress, carrier);
    QFETCH(int, withinMs);
    startResponder(a, aaaa);
    const quint16 port = FreePort({V4, V6});
    QVERIFY(port != 0);
    LoopbackHttpServer v4, v6;
    std::unique_ptr<SilentListener> hanging;
    if (!silent.isEmpty()) {
        hanging = std::make_unique<SilentListener>(QHostAddress(silent), port);
        QVERIFY(hanging->isSilent());
    }
    for (auto [server, address] : {std::pair{&v4, V4}, std::pair{&v6, V6}}) {
        if (address.toString() == silent)
            continue;
        QVERIFY(server->listen(port, address));
        LoopbackHttpServer::Answer ok;
        ok.body = "<html>ok</html>";
        server->setDefaultAnswer(ok);
    }

    HttpRequest request;
    request.setTimeouts({10000, 5000, 5000, 20000});
    QElapsedTimer clock;
    clock.start();
    request.Open("POST", QUrl(QStringLiteral("http://%1:%2/sms/").arg(Name).arg(port)));
    QCOMPARE(sendFor(request, "phone=79171230045"), QStringLiteral("200"));
    const qint64 sentMs = clock.elapsed();
    qInfo("sent in %lld ms", sentMs);
    QVERIFY2(sentMs < withinMs, qPrintable(QString::number(sentMs)));
    LoopbackHttpServer& carried = carrier == V4 ? v4 : v6;
    LoopbackHttpServer& other = carrier == V4 ? v6 : v4;
    QCOMPARE(carried.requests().size(), 1);
    QCOMPARE(carried.requests().first().body, QByteArray("phone=79171230045"));
    QCOMPARE(carried.requests().first().header("Host"),
             QStringLiteral("%1:%2").arg(Name).arg(port).toLatin1());
    QVERIFY(other.requests().isEmpty());
}

void tst_NameLookup::refusedAddressGivesWayAtOnce()
{
    if (ranInPrivateNetwork())
        return;
    // The first address refuses: the next starts at once, not when the stagger, long here,
    // would start it.
    // 127.0.0.1 first: the resolver's own order too, as the nearer to the source address.
    HttpConnection::setStaggerMs(5000);
    const QHostAddress answering(QStringLiteral("127.0.0.2"));
    startResponder(at({V4, answering}), at({}));
    const quint16 port = FreePort({V4, answering});
    QVERIFY(port != 0);
    LoopbackHttpServer server;
    QVERIFY(server.listen(port, answering));

    HttpRequest request;
    request.setTimeouts({20000, 5000, 5000, 30000});
    QElapsedTimer clock;
    clock.start();
    request.Open("GET", QUrl(QStringLiteral("http://%1:%2/").arg(Name).arg(port)));
    QCOMPARE(sendFor(request, {}), QStringLiteral("200"));
    const qint64 sentMs = clock.elapsed();
    qInfo("sent in %lld ms", sentMs);
    QVERIFY2(sentMs < 2000, qPrintable(QString::number(sentMs)));
    QCOMPARE(server.requests().size(), 1);
}

void tst_NameLookup::familiesTakenInTurn()
{
    if (ranInPrivateNetwork())
        return;
    // Two IPv4 addresses that never connect, and the IPv6 one that does, later: in turn, ::1
    // comes after one stagger; in the order the answers came, after two.
    HttpConnection::setStaggerMs(4000);
    const QHostAddress first(QStringLiteral("127.0.0.2"));
    const QHostAddress second(QStringLiteral("127.0.0.3"));
    startResponder(at({first, second}), at({V6}, 300));
    const quint16 port = FreePort({first, second, V6});
    QVERIFY(port != 0);
    SilentListener silentFirst(first, port);
    SilentListener silentSecond(second, port);
    QVERIFY(silentFirst.isSilent() && silentSecond.isSilent());
    LoopbackHttpServer server;
    QVERIFY(server.listen(port, V6));

    HttpRequest request;
    request.setTimeouts({20000, 5000, 5000, 30000});
    QElapsedTimer clock;
    clock.start();
    request.Open("GET", QUrl(QStringLiteral("http://%1:%2/").arg(Name).arg(port)));
    QCOMPARE(sendFor(request, {}), QStringLiteral("200"));
    const qint64 sentMs = clock.elapsed();
    qInfo("sent in %lld ms", sentMs);
    QVERIFY2(sentMs < 6000, qPrintable(QString::number(sentMs)));
    QCOMPARE(server.requests().size(), 1);
}

void tst_NameLookup::bothAnswersLost()
{
    if (ranInPrivateNetwork())
        return;
    startResponder(dropped(), dropped());
    LoopbackHttpServer home;
    QVERIFY(home.listen());
    LoopbackHttpServer::Answer version;
    version.body = "4.0.0\r\n";
    home.setAnswer("/quillbox/version.txt", version);
    home.setAnswer("/quillbox/hiddenpage.htm", LoopbackHttpServer::Answer{});
    SenderSettings settings = SenderSettings::builtIn();
    settings.homeSite = home.url();
    settings.gatewayHosts.fill(Name + QStringLiteral(":18081"));

    SendDriver driver(settings);
    // The resolver gives up after 10 s; the connect bound, far sooner.
    driver.window()->setNetworkTimeouts(2000, 5000, 5000, 20000);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(driver.send());
    const qint64 sentMs = clock.elapsed();
    qInfo("sent in %lld ms", sentMs);
    QCOMPARE(driver.boxes.boxes().size(), 1);
    QCOMPARE(driver.boxes.boxes().first().text,
             QStringLiteral("Не удалось отправить сообщение. Вероятно Вы не подключены к "
                            "интернету или произошел сбой"));
    QCOMPARE(driver.counter(), QStringLiteral("Отправлено сообщений за сегодня: 0"));
    QVERIFY2(sentMs < 6000, qPrintable(QString::number(sentMs)));
    QCOMPARE(home.requestsTo("/quillbox/version.txt").size(), 1);
    QVERIFY(m_dns->questions(Name, DnsResponder::A) > 0);
    QVERIFY(m_dns->questions(Name, DnsResponder::AAAA) > 0);
}

void tst_NameLookup::proxyNameLikewise_data()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("http, to the proxy") << false;
    QTest::newRow("https, through its tunnel") << true;
}

// The proxy's name is looked up as a server's: its lost AAAA answer costs a moment. The
// server's name goes to the proxy, which takes any for 127.0.0.1.
void tst_NameLookup::proxyNameLikewise()
{
    if (ranInPrivateNetwork())
        return;
    QFETCH(bool, tls);
    const QString proxyName = QStringLiteral("proxy.quillbox.test");
    m_dns = std::make_unique<DnsResponder>();
    QVERIFY(m_dns->listen());
    m_dns->setAnswer(proxyName, DnsResponder::A, at({V4}));
    m_dns->setAnswer(proxyName, DnsResponder::AAAA, dropped());
    ForwardProxy proxy;
    QVERIFY(proxy.listen());
    LoopbackHttpServer server;
    if (tls)
        QVERIFY(server.useTls(proxyTestFile("proxied.crt"), proxyTestFile("proxied.key")));
    QVERIFY(server.listen());
    LoopbackHttpServer::Answer ok;
    ok.body = "<html>ok</html>";
    server.setDefaultAnswer(ok);
    qputenv(tls ? "https_proxy" : "http_proxy",
            QStringLiteral("http://%1:%2").arg(proxyName).arg(proxy.port()).toLatin1());

    HttpRequest request;
    request.setTimeouts({10000, 5000, 5000, 20000});
    const QString target = QStringLiteral("%1:%2").arg(Name).arg(server.port());
    QElapsedTimer clock;
    clock.start();
    request.Open("GET", QUrl(QStringLiteral("%1://%2/sms/").arg(tls ? u"https" : u"http", target)));
    QCOMPARE(sendFor(request, {}), QStringLiteral("200"));
    const qint64 sentMs = clock.elapsed();
    qInfo("sent in %lld ms", sentMs);
    QVERIFY2(sentMs < 1000, qPrintable(QString::number(sentMs)));
    QVERIFY(!proxy.seen().isEmpty());
    QCOMPARE(proxy.seen().first(), tls ? QStringLiteral("CONNECT ") + target
                                       : QStringLiteral("GET http://%1/sms/").arg(target));
    QCOMPARE(server.requests().size(), 1);
}

void tst_NameLookup::deletedWhileOpening_data()
{
    QTest::addColumn<Answer>("a");
    QTest::addColumn<Answer>("aaaa");
    QTest::addColumn<int>("resolutionDelayMs");
    QTest::addColumn<int>("afterMs");
    QTest::addColumn<bool>("resolving");

    QTest::newRow("while both families are looked up")
        << at({V4}, 500) << at({V6}, 500) << 50 << 100 << true;
    // The A answer in, the AAAA one awaited (a long delay, so the row is surely within it).
    QTest::newRow("while the AAAA answer is awaited")
        << at({V4}) << dropped() << 5000 << 300 << false;
    QTest::newRow("while the A's address is tried, the AAAA answer to come")
        << at({V4}) << at({V6}, 600) << 50 << 300 << false;
}

// Nothing of a connection given up calls back after it, the answers that come later neither,
// and nothing of it outlives it (the sanitizers watch the rest, at the child's exit too, with
// lookups still held in the resolver).
void tst_NameLookup::deletedWhileOpening()
{
    if (ranInPrivateNetwork())
        return;
    QFETCH(Answer, a);
    QFETCH(Answer, aaaa);
    QFETCH(int, resolutionDelayMs);
    QFETCH(int, afterMs);
    QFETCH(bool, resolving);
    startResponder(a, aaaa);
    HttpConnection::setResolutionDelayMs(resolutionDelayMs);
    // Both addresses silent: nothing is won before the connection goes.
    const quint16 port = FreePort({V4, V6});
    QVERIFY(port != 0);
    SilentListener silentV4(V4, port);
    SilentListener silentV6(V6, port);
    QVERIFY(silentV4.isSilent() && silentV6.isSilent());

    auto* connection = new HttpConnection(
        HttpRoute::For(QUrl(QStringLiteral("https://%1:%2/").arg(Name).arg(port))));
    int emitted = 0;
    connect(connection, &HttpConnection::ready, this, [&emitted] { ++emitted; });
    connect(connection, &HttpConnection::ended, this, [&emitted] { ++emitted; });
    connection->open();
    QTest::qWait(afterMs);
    QVERIFY(!connection->isSpent());
    QVERIFY(!connection->isReady());
    QCOMPARE(connection->isResolving(), resolving);
    delete connection;
    // Past every answer still to come.
    QTest::qWait(1000);
    QCOMPARE(emitted, 0);
}

void tst_NameLookup::exitDoesNotWaitForTheResolver()
{
    if (ranInPrivateNetwork())
        return;
    // The send needs only the A answer; the AAAA question stays in the resolver for 10 s.
    startResponder(at({V4}), dropped());
    LoopbackHttpServer home, gateway;
    QVERIFY(home.listen());
    QVERIFY(gateway.listen());
    LoopbackHttpServer::Answer version;
    version.body = "4.0.0\r\n";
    home.setAnswer("/quillbox/version.txt", version);
    home.setAnswer("/quillbox/hiddenpage.htm", LoopbackHttpServer::Answer{});
    LoopbackHttpServer::Answer ok;
    ok.body = "<html>ok</html>";
    gateway.setDefaultAnswer(ok);

    QProcess program;
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(QCoreApplication::applicationFilePath(),
                  {QStringLiteral("--window-program"), home.url(),
                   QStringLiteral("%1:%2").arg(Name).arg(gateway.port())});
    // The event loop runs meanwhile: the program asks this process's DNS server and servers.
    QString output;
    QElapsedTimer closed;
    const bool closing = QTest::qWaitFor(
        [&] {
            output += QString::fromLocal8Bit(program.readAll());
            if (output.contains(u"closed\n"))
                closed.start();
            return closed.isValid() || program.state() == QProcess::NotRunning;
        },
        40000);
    QVERIFY2(closing && closed.isValid(), qPrintable(output));
    const bool ended =
        QTest::qWaitFor([&] { return program.state() == QProcess::NotRunning; }, 5000);
    const qint64 endMs = closed.elapsed();
    qInfo("the program ended %lld ms after its window", endMs);
    output += QString::fromLocal8Bit(program.readAll());
    if (!ended) {
        program.kill();
        program.waitForFinished(5000);
    }
    QVERIFY2(ended && program.exitStatus() == QProcess::NormalExit && program.exitCode() == 0,
             qPrintable(output));
    QVERIFY2(output.contains(u": Отправлено сообщений за сегодня: 1\n"), qPrintable(output));
    QCOMPARE(gateway.requests().size(), 1);
    // The window gone, the program ends at once, whatever the resolver still holds.
    QVERIFY2(endMs < 1000, qPrintable(QStringLiteral("%1 ms\n%2").arg(endMs).arg(output)));
}

void tst_NameLookup::zoneIdStaysHere_data()
{
    QTest::addColumn<bool>("viaProxy");
    QTest::newRow("to the server") << false;
    // The proxy forwards to 127.0.0.1 whatever the request names.
    QTest::newRow("through a proxy, in the request line too") << true;
}

// The connection goes to fe80::1 on lo; the zone id names this machine's interface and never
// leaves it.
void tst_NameLookup::zoneIdStaysHere()
{
    if (ranInPrivateNetwork())
        return;
    QFETCH(bool, viaProxy);
    const QHostAddress linkLocal(QStringLiteral("fe80::1%lo"));
    LoopbackHttpServer server;
    QVERIFY(server.listen(0, viaProxy ? V4 : linkLocal));
    LoopbackHttpServer::Answer ok;
    ok.body = "<html>ok</html>";
    server.setDefaultAnswer(ok);
    ForwardProxy proxy;
    if (viaProxy) {
        QVERIFY(proxy.listen());
        qputenv("http_proxy", proxy.url().toLatin1());
    }
    const QString authority = QStringLiteral("[fe80::1]:%1").arg(server.port());
    const QUrl url(QStringLiteral("http://[fe80::1%25lo]:%1/sms/").arg(server.port()));
    QCOMPARE(url.host(), QStringLiteral("fe80::1%lo"));

    HttpRequest request;
    request.setTimeouts({5000, 5000, 5000, 10000});
    request.Open("GET", url);
    QCOMPARE(sendFor(request, {}), QStringLiteral("200"));
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(server.requests().first().header("Host"), authority.toLatin1());
    if (viaProxy) {
        QCOMPARE(proxy.seen(), QStringList{QStringLiteral("GET http://%1/sms/").arg(authority)});
    }
}

int main(int argc, char** argv)
{
    return TestOrChildProgram<tst_NameLookup>(argc, argv, "--window-program", 2, RunWindowProgram);
}

#include "tst_NameLookup.moc"

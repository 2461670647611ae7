// A name with two addresses, one of them silent (a listener that never completes a connection,
// as an address behind a broken network): the answer must come from the other one within a
// second, whichever comes first. The names come from the tests' own hosts file through
// nss_wrapper (see tests/CMakeLists.txt), all on loopback. A name that fails to resolve is
// tried in a network namespace of its own, with only lo up, so no resolver is ever reached.
#include "ForwardProxy.h"
#include "LoopbackHttpServer.h"
#include "ProxyTestEnvironment.h"
#include "QuietOffscreen.h"
#include "SendDriver.h"
#include "SilentListener.h"
#include "TestCa.h"
#include "UserErrors.h"
#include "net/ConnectionKeeper.h"
#include "net/HttpConnection.h"
#include "net/HttpRequest.h"

#include <QElapsedTimer>
#include <QHostInfo>
#include <QProcess>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTest>
#include <memory>

namespace {

const QHostAddress V4(QHostAddress::LocalHost);
const QHostAddress V6(QHostAddress::LocalHostIPv6);

LoopbackHttpServer::Answer text(const QByteArray& body)
{
    LoopbackHttpServer::Answer a;
    a.body = body;
    return a;
}

// Why the name cannot serve the test here, or nothing when it resolves to `order`.
QString resolvesTo(const QString& name, const QList<QHostAddress>& order)
{
    const QHostInfo info = QHostInfo::fromName(name);
    if (info.addresses() == order)
        return {};
    QStringList seen;
    for (const QHostAddress& a : info.addresses())
        seen << a.toString();
    return QStringLiteral("%1 resolves to [%2], not the tests' hosts file: is nss_wrapper "
                          "preloaded (tests/CMakeLists.txt)?")
        .arg(name, seen.join(u", "));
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

// A loopback port that nothing listens on, on either family.
quint16 FreeOnBothFamilies()
{
    for (int attempt = 0; attempt < 10; ++attempt) {
        QTcpServer v4, v6;
        if (v4.listen(V4) && v6.listen(V6, v4.serverPort()))
            return v4.serverPort();
    }
    return 0;
}

} // namespace

class tst_NameRace : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void raced_data();
    void raced();
    void errors_data();
    void errors();
    void earlyConnection();
    void throughProxy_data();
    void throughProxy();
    void closedWhileOpening_data();
    void closedWhileOpening();
    void failedLookup_data();
    void failedLookup();

private:
    // `server` on `live`, and at its port on `silent` a listener that never answers.
    // Why it cannot be had here, or nothing.
    QString serve(QObject* server, const QHostAddress& live, const QHostAddress& silent);

    std::unique_ptr<LoopbackHttpServer> m_server;
    std::unique_ptr<ForwardProxy> m_proxy;
    std::unique_ptr<SilentListener> m_silent;
};

void tst_NameRace::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    SilenceOpacityWarnings();
    QApplication::setQuitOnLastWindowClosed(false);
    QVERIFY(TrustProxyTestCas());
    clearProxyEnvironment();
}

void tst_NameRace::cleanup()
{
    clearProxyEnvironment();
    m_silent.reset();
    m_server.reset();
    m_proxy.reset();
}

QString tst_NameRace::serve(QObject* server, const QHostAddress& live, const QHostAddress& silent)
{
    const quint16 port = FreeOnBothFamilies();
    if (port == 0)
        return QStringLiteral("no port is free on both 127.0.0.1 and ::1: is ::1 up?");
    const bool listening = qobject_cast<LoopbackHttpServer*>(server)
                               ? static_cast<LoopbackHttpServer*>(server)->listen(port, live)
                               : static_cast<ForwardProxy*>(server)->listen(port);
    if (!listening)
        return QStringLiteral("cannot listen on %1 port %2").arg(live.toString()).arg(port);
    m_silent = std::make_unique<SilentListener>(silent, port);
    if (!m_silent->isSilent())
        return QStringLiteral("no listener on %1 could be made to hang a connect (a full accept "
                              "queue)")
            .arg(silent.toString());
    return {};
}

void tst_NameRace::raced_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QHostAddress>("silent");
    QTest::addColumn<bool>("tls");

    const QString six = QStringLiteral("six-first.quillbox.test");
    const QString four = QStringLiteral("four-first.quillbox.test");
    const QString localhost = QStringLiteral("localhost");
    QTest::newRow("IPv6 first and silent") << six << V6 << false;
    QTest::newRow("IPv6 first, IPv4 silent") << six << V4 << false;
    QTest::newRow("IPv4 first and silent") << four << V4 << false;
    QTest::newRow("IPv4 first, IPv6 silent") << four << V6 << false;
    // The certificate names localhost and 127.0.0.1: on ::1 only the host's name passes it.
    QTest::newRow("https, IPv6 first and silent") << localhost << V6 << true;
    QTest::newRow("https, IPv4 silent, the name checked on ::1") << localhost << V4 << true;
}

void tst_NameRace::raced()
{
    QFETCH(QString, name);
    QFETCH(QHostAddress, silent);
    QFETCH(bool, tls);
    const QHostAddress live = silent == V6 ? V4 : V6;
    const QString order =
        resolvesTo(name, name == u"four-first.quillbox.test" ? QList{V4, V6} : QList{V6, V4});
    if (!order.isEmpty())
        QSKIP(qPrintable(order));
    m_server = std::make_unique<LoopbackHttpServer>();
    if (tls)
        QVERIFY(ServeTls(*m_server, QStringLiteral("server")));
    const QString why = serve(m_server.get(), live, silent);
    if (!why.isEmpty())
        QSKIP(qPrintable(why));
    m_server->setDefaultAnswer(text("<html>ok</html>"));

    HttpRequest request;
    QElapsedTimer clock;
    clock.start();
    request.Open("POST", QUrl(QStringLiteral("%1://%2:%3/sms/")
                                  .arg(tls ? u"https" : u"http", name)
                                  .arg(m_server->port())));
    request.SetRequestHeader("Content-Type", "application/x-www-form-urlencoded");
    QCOMPARE(sendFor(request, "phone=79171230045"), QStringLiteral("200"));
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(m_server->requests().size(), 1);
    QCOMPARE(m_server->requests().first().body, QByteArray("phone=79171230045"));
    QCOMPARE(m_server->requests().first().header("Host"),
             QStringLiteral("%1:%2").arg(name).arg(m_server->port()).toLatin1());
}

void tst_NameRace::errors_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("certificate"); // empty: nobody listens on either address
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("description");

    QTest::newRow("every address refuses")
        << QStringLiteral("http") << QStringLiteral("six-first.quillbox.test") << QString()
        << -2147012867 << QStringLiteral("Не удалось установить соединение с сервером");
    // The address that answers is in the certificate; the name is not.
    QTest::newRow("https, a certificate for another name")
        << QStringLiteral("https") << QStringLiteral("four-only.quillbox.test")
        << QStringLiteral("server") << -2147012721
        << QStringLiteral("Не удалось установить защищённое соединение с сервером: сертификат "
                          "сервера выдан для другого имени");
}

void tst_NameRace::errors()
{
    QFETCH(QString, scheme);
    QFETCH(QString, name);
    QFETCH(QString, certificate);
    QFETCH(int, number);
    QFETCH(QString, description);
    if (QHostInfo::fromName(name).addresses().isEmpty())
        QSKIP(qPrintable(resolvesTo(name, {})));
    m_server = std::make_unique<LoopbackHttpServer>();
    quint16 port = 0;
    if (certificate.isEmpty()) {
        port = FreeOnBothFamilies();
        QVERIFY(port != 0);
    } else {
        QVERIFY(ServeTls(*m_server, certificate));
        QVERIFY(m_server->listen());
        port = m_server->port();
    }

    HttpRequest request;
    request.setTimeouts({5000, 5000, 5000, 10000});
    request.Open("GET", QUrl(QStringLiteral("%1://%2:%3/").arg(scheme, name).arg(port)));
    QElapsedTimer clock;
    clock.start();
    try {
        request.Send({});
        QFAIL(qPrintable(QStringLiteral("no error, status %1").arg(request.Status())));
    } catch (const QuillboxError& e) {
        QCOMPARE(e.number(), number);
        QCOMPARE(e.description(), description);
    }
    // Each address failed at once: nothing waited for a time-out.
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(m_server->requests().isEmpty());
}

void tst_NameRace::earlyConnection()
{
    const QString name = QStringLiteral("six-first.quillbox.test");
    const QString order = resolvesTo(name, {V6, V4});
    if (!order.isEmpty())
        QSKIP(qPrintable(order));
    m_server = std::make_unique<LoopbackHttpServer>();
    const QString why = serve(m_server.get(), V4, V6);
    if (!why.isEmpty())
        QSKIP(qPrintable(why));
    m_server->setDefaultAnswer(text("<html>ok</html>"));
    const QUrl url(QStringLiteral("http://%1:%2/sms/").arg(name).arg(m_server->port()));

    ConnectionKeeper keeper;
    keeper.preconnect(url);
    QCOMPARE(keeper.kept(), 1);
    // Taken over while its addresses are still being raced, or looked up.
    HttpRequest request(&keeper);
    QElapsedTimer clock;
    clock.start();
    request.Open("POST", url);
    QCOMPARE(sendFor(request, "a=1"), QStringLiteral("200"));
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(m_server->requests().size(), 1);

    // Opened early and left to itself, it is made on the address that answers.
    keeper.clear();
    keeper.preconnect(url);
    std::unique_ptr<HttpConnection> early(keeper.take(HttpRoute::For(url)));
    QVERIFY(early);
    QTRY_VERIFY_WITH_TIMEOUT(early->isReady(), 1000);
    QCOMPARE(early->socket()->peerAddress(), V4);
    QVERIFY(!early->isSpent());
    QVERIFY(early->stillOpen());
}

void tst_NameRace::throughProxy_data()
{
    QTest::addColumn<bool>("tls");
    // "none": the proxy asks for nothing; "accepted": it asks, and takes those of the URL,
    // keeping the connection after its 407 or ("closes") not; "refused": it takes none.
    QTest::addColumn<QString>("credentials");
    QTest::addColumn<QString>("status");
    // Connections the proxy saw for the first request; a second, once the proxy's wish is
    // known, takes one more.
    QTest::addColumn<int>("connections");

    QTest::newRow("http, to the proxy") << false << "none"
                                        << "200" << 1;
    // The address that won carries the tunnel: no connection is opened only to be closed.
    QTest::newRow("https, through its tunnel") << true << "none"
                                               << "200" << 1;
    // They are still there, whichever of its addresses answered, and go on the same connection.
    QTest::newRow("https, the proxy's credentials") << true << "accepted"
                                                    << "200" << 1;
    QTest::newRow("https, the proxy's credentials, it closes after its 407") << true << "closes"
                                                                             << "200" << 2;
    QTest::newRow("https, credentials refused") << true << "refused"
                                                << "407" << 1;
    QTest::newRow("http, the proxy's credentials") << false << "accepted"
                                                   << "200" << 1;
}

void tst_NameRace::throughProxy()
{
    QFETCH(bool, tls);
    QFETCH(QString, credentials);
    QFETCH(QString, status);
    QFETCH(int, connections);
    const QString name = QStringLiteral("proxy.quillbox.test");
    const QString order = resolvesTo(name, {V6, V4});
    if (!order.isEmpty())
        QSKIP(qPrintable(order));
    m_proxy = std::make_unique<ForwardProxy>();
    m_proxy->askForCredentials = credentials != u"none";
    m_proxy->acceptedCredentials = credentials == u"refused" ? "" : "user:secret";
    m_proxy->keepRefusals = credentials != u"closes";
    const QString why = serve(m_proxy.get(), V4, V6);
    if (!why.isEmpty())
        QSKIP(qPrintable(why));
    m_server = std::make_unique<LoopbackHttpServer>();
    if (tls)
        QVERIFY(m_server->useTls(proxyTestFile("proxied.crt"), proxyTestFile("proxied.key")));
    QVERIFY(m_server->listen());
    m_server->setDefaultAnswer(text("<html>ok</html>"));
    qputenv(tls ? "https_proxy" : "http_proxy",
            QStringLiteral("http://%1%2:%3")
                .arg(credentials != u"none" ? QStringLiteral("user:secret@") : QString(), name)
                .arg(m_proxy->port())
                .toLatin1());
    const QString target = QStringLiteral("gateway.quillbox.test:%1").arg(m_server->port());
    const QUrl url(QStringLiteral("%1://%2/sms/").arg(tls ? u"https" : u"http", target));

    QList<bool> carried; // what the proxy saw, request by request: with credentials or not
    for (int send = 1; send <= 2; ++send) {
        HttpRequest request;
        request.setTimeouts({5000, 5000, 5000, 10000});
        QElapsedTimer clock;
        clock.start();
        request.Open("GET", url);
        QCOMPARE(sendFor(request, {}), status);
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(m_proxy->connections(), connections + (send == 2 ? 1 : 0));
        if (send == 1) {
            for (const ForwardProxy::Seen& seen : m_proxy->log())
                carried.append(seen.credentials);
        }
    }
    QVERIFY(!m_proxy->seen().isEmpty());
    QCOMPARE(m_proxy->seen().first(), tls ? QStringLiteral("CONNECT ") + target
                                          : QStringLiteral("GET http://%1/sms/").arg(target));
    // Asked without them first, then once with them.
    const QList<bool> expected =
        credentials == u"none" ? QList<bool>{false} : QList<bool>{false, true};
    QCOMPARE(carried, expected);
    // Once the proxy took them, the next request has them from the start; refused, they are not
    // sent again unasked.
    QList<bool> next = status == u"200" && credentials != u"none" ? QList<bool>{true} : carried;
    QCOMPARE(m_proxy->log().size(), carried.size() + next.size());
    for (qsizetype i = 0; i < next.size(); ++i)
        QCOMPARE(m_proxy->log().at(carried.size() + i).credentials, next.at(i));
    QCOMPARE(m_server->requests().size(), status == u"200" ? 2 : 0);
}

void tst_NameRace::closedWhileOpening_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("afterMs");
    // A name looked up nowhere else, so Qt's cache of names does not have it yet.
    QTest::newRow("while its name is looked up") << QStringLiteral("once.quillbox.test") << 0;
    QTest::newRow("while its silent address is tried")
        << QStringLiteral("six-first.quillbox.test") << 100;
    QTest::newRow("while both addresses are tried")
        << QStringLiteral("six-first.quillbox.test") << 400;
}

// Nothing of a connection given up outlives it, and nothing of its race comes after it
// (the sanitizers watch the rest).
void tst_NameRace::closedWhileOpening()
{
    QFETCH(QString, name);
    QFETCH(int, afterMs);
    if (afterMs > 0) {
        const QString order = resolvesTo(name, {V6, V4});
        if (!order.isEmpty())
            QSKIP(qPrintable(order));
    }
    // Both silent: nothing is won before the connection goes.
    const quint16 port = FreeOnBothFamilies();
    QVERIFY(port != 0);
    SilentListener silentV4(V4, port);
    SilentListener silentV6(V6, port);
    if (!silentV4.isSilent() || !silentV6.isSilent())
        QSKIP("no listener on loopback could be made to hang a connect (a full accept queue)");

    auto* connection = new HttpConnection(
        HttpRoute::For(QUrl(QStringLiteral("https://%1:%2/").arg(name).arg(port))));
    int emitted = 0;
    connect(connection, &HttpConnection::ready, this, [&emitted] { ++emitted; });
    connect(connection, &HttpConnection::ended, this, [&emitted] { ++emitted; });
    connection->open();
    QVERIFY(!connection->isSpent());
    QTest::qWait(afterMs);
    QVERIFY(!connection->isSpent());
    QVERIFY(!connection->isReady());
    delete connection;
    QTest::qWait(100);
    QCOMPARE(emitted, 0);
}

void tst_NameRace::failedLookup_data()
{
    QTest::addColumn<bool>("window");
    QTest::newRow("a request") << false;
    QTest::newRow("a send from the window") << true;
}

void tst_NameRace::failedLookup()
{
    QFETCH(bool, window);
    if (qEnvironmentVariableIsEmpty("QUILLBOX_OFFLINE")) {
        // This row again, in a child of this program in a network namespace of its own, with
        // only lo up: the lookup fails at once and no resolver is reached.
        const QString lo = QStringLiteral("ip link set lo up");
        QProcess probe;
        probe.setProcessChannelMode(QProcess::MergedChannels);
        probe.start(QStringLiteral("unshare"),
                    {QStringLiteral("-rn"), QStringLiteral("sh"), QStringLiteral("-c"), lo});
        if (!probe.waitForFinished(10000) || probe.exitStatus() != QProcess::NormalExit ||
            probe.exitCode() != 0)
            QSKIP(qPrintable(QStringLiteral("no network namespace of its own can be had here "
                                            "(unshare -rn: user and network namespaces): ") +
                             QString::fromLocal8Bit(probe.readAll()) + probe.errorString()));
        QProcess child;
        child.setProcessChannelMode(QProcess::MergedChannels);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QUILLBOX_OFFLINE"), QStringLiteral("1"));
        // The machine's own resolver, not the tests' hosts file (whose wrapper would hand an
        // unknown name to a libc that the sanitizers cannot load).
        environment.remove(QStringLiteral("LD_PRELOAD"));
        environment.remove(QStringLiteral("NSS_WRAPPER_HOSTS"));
        child.setProcessEnvironment(environment);
        const QString tag = QLatin1String(QTest::currentDataTag());
        child.start(QStringLiteral("unshare"),
                    {QStringLiteral("-rn"), QStringLiteral("sh"), QStringLiteral("-c"),
                     lo + QStringLiteral(" && exec \"$0\" \"$@\""),
                     QCoreApplication::applicationFilePath(),
                     QStringLiteral("failedLookup:") + tag});
        QVERIFY(child.waitForFinished(90000));
        const QString output = QString::fromLocal8Bit(child.readAll());
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 qPrintable(output));
        // It ran, and did not skip.
        QVERIFY2(
            output.contains(QStringLiteral("PASS   : tst_NameRace::failedLookup(%1)").arg(tag)),
            qPrintable(output));
        return;
    }

    // A name that is in no hosts file: only a resolver could know it, and none can be reached.
    const QString nowhere = QStringLiteral("gateway.quillbox.test");
    m_server = std::make_unique<LoopbackHttpServer>();
    QVERIFY(m_server->listen());
    m_server->setAnswer("/quillbox/version.txt", text("4.0.0\r\n"));
    m_server->setAnswer("/quillbox/hiddenpage.htm", text("<html></html>"));
    LoopbackHttpServer gateway;
    QVERIFY(gateway.listen());
    const QString gatewayHost = QStringLiteral("%1:%2").arg(nowhere).arg(gateway.port());

    if (!window) {
        HttpRequest request;
        request.Open("POST",
                     QUrl(QStringLiteral("http://") + gatewayHost + QStringLiteral("/sms/")));
        try {
            request.Send("a=1");
            QFAIL(qPrintable(QStringLiteral("no error, status %1").arg(request.Status())));
        } catch (const QuillboxError& e) {
            QCOMPARE(e.number(), -2147012889);
            QCOMPARE(e.description(), QStringLiteral("Не удалось разрешить имя сервера"));
        }
    } else {
        SenderSettings settings = SenderSettings::builtIn();
        settings.homeSite = m_server->url();
        settings.gatewayHosts.fill(gatewayHost);
        SendDriver driver(settings);
        QVERIFY(driver.send());
        QCOMPARE(driver.boxes.boxes().size(), 1);
        QCOMPARE(driver.boxes.boxes().first().text,
                 QStringLiteral("Не удалось отправить сообщение. Вероятно Вы не подключены к "
                                "интернету или произошел сбой"));
        QCOMPARE(driver.counter(), QStringLiteral("Отправлено сообщений за сегодня: 0"));
        // The version text came: only the gateway's name failed.
        QCOMPARE(m_server->requestsTo("/quillbox/version.txt").size(), 1);
    }
    QVERIFY(gateway.requests().isEmpty());
}

QTEST_MAIN(tst_NameRace)
#include "tst_NameRace.moc"

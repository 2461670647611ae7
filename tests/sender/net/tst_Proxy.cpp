// Sends through the system's proxy, as Qt finds it from the environment: a small forward
// proxy on loopback stands in for an office's. Qt never sends a request for localhost or a
// loopback address through a proxy, so the servers are addressed by names under "test" that
// only the proxy knows: it maps every name to 127.0.0.1. A name nobody resolves is never
// looked up while a proxy carries the request, so nothing leaves loopback.
#include "ClosedPort.h"
#include "ForwardProxy.h"
#include "LoopbackHttpServer.h"
#include "ProxyTestEnvironment.h"
#include "QuietOffscreen.h"
#include "SendDriver.h"
#include "TestCa.h"
#include "net/HttpConnection.h"
#include "net/HttpRequest.h"
#include "ui/frmMain.h"

#include <QApplication>
#include <QNetworkProxy>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTest>
#include <memory>

using Answer = LoopbackHttpServer::Answer;

namespace {

const QString Counted = QStringLiteral("Отправлено сообщений за сегодня: 1");
const QString NotCounted = QStringLiteral("Отправлено сообщений за сегодня: 0");
const QString ServerProblem = QStringLiteral(
    "Не удалось отправить сообщение из-за проблем с внешним сервером. Повторите попытку позже");
const QString CannotConnect =
    QStringLiteral("Не удалось отправить сообщение из-за неизвестной ошибки №-2147012867 "
                   "(Не удалось установить соединение с сервером)");
const QString AnotherName = QStringLiteral(
    "Не удалось отправить сообщение из-за неизвестной ошибки №-2147012721 (Не удалось "
    "установить защищённое соединение с сервером: сертификат сервера выдан для другого имени)");

Answer text(const QByteArray& body)
{
    Answer a;
    a.body = body;
    return a;
}

} // namespace

class tst_Proxy : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void sendsThroughProxy_data();
    void sendsThroughProxy();
    void stalledUsagePageLeavesTheFormAlone_data();
    void stalledUsagePageLeavesTheFormAlone();
    void noProxyBypassesIt();
    void sendsWithProxyCredentials_data();
    void sendsWithProxyCredentials();
    void proxyFailures_data();
    void proxyFailures();

private:
    // The home site and the gateway, over https when tls; homeDirect: the home site over
    // plain http, reached directly at 127.0.0.1.
    void serve(bool tls, const QString& gatewayCertificate = QStringLiteral("proxied"),
               bool homeDirect = false);
    // "http://home.quillbox.test:port" or the like, for a server reached through the proxy.
    static QString throughProxy(const char* name, const LoopbackHttpServer& server, bool tls);

    std::unique_ptr<ForwardProxy> m_proxy;
    std::unique_ptr<LoopbackHttpServer> m_home;
    std::unique_ptr<LoopbackHttpServer> m_gateway;
};

void tst_Proxy::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    SilenceOpacityWarnings();
    QApplication::setQuitOnLastWindowClosed(false);
    QVERIFY(TrustProxyTestCas());
}

void tst_Proxy::init()
{
    clearProxyEnvironment();
    m_proxy = std::make_unique<ForwardProxy>();
    QVERIFY(m_proxy->listen());
}

void tst_Proxy::cleanup()
{
    clearProxyEnvironment();
    m_home.reset();
    m_gateway.reset();
    m_proxy.reset();
}

void tst_Proxy::serve(bool tls, const QString& gatewayCertificate, bool homeDirect)
{
    m_home = std::make_unique<LoopbackHttpServer>();
    m_gateway = std::make_unique<LoopbackHttpServer>();
    if (tls) {
        if (!homeDirect)
            QVERIFY(m_home->useTls(proxyTestFile("proxied.crt"), proxyTestFile("proxied.key")));
        if (gatewayCertificate == u"proxied")
            QVERIFY(m_gateway->useTls(proxyTestFile("proxied.crt"), proxyTestFile("proxied.key")));
        else
            QVERIFY(ServeTls(*m_gateway, gatewayCertificate));
    }
    QVERIFY(m_home->listen());
    QVERIFY(m_gateway->listen());
    m_home->setAnswer("/quillbox/version.txt", text("4.0.0\r\n"));
    m_home->setAnswer("/quillbox/hiddenpage.htm", text("<html></html>"));
    m_gateway->setDefaultAnswer(text("<html>ok</html>"));
}

QString tst_Proxy::throughProxy(const char* name, const LoopbackHttpServer& server, bool tls)
{
    return QStringLiteral("%1://%2:%3")
        .arg(tls ? QStringLiteral("https") : QStringLiteral("http"), QLatin1String(name))
        .arg(server.port());
}

void tst_Proxy::sendsThroughProxy_data()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("http") << false;
    QTest::newRow("https, through CONNECT") << true;
}

void tst_Proxy::sendsThroughProxy()
{
    QFETCH(bool, tls);
    serve(tls);
    qputenv(tls ? "https_proxy" : "http_proxy", m_proxy->url().toLatin1());
    SenderSettings settings = SenderSettings::builtIn();
    settings.homeSite = throughProxy("home.quillbox.test", *m_home, tls);
    settings.gatewayHosts.fill(throughProxy("gateway.quillbox.test", *m_gateway, tls));

    SendDriver driver(settings);
    QVERIFY(driver.send());
    QCOMPARE(driver.boxes.boxes().size(), 0);
    QCOMPARE(driver.counter(), Counted);

    const QString home = QStringLiteral("home.quillbox.test:%1").arg(m_home->port());
    const QString gateway = QStringLiteral("gateway.quillbox.test:%1").arg(m_gateway->port());
    QStringList seen = m_proxy->seen();
    if (tls) {
        // The proxy sees only where the tunnels go; what goes through them it cannot read.
        seen.removeDuplicates();
        seen.sort();
        QCOMPARE(seen, QStringList({QStringLiteral("CONNECT ") + gateway,
                                    QStringLiteral("CONNECT ") + home}));
    } else {
        seen.sort();
        QCOMPARE(seen,
                 QStringList({QStringLiteral("GET http://%1/quillbox/hiddenpage.htm").arg(home),
                              QStringLiteral("GET http://%1/quillbox/version.txt").arg(home),
                              QStringLiteral("POST http://%1/sms/").arg(gateway)}));
    }
    // Each reached its server once, the usage page too.
    QTRY_COMPARE(m_home->requestsTo("/quillbox/hiddenpage.htm").size(), 1);
    QCOMPARE(m_home->requestsTo("/quillbox/version.txt").size(), 1);
    QCOMPARE(m_gateway->requests().size(), 1);
    QCOMPARE(m_gateway->requests().first().method, QByteArray("POST"));
    QCOMPARE(m_gateway->requests().first().target, QByteArray("/sms/"));
    QCOMPARE(m_proxy->withCredentials(), 0);
}

void tst_Proxy::stalledUsagePageLeavesTheFormAlone_data()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("http") << false;
    QTest::newRow("https, through CONNECT") << true;
}

void tst_Proxy::stalledUsagePageLeavesTheFormAlone()
{
    QFETCH(bool, tls);
    // The usage page never answers and is given up on while the form, through the same proxy,
    // is still awaiting the gateway's answer: the form's connection is not the usage page's.
    serve(tls);
    Answer silent;
    silent.neverAnswer = true;
    m_home->setAnswer("/quillbox/hiddenpage.htm", silent);
    Answer version = text("4.0.0\r\n");
    version.delayMs = 1500;
    m_home->setAnswer("/quillbox/version.txt", version);
    Answer accepted = text("<html>ok</html>");
    accepted.delayMs = 2500;
    m_gateway->setDefaultAnswer(accepted);
    qputenv(tls ? "https_proxy" : "http_proxy", m_proxy->url().toLatin1());
    SenderSettings settings = SenderSettings::builtIn();
    settings.homeSite = throughProxy("home.quillbox.test", *m_home, tls);
    settings.gatewayHosts.fill(throughProxy("gateway.quillbox.test", *m_gateway, tls));

    SendDriver driver(settings);
    // The usage page is given up 3 s after it was asked for: 1.5 s into the form's 2.5 s.
    driver.window()->setNetworkTimeouts(5000, 5000, 3000, 30000);
    QVERIFY(driver.send());
    QCOMPARE(m_gateway->requests().size(), 1);
    QCOMPARE(driver.boxes.boxes().size(), 0);
    QCOMPARE(driver.counter(), Counted);
}

void tst_Proxy::noProxyBypassesIt()
{
    // A name that bypasses the proxy is looked up by the program itself, and a test may look
    // up nothing: so this asks the route every request of the program's manager takes.
    qputenv("http_proxy", m_proxy->url().toLatin1());
    qputenv("https_proxy", m_proxy->url().toLatin1());
    qputenv("no_proxy", "gateway.quillbox.test");
    auto route = [](const char* url) { return HttpRoute::For(QUrl(QLatin1String(url))).proxy; };
    QCOMPARE(route("http://home.quillbox.test/quillbox/version.txt").type(),
             QNetworkProxy::HttpProxy);
    QCOMPARE(route("http://home.quillbox.test/quillbox/version.txt").port(), m_proxy->port());
    QCOMPARE(route("https://home.quillbox.test/").type(), QNetworkProxy::HttpProxy);
    QCOMPARE(route("http://gateway.quillbox.test:18081/sms/").type(), QNetworkProxy::NoProxy);
    QCOMPARE(route("https://gateway.quillbox.test/sms/").type(), QNetworkProxy::NoProxy);
}

void tst_Proxy::proxyFailures_data()
{
    // The home site is reached directly, so the send gets as far as the gateway.
    QTest::addColumn<bool>("tls");
    // "credentials": the proxy asks for them; "refused": nothing listens where it should be;
    // "server": it carries the exchange, but the gateway shows the stand-in's certificate.
    QTest::addColumn<QString>("proxy");
    QTest::addColumn<QString>("box");

    // "forbidden": it will make no tunnel (403).
    // "user": what the proxy's URL carries before "@"; the proxy takes only quill:s3cret.
    QTest::addColumn<QString>("user");
    // Requests the proxy saw, and those of them that carried credentials.
    QTest::addColumn<int>("seen");
    QTest::addColumn<int>("offered");

    QTest::newRow("http, 407") << false << "credentials" << ServerProblem << "" << 1 << 0;
    QTest::newRow("https, 407 to CONNECT")
        << true << "credentials" << ServerProblem << "" << 1 << 0;
    QTest::newRow("http, 407 to wrong credentials")
        << false << "credentials" << ServerProblem << "quill:wrong" << 1 << 1;
    // Qt's tunnel asks once without them, then once with them.
    QTest::newRow("https, 407 to wrong credentials")
        << true << "credentials" << ServerProblem << "quill:wrong" << 2 << 1;
    QTest::newRow("http, proxy refuses the connection")
        << false << "refused" << CannotConnect << "" << 0 << 0;
    QTest::newRow("https, proxy refuses the connection")
        << true << "refused" << CannotConnect << "" << 0 << 0;
    // Refused like a proxy that is not there, not as a connection that broke.
    QTest::newRow("https, 403 to CONNECT") << true << "forbidden" << CannotConnect << "" << 1 << 0;
    // The certificate is checked end to end, through the tunnel.
    QTest::newRow("https, gateway's certificate for another name")
        << true << "server" << AnotherName << "" << 1 << 0;
}

void tst_Proxy::proxyFailures()
{
    QFETCH(bool, tls);
    QFETCH(QString, proxy);
    QFETCH(QString, box);
    QFETCH(QString, user);
    QFETCH(int, seen);
    QFETCH(int, offered);
    serve(tls, proxy == u"server" ? proxy : QStringLiteral("proxied"), true);
    QString proxyUrl = proxy == u"refused" ? QStringLiteral("http://127.0.0.1:%1").arg(ClosedPort())
                                           : m_proxy->url();
    if (!user.isEmpty())
        proxyUrl.replace(QStringLiteral("//"), QStringLiteral("//") + user + u'@');
    m_proxy->askForCredentials = proxy == u"credentials";
    m_proxy->acceptedCredentials = "quill:s3cret";
    m_proxy->refuseTunnels = proxy == u"forbidden";
    qputenv(tls ? "https_proxy" : "http_proxy", proxyUrl.toLatin1());
    SenderSettings settings = SenderSettings::builtIn();
    // Addressed as 127.0.0.1, the home site is reached directly; the gateway is not.
    settings.homeSite = m_home->url();
    settings.gatewayHosts.fill(throughProxy("gateway.quillbox.test", *m_gateway, tls));

    SendDriver driver(settings);
    QVERIFY(driver.send());
    QCOMPARE(driver.boxes.boxes().size(), 1);
    QVERIFY2(driver.boxes.boxes().first().text == box,
             qPrintable(driver.boxes.boxes().first().text));
    QCOMPARE(driver.counter(), NotCounted);
    QCOMPARE(m_home->requestsTo("/quillbox/version.txt").size(), 1);
    // Credentials only where the URL gave them, never made up, and never to a server.
    if (proxy != u"server")
        QCOMPARE(m_proxy->seen().size(), seen);
    QCOMPARE(m_proxy->withCredentials(), offered);
    for (const auto& request : m_home->requests())
        QCOMPARE(request.headerCount("Proxy-Authorization"), 0);
    if (proxy != u"server")
        QCOMPARE(m_gateway->requests().size(), 0);
}

void tst_Proxy::sendsWithProxyCredentials_data()
{
    QTest::addColumn<bool>("tls");
    // The home site at 127.0.0.1, reached directly: its requests carry nothing of the proxy's.
    QTest::addColumn<bool>("homeDirect");
    // What the proxy saw with credentials: every plain-http request carries them.
    QTest::addColumn<QStringList>("offered");

    QTest::newRow("http") << false << false
                          << QStringList(
                                 {"GET http://home.quillbox.test:%1/quillbox/hiddenpage.htm",
                                  "GET http://home.quillbox.test:%1/quillbox/version.txt",
                                  "POST http://gateway.quillbox.test:%2/sms/"});
    QTest::newRow("http, home site direct")
        << false << true << QStringList({"POST http://gateway.quillbox.test:%2/sms/"});
    // Qt's tunnel offers them once the proxy has asked: the tunnels it let through.
    QTest::newRow("https, through CONNECT")
        << true << false
        << QStringList({"CONNECT gateway.quillbox.test:%2", "CONNECT home.quillbox.test:%1"});
}

void tst_Proxy::sendsWithProxyCredentials()
{
    QFETCH(bool, tls);
    QFETCH(bool, homeDirect);
    QFETCH(QStringList, offered);
    serve(tls, QStringLiteral("proxied"), homeDirect);
    m_proxy->askForCredentials = true;
    // A password with the URL's own signs in it, written in the URL as a user writes it.
    m_proxy->acceptedCredentials = "quill:s3:cr@t";
    const QString url =
        QStringLiteral("http://quill:s3%3Acr%40t@127.0.0.1:%1").arg(m_proxy->port());
    qputenv(tls ? "https_proxy" : "http_proxy", url.toLatin1());
    SenderSettings settings = SenderSettings::builtIn();
    settings.homeSite =
        homeDirect ? m_home->url() : throughProxy("home.quillbox.test", *m_home, tls);
    settings.gatewayHosts.fill(throughProxy("gateway.quillbox.test", *m_gateway, tls));

    SendDriver driver(settings);
    QVERIFY(driver.send());
    QCOMPARE(driver.boxes.boxes().size(), 0);
    QCOMPARE(driver.counter(), Counted);
    QTRY_COMPARE(m_home->requestsTo("/quillbox/hiddenpage.htm").size(), 1);
    QCOMPARE(m_home->requestsTo("/quillbox/version.txt").size(), 1);
    QCOMPARE(m_gateway->requests().size(), 1);
    QCOMPARE(m_gateway->requests().first().body,
             QByteArray("flash=0&value=1&Addr=79271234567&smbody=hi&Ok.x=6&Ok.y=9"));

    QStringList expected;
    for (const QString& line : std::as_const(offered))
        expected.append(QString(line)
                            .replace(QStringLiteral("%1"), QString::number(m_home->port()))
                            .replace(QStringLiteral("%2"), QString::number(m_gateway->port())));
    QStringList carried = m_proxy->seenWithCredentials();
    carried.removeDuplicates();
    carried.sort();
    QCOMPARE(carried, expected);
    if (!tls) {
        QStringList seen = m_proxy->seen();
        seen.sort();
        QCOMPARE(seen, expected);
    }
    // Nothing of them reached a server, whether through the proxy or not.
    for (const auto* server : {m_home.get(), m_gateway.get()}) {
        for (const auto& request : server->requests()) {
            QCOMPARE(request.headerCount("Proxy-Authorization"), 0);
            QCOMPARE(request.headerCount("Authorization"), 0);
        }
    }
}

QTEST_MAIN(tst_Proxy)
#include "tst_Proxy.moc"

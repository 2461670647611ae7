// Where the program may reach a server on its own while a proxy is set: never around the
// proxy, whatever the setting; and what it looks up itself: only SOCKS4's IPv4 address, the
// one thing that protocol cannot leave to the proxy. The names come from the test's own hosts
// file through nss_wrapper (tests/CMakeLists.txt) and all lead to loopback, so that a request
// sent around the proxy reaches the test's server and is seen there.
#include "ForwardProxy.h"
#include "LoopbackHttpServer.h"
#include "ProxyTestEnvironment.h"
#include "QuietOffscreen.h"
#include "SendDriver.h"
#include "SocksProxy.h"
#include "TestCa.h"
#include "net/HttpRequest.h"

#include <QApplication>
#include <QHostInfo>
#include <QStandardPaths>
#include <QTest>
#include <memory>

namespace {

const QString VersionRefused =
    QStringLiteral("Извините, данная версия программы больше не поддерживается.\r\n"
                   "Вы можете скачать последнюю версию Quillbox с сайта\r\n"
                   "https://www.example.org/quillbox/");
const QString CannotConnect =
    QStringLiteral("№-2147012867 (Не удалось установить соединение с сервером)");
const QByteArray FormHi("flash=0&value=1&Addr=79271234567&smbody=hi&Ok.x=6&Ok.y=9");

LoopbackHttpServer::Answer text(const QByteArray& body)
{
    LoopbackHttpServer::Answer a;
    a.body = body;
    return a;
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

} // namespace

class tst_ProxyLookups : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void neverBypassed_data();
    void neverBypassed();
    void socks4_data();
    void socks4();

private:
    std::unique_ptr<LoopbackHttpServer> m_server;
};

void tst_ProxyLookups::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    SilenceOpacityWarnings();
    QApplication::setQuitOnLastWindowClosed(false);
    QVERIFY(TrustProxyTestCas());
    // Without the test's hosts file a lookup would go to the machine's resolver.
    if (qEnvironmentVariableIsEmpty("NSS_WRAPPER_HOSTS"))
        QSKIP("nss_wrapper is not preloaded with the test's hosts file (tests/CMakeLists.txt)");
    const QList<QHostAddress> found =
        QHostInfo::fromName(QStringLiteral("gateway.quillbox.test")).addresses();
    if (found != QList<QHostAddress>{QHostAddress(QHostAddress::LocalHost)})
        QSKIP("gateway.quillbox.test does not resolve to 127.0.0.1 through nss_wrapper");
}

void tst_ProxyLookups::init()
{
    clearProxyEnvironment();
    m_server = std::make_unique<LoopbackHttpServer>();
}

void tst_ProxyLookups::cleanup()
{
    clearProxyEnvironment();
    m_server.reset();
}

void tst_ProxyLookups::neverBypassed_data()
{
    QTest::addColumn<QByteArray>("variable");
    // %1: where a proxy listens; it must never be spoken to as something it was not set as.
    QTest::addColumn<QString>("setting");

    // What an unreachable proxy gives: the rows below must give the same.
    QTest::newRow("a proxy that is not there") << QByteArray("all_proxy") << "http://127.0.0.1:1";
    QTest::newRow("https://") << QByteArray("https_proxy") << "https://127.0.0.1:%1";
    QTest::newRow("https:// for http") << QByteArray("http_proxy") << "https://127.0.0.1:%1";
    QTest::newRow("socks4a://") << QByteArray("all_proxy") << "socks4a://127.0.0.1:%1";
    QTest::newRow("socks6://") << QByteArray("all_proxy") << "socks6://127.0.0.1:%1";
    QTest::newRow("an unknown scheme") << QByteArray("http_proxy") << "gopher://127.0.0.1:%1";
    QTest::newRow("not a URL") << QByteArray("all_proxy") << "http://[127.0.0.1:%1";
}

void tst_ProxyLookups::neverBypassed()
{
    QFETCH(QByteArray, variable);
    QFETCH(QString, setting);
    ForwardProxy proxy;
    QVERIFY(proxy.listen());
    QVERIFY(m_server->useTls(proxyTestFile("proxied.crt"), proxyTestFile("proxied.key")));
    QVERIFY(m_server->listen());
    m_server->setDefaultAnswer(text("4.0.0\r\n"));
    qputenv(variable, setting.arg(proxy.port()).toLatin1());
    const bool both = variable == "all_proxy";

    // The name resolves, and the server answers there: only the proxy stands in the way.
    for (const char* scheme : {"http", "https"}) {
        if (!both && (variable == "https_proxy") != (qstrcmp(scheme, "https") == 0))
            continue;
        HttpRequest request;
        request.setTimeouts({5000, 5000, 5000, 10000});
        request.Open("GET",
                     QUrl(QStringLiteral("%1://gateway.quillbox.test:%2/quillbox/version.txt")
                              .arg(QLatin1String(scheme))
                              .arg(m_server->port())));
        QCOMPARE(sendFor(request, {}), CannotConnect);
    }
    // A send from the window ends as it does behind a proxy that is not there.
    if (variable != "http_proxy") {
        SenderSettings settings = SenderSettings::builtIn();
        settings.downloadSite = QStringLiteral("https://www.example.org/quillbox/");
        settings.homeSite = QStringLiteral("https://home.quillbox.test:%1").arg(m_server->port());
        settings.gatewayHosts.fill(
            QStringLiteral("https://gateway.quillbox.test:%1").arg(m_server->port()));
        SendDriver driver(settings);
        QVERIFY(driver.send());
        QCOMPARE(driver.boxes.boxes().size(), 1);
        QVERIFY2(driver.boxes.boxes().first().text == VersionRefused,
                 qPrintable(driver.boxes.boxes().first().text));
        QCOMPARE(driver.counter(), QStringLiteral("Отправлено сообщений за сегодня: 0"));
    }
    QTest::qWait(100);
    QCOMPARE(m_server->requests().size(), 0);
    QCOMPARE(proxy.connections(), 0);
}

void tst_ProxyLookups::socks4_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("tls");
    // A refusal code, or the whole reply, of the proxy; none: it makes the connection.
    QTest::addColumn<int>("refusal");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("outcome");

    const QString gateway = QStringLiteral("gateway.quillbox.test");
    const QString invalid = QStringLiteral("№-2147012744 (Сервер вернул недопустимый ответ)");
    QTest::newRow("a name with an IPv4 address, http")
        << gateway << false << 0 << QByteArray() << "200";
    // TLS checks the name, though the proxy was given an address.
    QTest::newRow("a name with an IPv4 address, https")
        << gateway << true << 0 << QByteArray() << "200";
    QTest::newRow("a name with only an IPv6 address")
        << QStringLiteral("six-only.quillbox.test") << false << 0 << QByteArray()
        << QStringLiteral("№-2147012889 (Не удалось разрешить имя сервера)");
    QTest::newRow("rejected") << gateway << false << 0x5B << QByteArray() << CannotConnect;
    QTest::newRow("no identd to ask") << gateway << false << 0x5C << QByteArray() << CannotConnect;
    QTest::newRow("identd disagrees") << gateway << false << 0x5D << QByteArray() << CannotConnect;
    QTest::newRow("a code SOCKS4 does not have")
        << gateway << false << 0x10 << QByteArray() << invalid;
    QTest::newRow("a reply of another version")
        << gateway << false << 0 << QByteArray("\x04\x5A\x00\x50\x7F\x00\x00\x01", 8) << invalid;
}

void tst_ProxyLookups::socks4()
{
    QFETCH(QString, host);
    QFETCH(bool, tls);
    QFETCH(int, refusal);
    QFETCH(QByteArray, reply);
    QFETCH(QString, outcome);
    SocksProxy proxy;
    QVERIFY(proxy.listen());
    proxy.refusal = refusal;
    proxy.rawReply = reply;
    if (tls)
        QVERIFY(m_server->useTls(proxyTestFile("proxied.crt"), proxyTestFile("proxied.key")));
    QVERIFY(m_server->listen());
    m_server->setDefaultAnswer(text("<html>ok</html>"));
    qputenv("all_proxy",
            QStringLiteral("socks4://quill@127.0.0.1:%1").arg(proxy.port()).toLatin1());

    HttpRequest request;
    request.setTimeouts({5000, 5000, 5000, 10000});
    request.Open("POST", QUrl(QStringLiteral("%1://%2:%3/sms/")
                                  .arg(tls ? u"https" : u"http", host)
                                  .arg(m_server->port())));
    request.SetRequestHeader("Content-Type", "application/x-www-form-urlencoded");
    QCOMPARE(sendFor(request, FormHi), outcome);
    if (host == u"six-only.quillbox.test") {
        // Nothing was asked of the proxy: SOCKS4 has no room for the address.
        QCOMPARE(proxy.requests().size(), 0);
        return;
    }
    QCOMPARE(proxy.requests().size(), 1);
    QCOMPARE(proxy.requests().first().version, 4);
    QCOMPARE(proxy.requests().first().host, QStringLiteral("127.0.0.1"));
    QCOMPARE(proxy.requests().first().port, m_server->port());
    QCOMPARE(proxy.requests().first().user, QByteArray("quill"));
    QCOMPARE(m_server->requests().size(), outcome == u"200" ? 1 : 0);
    if (outcome == u"200")
        QCOMPARE(m_server->requests().first().body, FormHi);
}

QTEST_MAIN(tst_ProxyLookups)
#include "tst_ProxyLookups.moc"

// Sends through real SOCKS servers, as users' networks have them: Dante's danted (SOCKS 4 and
// 5, with and without a user name and password) and microsocks (SOCKS 5), both from Debian,
// started here on loopback ports. Loopback servers behind them record what finally arrives.
// The servers find names in hosts files of their own (nss_wrapper). The program does too
// (realservers/socks-client.hosts): home.quillbox.test is 127.0.0.1 for it, and
// gateway.quillbox.test an address where nothing listens, so a send to the gateway's name gets
// through only when the name itself goes to the proxy. And a proxy setting the program cannot
// use fails every send, even where the direct way would work.
#include "LoopbackHttpServer.h"
#include "ProxyTestEnvironment.h"
#include "QuietOffscreen.h"
#include "SendDriver.h"
#include "SocksServer.h"
#include "TestCa.h"

#include <QApplication>
#include <QHostInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>
#include <memory>

using Answer = LoopbackHttpServer::Answer;

namespace {

const QString Counted = QStringLiteral("Отправлено сообщений за сегодня: 1");
const QString NotCounted = QStringLiteral("Отправлено сообщений за сегодня: 0");
const QString Refused =
    QStringLiteral("Извините, данная версия программы больше не поддерживается.\r\n"
                   "Вы можете скачать последнюю версию Quillbox с сайта\r\n"
                   "https://www.example.org/quillbox/");
const QString CannotConnect =
    QStringLiteral("Не удалось отправить сообщение из-за неизвестной ошибки №-2147012867 "
                   "(Не удалось установить соединение с сервером)");
// Code 2's gateway's form for "hi" to 927 123-45-67.
const QByteArray FormHi("flash=0&value=1&Addr=79271234567&smbody=hi&Ok.x=6&Ok.y=9");
// The servers' user, and in a proxy's URL as a user writes it: the password "s3:cr@t", with
// the URL's own signs.
const QString User = QStringLiteral("quill");
const QString Password = QStringLiteral("s3:cr@t");
const char* const Credentials = "quill:s3%3Acr%40t";
// What the SOCKS servers resolve: both names, to the loopback servers.
const QByteArray ProxyHosts = "127.0.0.1 home.quillbox.test gateway.quillbox.test localhost\n";

Answer text(const QByteArray& body)
{
    Answer a;
    a.body = body;
    return a;
}

QString firstBox(const SendDriver& driver)
{
    return driver.boxes.boxes().isEmpty() ? QString() : driver.boxes.boxes().first().text;
}

QList<QByteArray> bodiesOf(const QList<LoopbackHttpServer::Request>& requests)
{
    QList<QByteArray> bodies;
    for (const auto& request : requests) {
        if (request.method == "POST")
            bodies.append(request.body);
    }
    return bodies;
}

// danted's debug line for each request, as the client sent it: "VER: 5 CMD: 1 FLAG: 0 ATYP: 3
// address: gateway.quillbox.test.40123" (ATYP 3: a name), "VER: 4 CMD: 1 address:
// 127.0.0.1.40123".
QStringList dantedRequests(const QString& log)
{
    static const QRegularExpression packet(
        QStringLiteral("auth: (\\w+)\\.  Packet: (VER: \\d CMD: \\d.*address: \\S+)"));
    QStringList requests;
    auto it = packet.globalMatch(log);
    while (it.hasNext()) {
        const auto match = it.next();
        requests.append(match.captured(2).simplified() + QStringLiteral(" auth ") +
                        match.captured(1));
    }
    return requests;
}

// microsocks's line for each connection it made: "connected to gateway.quillbox.test:40123".
QStringList microsocksRequests(const QString& log)
{
    static const QRegularExpression connected(QStringLiteral("connected to (\\S+)"));
    QStringList requests;
    auto it = connected.globalMatch(log);
    while (it.hasNext())
        requests.append(it.next().captured(1));
    return requests;
}

} // namespace

class tst_SocksProxies : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void sendsThroughSocks_data();
    void sendsThroughSocks();
    void wrongCredentials_data();
    void wrongCredentials();
    void neverBypassed_data();
    void neverBypassed();

private:
    SocksServer* server(const QString& name, bool auth) const;
    // The home site and the gateway, fresh for each row; homeDirect: the home site over plain
    // http, reached directly at 127.0.0.1.
    void serve(bool tls, bool homeDirect = false);
    SenderSettings settingsFor(const QString& homeSite, const QString& gateway) const;

    std::unique_ptr<SocksServer> m_danted;
    std::unique_ptr<SocksServer> m_dantedAuth;
    std::unique_ptr<SocksServer> m_microsocks;
    std::unique_ptr<SocksServer> m_microsocksAuth;
    std::unique_ptr<LoopbackHttpServer> m_home;
    std::unique_ptr<LoopbackHttpServer> m_gateway;
    QHash<SocksServer*, qint64> m_logFrom;
};

void tst_SocksProxies::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    SilenceOpacityWarnings();
    QApplication::setQuitOnLastWindowClosed(false);
    QVERIFY(TrustProxyTestCas());

    // The program's names come from the test's hosts file; without it a lookup would ask the
    // machine's resolver. Missing, the run fails, never skips: CI installs what it needs.
    QVERIFY2(qEnvironmentVariable("LD_PRELOAD").contains(QStringLiteral("nss_wrapper")) &&
                 qEnvironmentVariable("NSS_WRAPPER_HOSTS").endsWith(u"socks-client.hosts"),
             "runs under nss_wrapper with tests/realservers/socks-client.hosts (ctest sets it; "
             "scripts/setup installs libnss-wrapper)");
    const QHostInfo home = QHostInfo::fromName(QStringLiteral("home.quillbox.test"));
    QCOMPARE(home.addresses().value(0), QHostAddress(QHostAddress::LocalHost));

    m_danted = std::make_unique<SocksServer>(QStringLiteral("danted"));
    m_dantedAuth = std::make_unique<SocksServer>(QStringLiteral("danted"));
    m_microsocks = std::make_unique<SocksServer>(QStringLiteral("microsocks"));
    m_microsocksAuth = std::make_unique<SocksServer>(QStringLiteral("microsocks"));
    QString why;
    QVERIFY2(m_danted->start(ProxyHosts, QString(), QString(), &why), qPrintable(why));
    QVERIFY2(m_dantedAuth->start(ProxyHosts, User, Password, &why), qPrintable(why));
    QVERIFY2(m_microsocks->start(ProxyHosts, QString(), QString(), &why), qPrintable(why));
    QVERIFY2(m_microsocksAuth->start(ProxyHosts, User, Password, &why), qPrintable(why));
}

void tst_SocksProxies::init()
{
    clearProxyEnvironment();
    QSettings(QStringLiteral("Quillbox"), QStringLiteral("Quillbox")).clear();
    for (SocksServer* s :
         {m_danted.get(), m_dantedAuth.get(), m_microsocks.get(), m_microsocksAuth.get()})
        m_logFrom[s] = s->logSize();
}

void tst_SocksProxies::cleanup()
{
    clearProxyEnvironment();
    m_home.reset();
    m_gateway.reset();
}

void tst_SocksProxies::cleanupTestCase()
{
    m_danted.reset();
    m_dantedAuth.reset();
    m_microsocks.reset();
    m_microsocksAuth.reset();
}

SocksServer* tst_SocksProxies::server(const QString& name, bool auth) const
{
    if (name == u"danted")
        return auth ? m_dantedAuth.get() : m_danted.get();
    return auth ? m_microsocksAuth.get() : m_microsocks.get();
}

void tst_SocksProxies::serve(bool tls, bool homeDirect)
{
    m_home = std::make_unique<LoopbackHttpServer>();
    m_gateway = std::make_unique<LoopbackHttpServer>();
    if (tls) {
        // A certificate for home.quillbox.test and gateway.quillbox.test.
        if (!homeDirect)
            QVERIFY(m_home->useTls(proxyTestFile("proxied.crt"), proxyTestFile("proxied.key")));
        QVERIFY(m_gateway->useTls(proxyTestFile("proxied.crt"), proxyTestFile("proxied.key")));
    }
    QVERIFY(m_home->listen());
    QVERIFY(m_gateway->listen());
    m_home->setAnswer("/quillbox/version.txt", text("4.0.0\r\n"));
    m_home->setAnswer("/quillbox/hiddenpage.htm", text("<html></html>"));
    m_gateway->setDefaultAnswer(text("<html>ok</html>"));
}

SenderSettings tst_SocksProxies::settingsFor(const QString& homeSite, const QString& gateway) const
{
    SenderSettings settings = SenderSettings::builtIn();
    settings.downloadSite = QStringLiteral("https://www.example.org/quillbox/");
    settings.homeSite = homeSite;
    settings.gatewayHosts.fill(gateway);
    return settings;
}

void tst_SocksProxies::sendsThroughSocks_data()
{
    QTest::addColumn<QString>("server"); // "danted" or "microsocks"
    QTest::addColumn<bool>("auth");      // it asks for a user and password, which the URL has
    QTest::addColumn<QString>("variable");
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<bool>("tls");

    QTest::newRow("danted, socks5://") << "danted" << false << "http_proxy"
                                       << "socks5" << false;
    QTest::newRow("danted, socks5h://") << "danted" << false << "http_proxy"
                                        << "socks5h" << false;
    QTest::newRow("danted, socks://") << "danted" << false << "http_proxy"
                                      << "socks" << false;
    QTest::newRow("danted, all_proxy=socks5h:// alone") << "danted" << false << "all_proxy"
                                                        << "socks5h" << false;
    QTest::newRow("danted, all_proxy=socks5h:// alone, https") << "danted" << false << "all_proxy"
                                                               << "socks5h" << true;
    QTest::newRow("danted, https_proxy=socks5://, https") << "danted" << false << "https_proxy"
                                                          << "socks5" << true;
    QTest::newRow("danted, socks5h://, user and password") << "danted" << true << "http_proxy"
                                                           << "socks5h" << false;
    QTest::newRow("danted, socks5h://, user and password, https")
        << "danted" << true << "https_proxy"
        << "socks5h" << true;
    // SOCKS 4 carries an IPv4 address: the program looks the name up itself.
    QTest::newRow("danted, socks4://") << "danted" << false << "http_proxy"
                                       << "socks4" << false;
    QTest::newRow("danted, all_proxy=socks4://, https") << "danted" << false << "all_proxy"
                                                        << "socks4" << true;
    QTest::newRow("microsocks, socks5h://") << "microsocks" << false << "http_proxy"
                                            << "socks5h" << false;
    QTest::newRow("microsocks, all_proxy=socks5h:// alone, https")
        << "microsocks" << false << "all_proxy"
        << "socks5h" << true;
    QTest::newRow("microsocks, socks5://, user and password")
        << "microsocks" << true << "http_proxy"
        << "socks5" << false;
    QTest::newRow("microsocks, all_proxy=socks5h://, user and password, https")
        << "microsocks" << true << "all_proxy"
        << "socks5h" << true;
}

void tst_SocksProxies::sendsThroughSocks()
{
    QFETCH(QString, server);
    QFETCH(bool, auth);
    QFETCH(QString, variable);
    QFETCH(QString, scheme);
    QFETCH(bool, tls);
    SocksServer* proxy = this->server(server, auth);
    serve(tls);
    if (QTest::currentTestFailed())
        return;
    const QString setting = scheme + QStringLiteral("://") +
                            (auth ? QLatin1String(Credentials) + u'@' : QString()) +
                            QStringLiteral("127.0.0.1:%1").arg(proxy->port());
    qputenv(variable.toLatin1().constData(), setting.toLatin1());
    // SOCKS 5 takes the name, which only the proxy resolves; SOCKS 4 an address the program
    // found.
    const bool byName = scheme != u"socks4";
    const QString host =
        byName ? QStringLiteral("gateway.quillbox.test") : QStringLiteral("home.quillbox.test");
    const QString http = tls ? QStringLiteral("https") : QStringLiteral("http");
    auto driver = std::make_unique<SendDriver>(
        settingsFor(QStringLiteral("%1://%2:%3").arg(http, host).arg(m_home->port()),
                    QStringLiteral("%1://%2:%3").arg(http, host).arg(m_gateway->port())));
    QVERIFY(driver->send());
    QVERIFY2(driver->boxes.boxes().isEmpty(), qPrintable(firstBox(*driver)));
    QCOMPARE(driver->counter(), Counted);
    QCOMPARE(bodiesOf(m_gateway->requests()), QList<QByteArray>({FormHi}));
    QCOMPARE(m_gateway->requests().size(), 1);
    QCOMPARE(m_home->requestsTo("/quillbox/version.txt").size(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(m_home->requestsTo("/quillbox/hiddenpage.htm").size(), 1, 10000);
    driver.reset();
    // The credentials were the proxy's alone.
    for (const auto* s : {m_home.get(), m_gateway.get()}) {
        for (const auto& request : s->requests()) {
            QCOMPARE(request.headerCount("Proxy-Authorization"), 0);
            QCOMPARE(request.headerCount("Authorization"), 0);
        }
    }

    // What the proxy was asked for: the gateway (and the home site) by name over SOCKS 5,
    // by the address the program found over SOCKS 4; never anything else.
    const QString log = proxy->log(m_logFrom.value(proxy));
    if (server == u"danted") {
        const QString method = auth ? QStringLiteral("username") : QStringLiteral("none");
        const QString asked =
            byName
                ? QStringLiteral("VER: 5 CMD: 1 FLAG: 0 ATYP: 3 address: gateway.quillbox.test.%1"
                                 " auth ") +
                      method
                : QStringLiteral("VER: 4 CMD: 1 address: 127.0.0.1.%1 auth none");
        QStringList expected = {asked.arg(m_home->port()), asked.arg(m_gateway->port())};
        QStringList requests = dantedRequests(log);
        requests.removeDuplicates();
        requests.sort();
        expected.sort();
        QCOMPARE(requests, expected);
    } else {
        QStringList requests = microsocksRequests(log);
        requests.removeDuplicates();
        requests.sort();
        QCOMPARE(requests, QStringList({QStringLiteral("gateway.quillbox.test:%1")
                                            .arg(qMin(m_home->port(), m_gateway->port())),
                                        QStringLiteral("gateway.quillbox.test:%1")
                                            .arg(qMax(m_home->port(), m_gateway->port()))}));
    }
}

void tst_SocksProxies::wrongCredentials_data()
{
    QTest::addColumn<QString>("server");
    // Before "@" in the proxy's URL; the server takes only quill:s3:cr@t.
    QTest::addColumn<QString>("user");
    // Why danted says it refused (microsocks says nothing).
    QTest::addColumn<QString>("refusal");

    QTest::newRow("danted, wrong password")
        << "danted"
        << "quill:s3%3Acr%40T"
        << "system password authentication failed for user \"quill\"";
    QTest::newRow("danted, unknown user") << "danted"
                                          << "quilt:s3%3Acr%40t"
                                          << "could not access user \"quilt\"'s records";
    QTest::newRow("danted, none given") << "danted"
                                        << ""
                                        << "client offered no acceptable authentication method";
    QTest::newRow("microsocks, wrong password") << "microsocks"
                                                << "quill:wrong"
                                                << "";
    QTest::newRow("microsocks, none given") << "microsocks"
                                            << ""
                                            << "";
}

void tst_SocksProxies::wrongCredentials()
{
    QFETCH(QString, server);
    QFETCH(QString, user);
    QFETCH(QString, refusal);
    SocksServer* proxy = this->server(server, true);
    serve(false);
    if (QTest::currentTestFailed())
        return;
    qputenv("http_proxy",
            (QStringLiteral("socks5h://") + (user.isEmpty() ? QString() : user + u'@') +
             QStringLiteral("127.0.0.1:%1").arg(proxy->port()))
                .toLatin1());
    // The home site at 127.0.0.1 goes direct, so the send gets as far as the gateway; the
    // gateway by a name the program finds too, so a send that went around the proxy would
    // reach it.
    SendDriver driver(settingsFor(
        m_home->url(), QStringLiteral("http://home.quillbox.test:%1").arg(m_gateway->port())));
    QVERIFY(driver.send());
    QCOMPARE(driver.boxes.boxes().size(), 1);
    QVERIFY2(firstBox(driver) == CannotConnect, qPrintable(firstBox(driver)));
    QCOMPARE(driver.counter(), NotCounted);
    QCOMPARE(m_home->requestsTo("/quillbox/version.txt").size(), 1);
    QCOMPARE(m_gateway->requests().size(), 0);
    // Refused for its credentials, and asked for nothing.
    if (server == u"danted") {
        QTRY_VERIFY_WITH_TIMEOUT(proxy->log(m_logFrom.value(proxy)).contains(refusal), 10000);
        QVERIFY(dantedRequests(proxy->log(m_logFrom.value(proxy))).isEmpty());
    } else {
        QVERIFY(microsocksRequests(proxy->log(m_logFrom.value(proxy))).isEmpty());
    }
}

void tst_SocksProxies::neverBypassed_data()
{
    QTest::addColumn<QString>("variable");
    QTest::addColumn<QString>("setting");
    QTest::addColumn<bool>("tls");
    // The home site at 127.0.0.1 over plain http, which always goes direct; otherwise both by
    // name.
    QTest::addColumn<bool>("homeDirect");
    QTest::addColumn<QString>("box"); // empty: none, and the message counts

    // Where nothing stands in the way, the servers are reached directly by their name.
    QTest::newRow("nothing set: the direct way works") << ""
                                                       << "" << false << false << "";
    QTest::newRow("nothing set, https: the direct way works") << ""
                                                              << "" << true << false << "";
    // Each setting below is one the program cannot use: nothing goes around it.
    QTest::newRow("http_proxy=https://") << "http_proxy"
                                         << "https://127.0.0.1:1" << false << false << Refused;
    QTest::newRow("https_proxy=https://") << "https_proxy"
                                          << "https://127.0.0.1:1" << true << false << Refused;
    QTest::newRow("http_proxy=socks6://") << "http_proxy"
                                          << "socks6://127.0.0.1:1080" << false << false << Refused;
    QTest::newRow("all_proxy=socks4a://")
        << "all_proxy"
        << "socks4a://127.0.0.1:1080" << false << false << Refused;
    QTest::newRow("all_proxy=socks4a://, https")
        << "all_proxy"
        << "socks4a://127.0.0.1:1080" << true << false << Refused;
    QTest::newRow("http_proxy=::::") << "http_proxy"
                                     << "::::" << false << false << Refused;
    QTest::newRow("HTTPS_PROXY=::::") << "HTTPS_PROXY"
                                      << "::::" << true << false << Refused;
    QTest::newRow("ALL_PROXY=socks5h:// without a host")
        << "ALL_PROXY"
        << "socks5h://" << false << false << Refused;
    QTest::newRow("http_proxy=https://, home site direct")
        << "http_proxy"
        << "https://127.0.0.1:1" << false << true << CannotConnect;
    QTest::newRow("all_proxy=socks4a://, https, home site direct")
        << "all_proxy"
        << "socks4a://127.0.0.1:1080" << true << true << CannotConnect;
}

void tst_SocksProxies::neverBypassed()
{
    QFETCH(QString, variable);
    QFETCH(QString, setting);
    QFETCH(bool, tls);
    QFETCH(bool, homeDirect);
    QFETCH(QString, box);
    serve(tls, homeDirect);
    if (QTest::currentTestFailed())
        return;
    if (!variable.isEmpty())
        qputenv(variable.toLatin1().constData(), setting.toLatin1());
    const QString http = tls ? QStringLiteral("https") : QStringLiteral("http");
    const QString home =
        homeDirect ? m_home->url()
                   : QStringLiteral("%1://home.quillbox.test:%2").arg(http).arg(m_home->port());
    auto driver = std::make_unique<SendDriver>(settingsFor(
        home, QStringLiteral("%1://home.quillbox.test:%2").arg(http).arg(m_gateway->port())));
    QVERIFY(driver->send());
    if (box.isEmpty()) {
        QVERIFY2(driver->boxes.boxes().isEmpty(), qPrintable(firstBox(*driver)));
        QCOMPARE(driver->counter(), Counted);
        QCOMPARE(bodiesOf(m_gateway->requests()), QList<QByteArray>({FormHi}));
        return;
    }
    QCOMPARE(driver->boxes.boxes().size(), 1);
    QVERIFY2(firstBox(*driver) == box, qPrintable(firstBox(*driver)));
    QCOMPARE(driver->counter(), NotCounted);
    driver.reset();
    QCOMPARE(m_gateway->requests().size(), 0);
    if (homeDirect)
        QCOMPARE(m_home->requestsTo("/quillbox/version.txt").size(), 1);
    else
        QCOMPARE(m_home->requests().size(), 0);
}

QTEST_MAIN(tst_SocksProxies)
#include "tst_SocksProxies.moc"

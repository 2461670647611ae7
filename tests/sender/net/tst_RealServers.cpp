// Sends through real server software, as users' networks have it: nginx as the home site and
// in front of the gateway, squid as an office's proxy, both from Debian, started here on
// loopback ports with the configs in tests/realservers. Behind them, loopback servers record
// what finally arrives. squid takes the test's names from a hosts file of its own and asks no
// name server, so nothing leaves loopback.
#include "LoopbackHttpServer.h"
#include "ProxyTestEnvironment.h"
#include "QuietOffscreen.h"
#include "RealServer.h"
#include "SendDriver.h"
#include "TestCa.h"
#include "TestFiles.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTest>
#include <QThread>
#include <algorithm>
#include <functional>
#include <memory>
#include <unistd.h>

using Answer = LoopbackHttpServer::Answer;

namespace {

const QString CountedOnce = QStringLiteral("Отправлено сообщений за сегодня: 1");
const QString CountedTwice = QStringLiteral("Отправлено сообщений за сегодня: 2");
const QString NotCounted = QStringLiteral("Отправлено сообщений за сегодня: 0");
const QString Refused =
    QStringLiteral("Извините, данная версия программы больше не поддерживается.\r\n"
                   "Вы можете скачать последнюю версию Quillbox с сайта\r\n"
                   "https://www.example.org/quillbox/");
const QString CannotConnect =
    QStringLiteral("Не удалось отправить сообщение из-за неизвестной ошибки №-2147012867 "
                   "(Не удалось установить соединение с сервером)");
// The forms of code 2's gateway for "hi" and for "again" to 927 123-45-67.
const QByteArray FormHi("flash=0&value=1&Addr=79271234567&smbody=hi&Ok.x=6&Ok.y=9");
const QByteArray FormAgain("flash=0&value=1&Addr=79271234567&smbody=again&Ok.x=6&Ok.y=9");
// In the proxy's URL as a user writes it: the password "s3:cr@t", with the URL's own signs.
const char* const Credentials = "quill:s3%3Acr%40t";

QString configFile(const char* name)
{
    return QStringLiteral(QUILLBOX_REALSERVERS_DIR "/") + QLatin1String(name);
}

// %1 the home site's port, %2 the gateway's, either or both.
QString withPorts(QString line, quint16 home, quint16 gateway)
{
    return line.replace(QStringLiteral("%1"), QString::number(home))
        .replace(QStringLiteral("%2"), QString::number(gateway));
}

// What a box said where none was expected.
QString firstBox(const SendDriver& driver)
{
    return driver.boxes.boxes().isEmpty() ? QString() : driver.boxes.boxes().first().text;
}

Answer text(const QByteArray& body)
{
    Answer a;
    a.body = body;
    return a;
}

// An answer of HTTP/1.0's kind: no length, the body ends when the connection does.
Answer untilClose(const QByteArray& body)
{
    Answer a;
    a.raw = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n" + body;
    return a;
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

// nginx's log line, as its config writes it.
struct NginxLine {
    QString port, connection, method, uri, status, transferEncoding, connectionHeader;
};

QList<NginxLine> nginxLines(const QStringList& lines)
{
    QList<NginxLine> parsed;
    for (const QString& line : lines) {
        const QStringList f = line.split(u' ');
        if (f.size() != 8)
            continue;
        auto unquote = [](QString s) { return s.remove(u'"'); };
        parsed.append({f[0], f[1], f[3], f[4], f[5], unquote(f[6]), unquote(f[7])});
    }
    return parsed;
}

} // namespace

class tst_RealServers : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void throughNginx_data();
    void throughNginx();
    void throughSquid_data();
    void throughSquid();
    void usagePageInEverySend_data();
    void usagePageInEverySend();

private:
    bool startNginx(QString* why);
    bool startSquid(QString* why);
    QList<NginxLine> nginxSince() const;
    // The squid's log lines for requests to these servers' ports, since the row began.
    QStringList squidLinesFor(const QList<quint16>& ports) const;
    // Fresh loopback servers behind squid for one row, so that its log lines are told apart by
    // port from a row before, whose tunnels may be logged late.
    void serveBehindSquid(bool tls);

    std::unique_ptr<RealServer> m_nginx;
    std::unique_ptr<RealServer> m_squid;
    QHash<QString, quint16> m_nginxPorts;
    quint16 m_squidOpen = 0;
    quint16 m_squidAuth = 0;
    // Behind nginx: the gateway's backend, and one that answers as HTTP/1.0 until it closes.
    LoopbackHttpServer m_backend;
    LoopbackHttpServer m_oldBackend;
    // Behind squid, for one row.
    std::unique_ptr<LoopbackHttpServer> m_home;
    std::unique_ptr<LoopbackHttpServer> m_gateway;
    qint64 m_nginxFrom = 0;
    qint64 m_squidFrom = 0;
};

void tst_RealServers::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    SilenceOpacityWarnings();
    QApplication::setQuitOnLastWindowClosed(false);
    QVERIFY(TrustProxyTestCas());

    QVERIFY(m_backend.listen());
    m_backend.setDefaultAnswer(text("<html>ok</html>"));
    QVERIFY(m_oldBackend.listen());
    m_oldBackend.setAnswer("/quillbox/version.txt", untilClose("4.0.0\r\n"));
    m_oldBackend.setAnswer("/quillbox/hiddenpage.htm", untilClose("<html></html>"));
    m_oldBackend.setDefaultAnswer(untilClose("<html>ok</html>"));

    // Missing servers fail the run, never skip it: CI installs them through scripts/setup.
    m_nginx = std::make_unique<RealServer>(QStringLiteral("nginx"));
    m_squid = std::make_unique<RealServer>(QStringLiteral("squid"));
    QString why;
    QVERIFY2(startNginx(&why), qPrintable(why));
    QVERIFY2(startSquid(&why), qPrintable(why));
}

bool tst_RealServers::startNginx(QString* why)
{
    const QString dir = m_nginx->folder();
    if (!writeFile(dir + QStringLiteral("/www/quillbox/version.txt"), "4.0.0\r\n") ||
        !writeFile(dir + QStringLiteral("/www/quillbox/hiddenpage.htm"), "<html></html>")) {
        *why = QStringLiteral("cannot write the home site's files");
        return false;
    }
    // A port chosen here may be taken by another before nginx binds it: then new ones.
    for (int attempt = 0; attempt < 3; ++attempt) {
        QHash<QString, QString> values;
        QList<quint16> ports;
        m_nginxPorts.clear();
        for (const char* name : {"KEEP_HOME", "KEEP_GATEWAY", "SHORT_HOME", "SHORT_GATEWAY",
                                 "CLOSE_HOME", "CLOSE_GATEWAY", "CHUNKED_HOME", "CHUNKED_GATEWAY",
                                 "TLS_HOME", "TLS_GATEWAY", "REDIRECT_HOME"}) {
            const quint16 port = freePort();
            m_nginxPorts.insert(QLatin1String(name), port);
            values.insert(QLatin1String(name), QString::number(port));
            ports.append(port);
        }
        values.insert(QStringLiteral("BACKEND"), QString::number(m_backend.port()));
        values.insert(QStringLiteral("OLD_BACKEND"), QString::number(m_oldBackend.port()));
        values.insert(QStringLiteral("CERTS"), QStringLiteral(QUILLBOX_TEST_CERTS_DIR));
        if (m_nginx->start(configFile("nginx.conf"), values, ports, why))
            return true;
    }
    return false;
}

bool tst_RealServers::startSquid(QString* why)
{
    const QString dir = m_squid->folder();
    QFile htpasswd(configFile("htpasswd"));
    if (!htpasswd.open(QIODevice::ReadOnly) ||
        !writeFile(dir + QStringLiteral("/htpasswd"), htpasswd.readAll()) ||
        !writeFile(
            dir + QStringLiteral("/hosts"),
            "127.0.0.1 home.quillbox.test gateway.quillbox.test forbidden.quillbox.test\n")) {
        *why = QStringLiteral("cannot write squid's files");
        return false;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        m_squidOpen = freePort();
        m_squidAuth = freePort();
        const QHash<QString, QString> values{
            {QStringLiteral("OPEN"), QString::number(m_squidOpen)},
            {QStringLiteral("AUTH"), QString::number(m_squidAuth)},
            // Started by root, squid runs as Debian's proxy user, which then owns the folder.
            {QStringLiteral("EFFECTIVE_USER"),
             ::geteuid() == 0 ? QStringLiteral("cache_effective_user proxy") : QString()}};
        if (m_squid->start(configFile("squid.conf"), values, {m_squidOpen, m_squidAuth}, why))
            return true;
    }
    return false;
}

void tst_RealServers::init()
{
    clearProxyEnvironment();
    m_backend.clearRequests();
    m_oldBackend.clearRequests();
    m_nginxFrom = m_nginx->logSize(QStringLiteral("nginx-access.log"));
    m_squidFrom = m_squid->logSize(QStringLiteral("access.log"));
    QSettings(QStringLiteral("Quillbox"), QStringLiteral("Quillbox")).clear();
}

void tst_RealServers::cleanup()
{
    clearProxyEnvironment();
    m_home.reset();
    m_gateway.reset();
}

void tst_RealServers::cleanupTestCase()
{
    m_nginx.reset();
    m_squid.reset();
}

QList<NginxLine> tst_RealServers::nginxSince() const
{
    return nginxLines(m_nginx->logLines(QStringLiteral("nginx-access.log"), m_nginxFrom));
}

QStringList tst_RealServers::squidLinesFor(const QList<quint16>& ports) const
{
    QStringList lines;
    for (const QString& line : m_squid->logLines(QStringLiteral("access.log"), m_squidFrom)) {
        for (quint16 port : ports) {
            // "GET http://host:port/path user status" or "CONNECT host:port user status".
            const QString at = QStringLiteral(":%1").arg(port);
            if (line.contains(at + u'/') || line.contains(at + u' ')) {
                lines.append(line);
                break;
            }
        }
    }
    return lines;
}

void tst_RealServers::serveBehindSquid(bool tls)
{
    m_home = std::make_unique<LoopbackHttpServer>();
    m_gateway = std::make_unique<LoopbackHttpServer>();
    if (tls) {
        // A certificate for home.quillbox.test and gateway.quillbox.test.
        QVERIFY(m_home->useTls(proxyTestFile("proxied.crt"), proxyTestFile("proxied.key")));
        QVERIFY(m_gateway->useTls(proxyTestFile("proxied.crt"), proxyTestFile("proxied.key")));
    }
    QVERIFY(m_home->listen());
    QVERIFY(m_gateway->listen());
    m_home->setAnswer("/quillbox/version.txt", text("4.0.0\r\n"));
    m_home->setAnswer("/quillbox/hiddenpage.htm", text("<html></html>"));
    m_gateway->setDefaultAnswer(text("<html>ok</html>"));
}

void tst_RealServers::throughNginx_data()
{
    // Which of nginx's home sites and gateways (see nginx.conf).
    QTest::addColumn<QString>("site");
    // Between the two sends; with the event loop held, the program cannot see nginx's close
    // until it looks.
    QTest::addColumn<int>("pauseMs");
    QTest::addColumn<bool>("eventLoop");
    // What nginx's log shows of the two forms: "one connection" (the second on the first's),
    // "two connections", "close" (each answered with "Connection: close"), "chunked".
    QTest::addColumn<QString>("shown");

    QTest::newRow("keep-alive") << "KEEP" << 0 << true << "one connection";
    QTest::newRow("keepalive_timeout 1s, second send after it")
        << "SHORT" << 1500 << true << "two connections";
    QTest::newRow("keepalive_timeout 1s, second send after it, event loop held")
        << "SHORT" << 1500 << false << "two connections";
    QTest::newRow("Connection: close") << "CLOSE" << 0 << true << "close";
    QTest::newRow("chunked from a backend with no length") << "CHUNKED" << 0 << true << "chunked";
    QTest::newRow("https") << "TLS" << 0 << true << "one connection";
}

void tst_RealServers::throughNginx()
{
    QFETCH(QString, site);
    QFETCH(int, pauseMs);
    QFETCH(bool, eventLoop);
    QFETCH(QString, shown);
    const bool tls = site == u"TLS";
    const QString scheme = tls ? QStringLiteral("https") : QStringLiteral("http");
    const quint16 home = m_nginxPorts.value(site + QStringLiteral("_HOME"));
    const quint16 gateway = m_nginxPorts.value(site + QStringLiteral("_GATEWAY"));
    SenderSettings settings = SenderSettings::builtIn();
    settings.homeSite = QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(home);
    settings.gatewayHosts.fill(QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(gateway));

    SendDriver driver(settings);
    QVERIFY(driver.send(QStringLiteral("9271234567"), QStringLiteral("hi")));
    QVERIFY2(driver.boxes.boxes().isEmpty(), qPrintable(firstBox(driver)));
    QCOMPARE(driver.counter(), CountedOnce);
    if (eventLoop)
        QTest::qWait(pauseMs);
    else
        QThread::msleep(pauseMs);
    QVERIFY(driver.send(QStringLiteral("9271234567"), QStringLiteral("again")));
    QVERIFY2(driver.boxes.boxes().isEmpty(), qPrintable(firstBox(driver)));
    QCOMPARE(driver.counter(), CountedTwice);

    // Each form reached the backend once, whole.
    const LoopbackHttpServer& backend = site == u"CHUNKED" ? m_oldBackend : m_backend;
    QCOMPARE(bodiesOf(backend.requests()), QList<QByteArray>({FormHi, FormAgain}));

    auto forms = [&] {
        QList<NginxLine> found;
        for (const NginxLine& line : nginxSince()) {
            if (line.port == QString::number(gateway) && line.method == u"POST")
                found.append(line);
        }
        return found;
    };
    QTRY_COMPARE_WITH_TIMEOUT(forms().size(), 2, 10000);
    const QList<NginxLine> posted = forms();
    for (const NginxLine& line : posted)
        QCOMPARE(line.uri + u' ' + line.status, QStringLiteral("/sms/ 200"));
    if (shown == u"one connection")
        QCOMPARE(posted[1].connection, posted[0].connection);
    if (shown == u"two connections")
        QVERIFY(posted[1].connection != posted[0].connection);
    if (shown == u"close") {
        QCOMPARE(posted[0].connectionHeader, QStringLiteral("close"));
        QCOMPARE(posted[1].connectionHeader, QStringLiteral("close"));
    }
    if (shown == u"chunked") {
        QCOMPARE(posted[0].transferEncoding, QStringLiteral("chunked"));
        QCOMPARE(posted[1].transferEncoding, QStringLiteral("chunked"));
    }
    // The version text came through the same server each time, as nginx sent it.
    int versions = 0;
    for (const NginxLine& line : nginxSince()) {
        if (line.port == QString::number(home) && line.uri == u"/quillbox/version.txt") {
            QCOMPARE(line.status, QStringLiteral("200"));
            if (shown == u"chunked")
                QCOMPARE(line.transferEncoding, QStringLiteral("chunked"));
            ++versions;
        }
    }
    QCOMPARE(versions, 2);
}

void tst_RealServers::throughSquid_data()
{
    QTest::addColumn<bool>("tls");
    // squid's port: "open" lets every request through, "auth" asks for Basic credentials.
    QTest::addColumn<QString>("port");
    // Before "@" in the proxy's URL.
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("gatewayName");
    QTest::addColumn<QString>("box"); // empty: none, and the message counts
    // squid's log for the row, as "method URL user status" with %1 the home site's port and %2
    // the gateway's: every line it must show, and those it may show besides.
    QTest::addColumn<QStringList>("logged");
    QTest::addColumn<QStringList>("mayLog");

    const QString version = QStringLiteral("GET http://home.quillbox.test:%1/quillbox/version.txt");
    const QString page = QStringLiteral("GET http://home.quillbox.test:%1/quillbox/hiddenpage.htm");
    const QString form = QStringLiteral("POST http://gateway.quillbox.test:%2/sms/");
    const QString home = QStringLiteral("CONNECT home.quillbox.test:%1");
    const QString gateway = QStringLiteral("CONNECT gateway.quillbox.test:%2");

    QTest::newRow("http, forward")
        << false << "open"
        << ""
        << "gateway"
        << "" << QStringList{version + " - 200", form + " - 200"} << QStringList{page + " - 200"};
    QTest::newRow("https, CONNECT")
        << true << "open"
        << ""
        << "gateway"
        << "" << QStringList{home + " - 200", gateway + " - 200"} << QStringList{};
    // A request goes without them until squid has asked for them once (the version text and
    // the usage page, side by side, may each ask); from then on they go up front.
    QTest::newRow("http, credentials in the URL")
        << false << "auth" << Credentials << "gateway"
        << "" << QStringList{version + " quill 200", form + " quill 200"}
        << QStringList{version + " - 407", page + " - 407", page + " quill 200"};
    // Each tunnel asks without them first, then answers squid's 407 with them.
    QTest::newRow("https, credentials in the URL")
        << true << "auth" << Credentials << "gateway"
        << "" << QStringList{home + " quill 200", gateway + " quill 200"}
        << QStringList{home + " - 407", gateway + " - 407"};
    QTest::newRow("http, no credentials")
        << false << "auth"
        << ""
        << "gateway" << Refused << QStringList{version + " - 407"} << QStringList{page + " - 407"};
    QTest::newRow("https, no credentials")
        << true << "auth"
        << ""
        << "gateway" << Refused << QStringList{home + " - 407"} << QStringList{gateway + " - 407"};
    // Without them (unless squid has just asked another request for them), then once with
    // them: the 407 stands.
    QTest::newRow("http, wrong credentials")
        << false << "auth"
        << "quill:wrong"
        << "gateway" << Refused << QStringList{version + " quill 407"}
        << QStringList{version + " - 407", page + " - 407", page + " quill 407"};
    QTest::newRow("https, wrong credentials")
        << true << "auth"
        << "quill:wrong"
        << "gateway" << Refused << QStringList{home + " quill 407"}
        << QStringList{home + " - 407", gateway + " - 407", gateway + " quill 407"};
    // squid lets no tunnel through to that name.
    QTest::newRow("https, 403 to CONNECT")
        << true << "open"
        << ""
        << "forbidden" << CannotConnect
        << QStringList{home + " - 200", "CONNECT forbidden.quillbox.test:%2 - 403"}
        << QStringList{};
}

void tst_RealServers::throughSquid()
{
    QFETCH(bool, tls);
    QFETCH(QString, port);
    QFETCH(QString, user);
    QFETCH(QString, gatewayName);
    QFETCH(QString, box);
    QFETCH(QStringList, logged);
    QFETCH(QStringList, mayLog);
    serveBehindSquid(tls);
    if (QTest::currentTestFailed())
        return;
    const QString proxy =
        QStringLiteral("http://") + (user.isEmpty() ? QString() : user + u'@') +
        QStringLiteral("127.0.0.1:%1").arg(port == u"auth" ? m_squidAuth : m_squidOpen);
    qputenv(tls ? "https_proxy" : "http_proxy", proxy.toLatin1());
    const QString scheme = tls ? QStringLiteral("https") : QStringLiteral("http");
    SenderSettings settings = SenderSettings::builtIn();
    settings.downloadSite = QStringLiteral("https://www.example.org/quillbox/");
    settings.homeSite =
        QStringLiteral("%1://home.quillbox.test:%2").arg(scheme).arg(m_home->port());
    settings.gatewayHosts.fill(
        QStringLiteral("%1://%2.quillbox.test:%3").arg(scheme, gatewayName).arg(m_gateway->port()));

    auto driver = std::make_unique<SendDriver>(settings);
    QVERIFY(driver->send());
    if (box.isEmpty()) {
        QVERIFY2(driver->boxes.boxes().isEmpty(), qPrintable(firstBox(*driver)));
        QCOMPARE(driver->counter(), CountedOnce);
        QCOMPARE(bodiesOf(m_gateway->requests()), QList<QByteArray>({FormHi}));
    } else {
        QCOMPARE(driver->boxes.boxes().size(), 1);
        QVERIFY2(driver->boxes.boxes().first().text == box,
                 qPrintable(driver->boxes.boxes().first().text));
        QCOMPARE(driver->counter(), NotCounted);
        QCOMPARE(m_gateway->requests().size(), 0);
    }
    // The credentials were squid's alone.
    for (const auto* server : {m_home.get(), m_gateway.get()}) {
        for (const auto& request : server->requests()) {
            QCOMPARE(request.headerCount("Proxy-Authorization"), 0);
            QCOMPARE(request.headerCount("Authorization"), 0);
        }
    }

    // squid logs a tunnel once it is closed: closing the window closes them.
    driver.reset();
    QStringList must;
    for (const QString& line : std::as_const(logged))
        must.append(withPorts(line, m_home->port(), m_gateway->port()));
    QStringList may = must;
    for (const QString& line : std::as_const(mayLog))
        may.append(withPorts(line, m_home->port(), m_gateway->port()));
    auto seen = [&] { return squidLinesFor({m_home->port(), m_gateway->port()}); };
    auto hasAll = [&] {
        const QStringList lines = seen();
        return std::all_of(must.begin(), must.end(),
                           [&](const QString& line) { return lines.contains(line); });
    };
    QTRY_VERIFY2_WITH_TIMEOUT(hasAll(), qPrintable(seen().join(u'\n')), 10000);
    for (const QString& line : seen())
        QVERIFY2(may.contains(line), qPrintable(line));
    // The form went once through squid, or not at all.
    QCOMPARE(seen().filter(QStringLiteral("POST ")).size(), box.isEmpty() && !tls ? 1 : 0);
}

void tst_RealServers::usagePageInEverySend_data()
{
    // "redirect": nginx's http home site sends the usage page to https; "proxy's 407": squid
    // asks for credentials before each tunnel it makes, the usage page's too.
    QTest::addColumn<QString>("behind");
    QTest::newRow("nginx, http redirected to https") << "redirect";
    QTest::newRow("squid asking for credentials, https") << "proxy's 407";
}

void tst_RealServers::usagePageInEverySend()
{
    QFETCH(QString, behind);
    SenderSettings settings = SenderSettings::builtIn();
    const quint16 tlsHome = m_nginxPorts.value(QStringLiteral("TLS_HOME"));
    std::function<int()> pagesServed;
    if (behind == u"redirect") {
        settings.homeSite = QStringLiteral("http://127.0.0.1:%1")
                                .arg(m_nginxPorts.value(QStringLiteral("REDIRECT_HOME")));
        settings.gatewayHosts.fill(QStringLiteral("http://127.0.0.1:%1")
                                       .arg(m_nginxPorts.value(QStringLiteral("KEEP_GATEWAY"))));
        pagesServed = [&] {
            int served = 0;
            for (const NginxLine& line : nginxSince()) {
                served += line.port == QString::number(tlsHome) &&
                          line.uri == u"/quillbox/hiddenpage.htm" && line.status == u"200";
            }
            return served;
        };
    } else {
        serveBehindSquid(true);
        if (QTest::currentTestFailed())
            return;
        qputenv("https_proxy", QStringLiteral("http://%1@127.0.0.1:%2")
                                   .arg(QLatin1String(Credentials))
                                   .arg(m_squidAuth)
                                   .toLatin1());
        settings.homeSite = QStringLiteral("https://home.quillbox.test:%1").arg(m_home->port());
        settings.gatewayHosts.fill(
            QStringLiteral("https://gateway.quillbox.test:%1").arg(m_gateway->port()));
        pagesServed = [&] { return int(m_home->requestsTo("/quillbox/hiddenpage.htm").size()); };
    }

    SendDriver driver(settings);
    for (int send = 1; send <= 20; ++send) {
        // A day's ten messages would stop the sends: each starts with no record, as on a new
        // machine. The file goes whole, so that no cached copy of it is written back.
        const QString store =
            QSettings(QStringLiteral("Quillbox"), QStringLiteral("Quillbox")).fileName();
        QVERIFY(!QFile::exists(store) || QFile::remove(store));
        QVERIFY(driver.send());
        QVERIFY2(driver.boxes.boxes().isEmpty(), qPrintable(firstBox(driver)));
        QCOMPARE(driver.counter(), CountedOnce);
        // Before the next send, which may end what is still loading.
        QTRY_COMPARE_WITH_TIMEOUT(pagesServed(), send, 10000);
    }
}

QTEST_MAIN(tst_RealServers)
#include "tst_RealServers.moc"

// Sends through the proxy the environment names: a small forward proxy and a SOCKS proxy on
// loopback stand in for an office's and a user's. Nothing for localhost or a loopback address
// goes through a proxy, so the servers are addressed by names under "test" that only the
// proxies know: they map every name to 127.0.0.1. A name nobody resolves is never looked up
// while a proxy carries the request, so nothing leaves loopback.
#include "ClosedPort.h"
#include "ForwardProxy.h"
#include "LoopbackHttpServer.h"
#include "ProxyTestEnvironment.h"
#include "QuietOffscreen.h"
#include "SendDriver.h"
#include "SocksProxy.h"
#include "TestCa.h"
#include "net/ConnectionKeeper.h"
#include "net/HttpConnection.h"
#include "net/HttpRequest.h"
#include "ui/frmMain.h"

#include <QApplication>
#include <QLoggingCategory>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QTest>
#include <memory>
#include <unistd.h>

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
const QString VersionRefused =
    QStringLiteral("Извините, данная версия программы больше не поддерживается.\r\n"
                   "Вы можете скачать последнюю версию Quillbox с сайта\r\n"
                   "https://www.example.org/quillbox/");
const QByteArray FormHi("flash=0&value=1&Addr=79271234567&smbody=hi&Ok.x=6&Ok.y=9");

Answer text(const QByteArray& body)
{
    Answer a;
    a.body = body;
    return a;
}

// The proxy's log, a request a line, for a failure's message.
QString describe(const ForwardProxy& proxy)
{
    QStringList lines;
    for (const ForwardProxy::Seen& seen : proxy.log())
        lines << QStringLiteral("#%1 %2%3")
                     .arg(seen.connection)
                     .arg(seen.line,
                          seen.credentials ? QStringLiteral(" +credentials") : QString());
    return lines.join(u'\n');
}

// The most requests any one connection to the proxy carried.
int mostOnOneConnection(const ForwardProxy& proxy)
{
    QHash<int, int> counts;
    int most = 0;
    for (const ForwardProxy::Seen& seen : proxy.log())
        most = std::max(most, ++counts[seen.connection]);
    return most;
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

// What the program writes on stderr and stdout (Qt's messages included) while it lives.
class CapturedOutput {
public:
    CapturedOutput()
    {
        if (!m_file.open())
            return;
        fflush(stdout);
        fflush(stderr);
        m_stdout = ::dup(1);
        m_stderr = ::dup(2);
        ::dup2(m_file.handle(), 1);
        ::dup2(m_file.handle(), 2);
    }
    ~CapturedOutput() { restore(); }
    QByteArray text()
    {
        restore();
        m_file.seek(0);
        return m_file.readAll();
    }

private:
    void restore()
    {
        if (m_stderr < 0)
            return;
        fflush(stdout);
        fflush(stderr);
        ::dup2(m_stdout, 1);
        ::dup2(m_stderr, 2);
        ::close(m_stdout);
        ::close(m_stderr);
        m_stdout = m_stderr = -1;
    }

    QTemporaryFile m_file;
    int m_stdout = -1;
    int m_stderr = -1;
};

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
    void signOnAfter407_data();
    void signOnAfter407();
    void tunnelAnswers_data();
    void tunnelAnswers();
    void signsOnWithNtlm_data();
    void signsOnWithNtlm();
    void refusesEverything_data();
    void refusesEverything();
    void earlyConnectionBounded();
    void redirectCarriesNoCredentials();
    void nothingOfThePasswordInTheOutput_data();
    void nothingOfThePasswordInTheOutput();
    void sendsThroughSocks_data();
    void sendsThroughSocks();
    void socksRefusals_data();
    void socksRefusals();

private:
    // The home site and the gateway, over https when tls; homeDirect: the home site over
    // plain http, reached directly at 127.0.0.1.
    void serve(bool tls, const QString& gatewayCertificate = QStringLiteral("proxied"),
               bool homeDirect = false);
    // "http://home.quillbox.test:port" or the like, for a server reached through the proxy.
    static QString throughProxy(const char* name, const LoopbackHttpServer& server, bool tls);

    std::unique_ptr<ForwardProxy> m_proxy;
    std::unique_ptr<SocksProxy> m_socks;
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
    m_socks.reset();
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
    // One connection each: the version text's, the usage page's and the gateway's, opened
    // early and taken by the form.
    QCOMPARE(m_proxy->connections(), 3);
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
    using Kind = ProxyServer::Kind;
    QCOMPARE(route("http://home.quillbox.test/quillbox/version.txt").kind, Kind::Http);
    QCOMPARE(route("http://home.quillbox.test/quillbox/version.txt").port, m_proxy->port());
    QCOMPARE(route("https://home.quillbox.test/").kind, Kind::Http);
    QCOMPARE(route("http://gateway.quillbox.test:18081/sms/").kind, Kind::None);
    QCOMPARE(route("https://gateway.quillbox.test/sms/").kind, Kind::None);
}

void tst_Proxy::proxyFailures_data()
{
    // The home site is reached directly, so the send gets as far as the gateway.
    QTest::addColumn<bool>("tls");
    // "credentials": the proxy asks for them; "refused": nothing listens where it should be;
    // "server": it carries the exchange, but the gateway shows the stand-in's certificate.
    // "forbidden": it will make no tunnel (403).
    QTest::addColumn<QString>("proxy");
    QTest::addColumn<QString>("box");
    // What the proxy's URL carries before "@"; the proxy takes only quill:s3cret.
    QTest::addColumn<QString>("user");
    // The most requests one connection to the proxy may carry: the first without credentials,
    // and once the proxy has asked, one with those of the URL.
    QTest::addColumn<int>("asks");

    QTest::newRow("http, 407") << false << "credentials" << ServerProblem << "" << 1;
    QTest::newRow("https, 407 to CONNECT") << true << "credentials" << ServerProblem << "" << 1;
    // The first goes without them, and is asked again once with them: never before the proxy
    // asked, as every plain-http request once did.
    QTest::newRow("http, 407 to wrong credentials")
        << false << "credentials" << ServerProblem << "quill:wrong" << 2;
    QTest::newRow("https, 407 to wrong credentials")
        << true << "credentials" << ServerProblem << "quill:wrong" << 2;
    QTest::newRow("http, proxy refuses the connection")
        << false << "refused" << CannotConnect << "" << 0;
    QTest::newRow("https, proxy refuses the connection")
        << true << "refused" << CannotConnect << "" << 0;
    // Refused like a proxy that is not there, not as a connection that broke.
    QTest::newRow("https, 403 to CONNECT") << true << "forbidden" << CannotConnect << "" << 1;
    // The certificate is checked end to end, through the tunnel.
    QTest::newRow("https, gateway's certificate for another name")
        << true << "server" << AnotherName << "" << 1;
}

void tst_Proxy::proxyFailures()
{
    QFETCH(bool, tls);
    QFETCH(QString, proxy);
    QFETCH(QString, box);
    QFETCH(QString, user);
    QFETCH(int, asks);
    serve(tls, proxy == u"server" ? proxy : QStringLiteral("proxied"), true);
    QString proxyUrl = proxy == u"refused" ? QStringLiteral("http://127.0.0.1:%1").arg(ClosedPort())
                                           : m_proxy->url();
    if (!user.isEmpty())
        proxyUrl.replace(QStringLiteral("//"), QStringLiteral("//") + user + u'@');
    m_proxy->askForCredentials = proxy == u"credentials";
    m_proxy->acceptedCredentials = "quill:s3cret";
    // Each tunnel on one connection, so that what one connection carried is one tunnel's.
    m_proxy->keepRefusals = true;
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
    // Credentials only where the URL gave them, never made up, never before the proxy asked,
    // and never to a server.
    QCOMPARE(m_proxy->log().isEmpty(), asks == 0);
    QVERIFY2(mostOnOneConnection(*m_proxy) <= asks, qPrintable(describe(*m_proxy)));
    QVERIFY2(m_proxy->log().isEmpty() || !m_proxy->log().first().credentials,
             qPrintable(describe(*m_proxy)));
    QCOMPARE(m_proxy->withCredentials() > 0, !user.isEmpty());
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
    // What the proxy saw with credentials: every request or tunnel once the proxy has asked.
    QTest::addColumn<QStringList>("offered");

    QTest::newRow("http") << false << false
                          << QStringList(
                                 {"GET http://home.quillbox.test:%1/quillbox/hiddenpage.htm",
                                  "GET http://home.quillbox.test:%1/quillbox/version.txt",
                                  "POST http://gateway.quillbox.test:%2/sms/"});
    QTest::newRow("http, home site direct")
        << false << true << QStringList({"POST http://gateway.quillbox.test:%2/sms/"});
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
    // The form once, whole, though the proxy refused it the first time.
    QCOMPARE(m_gateway->requests().size(), 1);
    QCOMPARE(m_gateway->requests().first().body, FormHi);

    QStringList expected;
    for (const QString& line : std::as_const(offered))
        expected.append(QString(line)
                            .replace(QStringLiteral("%1"), QString::number(m_home->port()))
                            .replace(QStringLiteral("%2"), QString::number(m_gateway->port())));
    QStringList carried = m_proxy->seenWithCredentials();
    carried.removeDuplicates();
    carried.sort();
    QCOMPARE(carried, expected);
    // Nothing went with them before the proxy asked.
    QVERIFY2(!m_proxy->log().first().credentials, qPrintable(describe(*m_proxy)));
    if (!tls) {
        QStringList seen = m_proxy->seen();
        seen.removeDuplicates();
        seen.sort();
        QCOMPARE(seen, expected);
        // Each request at most twice: without, then with them.
        for (const QString& line : std::as_const(expected))
            QVERIFY2(m_proxy->seen().count(line) <= 2, qPrintable(describe(*m_proxy)));
    }
    // Nothing of them reached a server, whether through the proxy or not.
    for (const auto* server : {m_home.get(), m_gateway.get()}) {
        for (const auto& request : server->requests()) {
            QCOMPARE(request.headerCount("Proxy-Authorization"), 0);
            QCOMPARE(request.headerCount("Authorization"), 0);
        }
    }
}

void tst_Proxy::signOnAfter407_data()
{
    QTest::addColumn<bool>("tls");
    // The proxy keeps the connection after its 407: the request goes again on it.
    QTest::addColumn<bool>("keeps");
    // Connections the first request took.
    QTest::addColumn<int>("connections");

    QTest::newRow("http, the proxy keeps the connection") << false << true << 1;
    QTest::newRow("http, the proxy closes it") << false << false << 2;
    QTest::newRow("https, the proxy keeps the connection") << true << true << 1;
    QTest::newRow("https, the proxy closes it") << true << false << 2;
}

void tst_Proxy::signOnAfter407()
{
    QFETCH(bool, tls);
    QFETCH(bool, keeps);
    QFETCH(int, connections);
    serve(tls);
    m_proxy->askForCredentials = true;
    m_proxy->acceptedCredentials = "quill:s3cret";
    m_proxy->keepRefusals = keeps;
    qputenv(tls ? "https_proxy" : "http_proxy",
            QStringLiteral("http://quill:s3cret@127.0.0.1:%1").arg(m_proxy->port()).toLatin1());
    const QUrl url(throughProxy("gateway.quillbox.test", *m_gateway, tls) +
                   QStringLiteral("/sms/"));

    ConnectionKeeper keeper;
    for (int send = 1; send <= 2; ++send) {
        HttpRequest request(&keeper);
        request.setTimeouts({5000, 5000, 5000, 10000});
        request.Open("POST", url);
        request.SetRequestHeader("Content-Type", "application/x-www-form-urlencoded");
        QCOMPARE(sendFor(request, FormHi), QStringLiteral("200"));
        // The next send opens a connection of its own.
        keeper.clear();
    }
    // The first asked without credentials, and went again once with them; the second, the
    // proxy's wish known, had them from the start: one connection, one request.
    QList<bool> carried;
    for (const ForwardProxy::Seen& seen : m_proxy->log())
        carried.append(seen.credentials);
    QVERIFY2(carried == QList<bool>({false, true, true}), qPrintable(describe(*m_proxy)));
    QCOMPARE(m_proxy->connections(), connections + 1);
    // The form twice, once a send, each whole.
    QCOMPARE(m_gateway->requests().size(), 2);
    for (const auto& request : m_gateway->requests()) {
        QCOMPARE(request.body, FormHi);
        QCOMPARE(request.headerCount("Proxy-Authorization"), 0);
    }
}

void tst_Proxy::tunnelAnswers_data()
{
    // The proxy's whole answer to CONNECT, as it is, before it closes; or "forbidden" (a 403),
    // "silent" (none at all).
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("error");

    const QString cannotConnect =
        QStringLiteral("№-2147012867 (Не удалось установить соединение с сервером)");
    QTest::newRow("403") << QByteArray("forbidden") << cannotConnect;
    QTest::newRow("502 with a page")
        << QByteArray("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 5\r\n\r\nnope!")
        << cannotConnect;
    QTest::newRow("a redirect") << QByteArray(
                                       "HTTP/1.1 302 Found\r\nLocation: http://elsewhere/\r\n\r\n")
                                << cannotConnect;
    QTest::newRow("closed within its head") << QByteArray("HTTP/1.1 200 Conn") << cannotConnect;
    QTest::newRow("not HTTP") << QByteArray("SSH-2.0-OpenSSH_9.2\r\n")
                              << QStringLiteral("№-2147012744 (Сервер вернул недопустимый ответ)");
    QTest::newRow("never answers")
        << QByteArray("silent")
        << QStringLiteral("№-2147012894 (Истекло время ожидания ответа сервера)");
}

void tst_Proxy::tunnelAnswers()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, error);
    serve(true);
    m_proxy->refuseTunnels = answer == "forbidden";
    m_proxy->silentTunnels = answer == "silent";
    if (answer != "forbidden" && answer != "silent")
        m_proxy->tunnelAnswer = answer;
    qputenv("https_proxy", m_proxy->url().toLatin1());

    HttpRequest request;
    request.setTimeouts({1500, 5000, 5000, 10000});
    request.Open("GET", QUrl(throughProxy("gateway.quillbox.test", *m_gateway, true) +
                             QStringLiteral("/sms/")));
    QCOMPARE(sendFor(request, {}), error);
    QCOMPARE(m_proxy->seen().size(), 1);
    QCOMPARE(m_gateway->requests().size(), 0);
}

void tst_Proxy::signsOnWithNtlm_data()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("http") << false;
    QTest::newRow("https") << true;
}

void tst_Proxy::signsOnWithNtlm()
{
    QFETCH(bool, tls);
    // NTLM's legs run on one connection, each 407 with a page longer than anything of the
    // version text is kept: the page is read to its end, and the connection carries the next
    // leg.
    serve(tls);
    m_proxy->askForCredentials = true;
    m_proxy->acceptNtlm = true;
    m_proxy->keepRefusals = true;
    m_proxy->challenges = {"NTLM"};
    m_proxy->refusalPage = "<html>" + QByteArray(40000, 'x') + "</html>";
    qputenv(tls ? "https_proxy" : "http_proxy",
            QStringLiteral("http://QUILLBOX%5Cquill:s3cret@127.0.0.1:%1")
                .arg(m_proxy->port())
                .toLatin1());
    SenderSettings settings = SenderSettings::builtIn();
    settings.homeSite = throughProxy("home.quillbox.test", *m_home, tls);
    settings.gatewayHosts.fill(throughProxy("gateway.quillbox.test", *m_gateway, tls));

    SendDriver driver(settings);
    QVERIFY(driver.send());
    QVERIFY2(driver.boxes.boxes().isEmpty(), qPrintable(driver.boxes.boxes().value(0).text));
    QCOMPARE(driver.counter(), Counted);
    QTRY_COMPARE(m_home->requestsTo("/quillbox/hiddenpage.htm").size(), 1);
    QCOMPARE(m_gateway->requests().size(), 1);
    QCOMPARE(m_gateway->requests().first().body, FormHi);
    // Each connection: at most without, then NTLM's first and last legs.
    QVERIFY2(mostOnOneConnection(*m_proxy) <= 3, qPrintable(describe(*m_proxy)));
    QCOMPARE(m_proxy->connections(), 3);
}

void tst_Proxy::refusesEverything_data()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("http") << false;
    QTest::newRow("https") << true;
}

void tst_Proxy::refusesEverything()
{
    QFETCH(bool, tls);
    // Whatever it is sent, the proxy asks again, on the same connection, for NTLM (taking each
    // leg's message as it comes) or Basic: each connection asks once without credentials and
    // once more for each scheme, then the 407 stands.
    serve(tls);
    m_proxy->askForCredentials = true;
    m_proxy->keepRefusals = true;
    m_proxy->challenges = {"NTLM", "Basic realm=\"test\""};
    qputenv(tls ? "https_proxy" : "http_proxy",
            QStringLiteral("http://QUILLBOX%5Cquill:s3cret@127.0.0.1:%1")
                .arg(m_proxy->port())
                .toLatin1());
    SenderSettings settings = SenderSettings::builtIn();
    settings.downloadSite = QStringLiteral("https://www.example.org/quillbox/");
    settings.homeSite = throughProxy("home.quillbox.test", *m_home, tls);
    settings.gatewayHosts.fill(throughProxy("gateway.quillbox.test", *m_gateway, tls));

    SendDriver driver(settings);
    driver.window()->setNetworkTimeouts(5000, 5000, 5000, 30000);
    QVERIFY(driver.send());
    QCOMPARE(driver.boxes.boxes().size(), 1);
    QVERIFY2(driver.boxes.boxes().first().text == VersionRefused,
             qPrintable(driver.boxes.boxes().first().text));
    QCOMPARE(driver.counter(), NotCounted);
    // The usage page, and for https the gateway's early tunnel, are over within the connect
    // time: every connection to the proxy is closed. (Over http the gateway's early connection
    // is a mere connection to the proxy, ready and kept.)
    QTRY_COMPARE_WITH_TIMEOUT(driver.usagePagesAlive(), 0, 7000);
    if (tls)
        QTRY_COMPARE_WITH_TIMEOUT(m_proxy->closedConnections(), m_proxy->connections(), 7000);
    // Without, NTLM's two legs, Basic: four at most on any connection, however long it is
    // watched.
    QTest::qWait(500);
    QVERIFY2(mostOnOneConnection(*m_proxy) <= 4, qPrintable(describe(*m_proxy).left(2000)));
    QVERIFY2(m_proxy->log().size() <= 4 * m_proxy->connections(),
             qPrintable(describe(*m_proxy).left(2000)));
    QCOMPARE(m_home->requests().size(), 0);
    QCOMPARE(m_gateway->requests().size(), 0);
}

void tst_Proxy::earlyConnectionBounded()
{
    // The gateway's connection opens while the version text loads; the proxy takes it and never
    // answers its CONNECT. The version is refused, so no form comes to take it: it is given up
    // within the connect time all the same, not kept for the keeper's idle time.
    serve(true, QStringLiteral("proxied"), true);
    m_home->setAnswer("/quillbox/version.txt", text("3.9.9\r\n"));
    m_proxy->silentTunnels = true;
    qputenv("https_proxy", m_proxy->url().toLatin1());
    SenderSettings settings = SenderSettings::builtIn();
    settings.downloadSite = QStringLiteral("https://www.example.org/quillbox/");
    settings.homeSite = m_home->url();
    settings.gatewayHosts.fill(throughProxy("gateway.quillbox.test", *m_gateway, true));

    SendDriver driver(settings);
    driver.window()->setNetworkTimeouts(1000, 5000, 5000, 30000);
    QVERIFY(driver.send());
    QCOMPARE(driver.boxes.boxes().size(), 1);
    QVERIFY2(driver.boxes.boxes().first().text == VersionRefused,
             qPrintable(driver.boxes.boxes().first().text));
    QTRY_COMPARE(m_proxy->connections(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(m_proxy->closedConnections(), 1, 6000);
    QCOMPARE(m_gateway->requests().size(), 0);
}

void tst_Proxy::redirectCarriesNoCredentials()
{
    // The gateway, behind a proxy that asked for credentials, sends the form on to a server
    // reached directly: nothing of the proxy's goes there.
    serve(false);
    LoopbackHttpServer direct;
    QVERIFY(direct.listen());
    direct.setDefaultAnswer(text("<html>done</html>"));
    Answer moved;
    moved.status = 307;
    moved.headers = {{"Location", direct.url().toLatin1() + "/done"}};
    m_gateway->setDefaultAnswer(moved);
    m_proxy->askForCredentials = true;
    m_proxy->acceptedCredentials = "quill:s3cret";
    qputenv("http_proxy",
            QStringLiteral("http://quill:s3cret@127.0.0.1:%1").arg(m_proxy->port()).toLatin1());

    HttpRequest request;
    request.setTimeouts({5000, 5000, 5000, 10000});
    request.Open("POST", QUrl(throughProxy("gateway.quillbox.test", *m_gateway, false) +
                              QStringLiteral("/sms/")));
    request.SetRequestHeader("Content-Type", "application/x-www-form-urlencoded");
    QCOMPARE(sendFor(request, FormHi), QStringLiteral("200"));
    QVERIFY(m_proxy->withCredentials() > 0);
    QCOMPARE(direct.requests().size(), 1);
    QCOMPARE(direct.requests().first().body, FormHi);
    for (const auto* server : {m_gateway.get(), &direct}) {
        for (const auto& r : server->requests()) {
            QCOMPARE(r.headerCount("Proxy-Authorization"), 0);
            QCOMPARE(r.headerCount("Authorization"), 0);
        }
    }
}

void tst_Proxy::nothingOfThePasswordInTheOutput_data()
{
    QTest::addColumn<QString>("scheme"); // of the proxy's URL
    QTest::addColumn<bool>("tls");
    QTest::addColumn<bool>("accepted"); // the proxy takes the password

    QTest::newRow("http proxy, http") << "http" << false << true;
    QTest::newRow("http proxy, https") << "http" << true << true;
    QTest::newRow("http proxy refusing it, http") << "http" << false << false;
    QTest::newRow("http proxy refusing it, https") << "http" << true << false;
    QTest::newRow("socks5") << "socks5h" << true << true;
    QTest::newRow("socks5 refusing it") << "socks5h" << true << false;
}

void tst_Proxy::nothingOfThePasswordInTheOutput()
{
    QFETCH(QString, scheme);
    QFETCH(bool, tls);
    QFETCH(bool, accepted);
    const QByteArray password = "Pa55-word-secret";
    serve(tls);
    quint16 port = m_proxy->port();
    if (scheme == u"http") {
        m_proxy->askForCredentials = true;
        m_proxy->acceptedCredentials = accepted ? "quill:" + password : QByteArray("quill:other");
    } else {
        m_socks = std::make_unique<SocksProxy>();
        QVERIFY(m_socks->listen());
        m_socks->credentials = accepted ? "quill:" + password : QByteArray("quill:other");
        port = m_socks->port();
    }
    qputenv(tls ? "https_proxy" : "http_proxy", QStringLiteral("%1://quill:%2@127.0.0.1:%3")
                                                    .arg(scheme, QString::fromLatin1(password))
                                                    .arg(port)
                                                    .toLatin1());
    SenderSettings settings = SenderSettings::builtIn();
    settings.homeSite = throughProxy("home.quillbox.test", *m_home, tls);
    settings.gatewayHosts.fill(throughProxy("gateway.quillbox.test", *m_gateway, tls));

    QByteArray output;
    {
        SendDriver driver(settings);
        // Every category of Qt's messages, its network's too, while the send runs.
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
        CapturedOutput captured;
        QVERIFY(driver.send());
        QTRY_COMPARE_WITH_TIMEOUT(driver.usagePagesAlive(), 0, 10000);
        output = captured.text();
        QLoggingCategory::setFilterRules(QString());
        QCOMPARE(driver.counter(), accepted ? Counted : NotCounted);
        for (const ModalBoxRecord& box : driver.boxes.boxes())
            QVERIFY(!box.text.contains(QString::fromLatin1(password)));
    }
    // Compared as a yes or no, so that a failure prints nothing of it either.
    QVERIFY2(!output.contains(password), "the password is in the program's output");
    QVERIFY2(!output.contains(("quill:" + password).toBase64()),
             "the password is in the program's output, as Basic");
}

void tst_Proxy::sendsThroughSocks_data()
{
    QTest::addColumn<QString>("variable");
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<bool>("credentials");

    QTest::newRow("socks5h://, http") << "http_proxy"
                                      << "socks5h" << false << false;
    QTest::newRow("socks5h://, https") << "https_proxy"
                                       << "socks5h" << true << false;
    QTest::newRow("socks5://, https") << "https_proxy"
                                      << "socks5" << true << false;
    QTest::newRow("socks://, http") << "http_proxy"
                                    << "socks" << false << false;
    QTest::newRow("all_proxy alone, https") << "all_proxy"
                                            << "socks5h" << true << false;
    QTest::newRow("all_proxy alone, http") << "all_proxy"
                                           << "socks5h" << false << false;
    QTest::newRow("user and password, http") << "http_proxy"
                                             << "socks5h" << false << true;
    QTest::newRow("user and password, https") << "https_proxy"
                                              << "socks5" << true << true;
}

void tst_Proxy::sendsThroughSocks()
{
    QFETCH(QString, variable);
    QFETCH(QString, scheme);
    QFETCH(bool, tls);
    QFETCH(bool, credentials);
    serve(tls);
    m_socks = std::make_unique<SocksProxy>();
    QVERIFY(m_socks->listen());
    if (credentials)
        m_socks->credentials = "quill:s3:cr@t";
    const QString auth = credentials ? QStringLiteral("quill:s3%3Acr%40t@") : QString();
    qputenv(variable.toLatin1(), (scheme + QStringLiteral("://") + auth +
                                  QStringLiteral("127.0.0.1:%1").arg(m_socks->port()))
                                     .toLatin1());
    SenderSettings settings = SenderSettings::builtIn();
    settings.homeSite = throughProxy("home.quillbox.test", *m_home, tls);
    settings.gatewayHosts.fill(throughProxy("gateway.quillbox.test", *m_gateway, tls));

    SendDriver driver(settings);
    QVERIFY(driver.send());
    QVERIFY2(driver.boxes.boxes().isEmpty(), qPrintable(driver.boxes.boxes().value(0).text));
    QCOMPARE(driver.counter(), Counted);
    QTRY_COMPARE(m_home->requestsTo("/quillbox/hiddenpage.htm").size(), 1);
    QCOMPARE(m_home->requestsTo("/quillbox/version.txt").size(), 1);
    QCOMPARE(m_gateway->requests().size(), 1);
    QCOMPARE(m_gateway->requests().first().body, FormHi);
    // Each went to the proxy by its name, never as an address looked up here; one connection
    // each: the version text's, the usage page's, the gateway's.
    QStringList asked;
    for (const SocksProxy::Request& request : m_socks->requests()) {
        QCOMPARE(request.version, 5);
        QCOMPARE(request.addressType, 3);
        QCOMPARE(request.signedOn, credentials);
        asked << QStringLiteral("%1:%2").arg(request.host).arg(request.port);
    }
    asked.sort();
    QCOMPARE(asked, QStringList({QStringLiteral("gateway.quillbox.test:%1").arg(m_gateway->port()),
                                 QStringLiteral("home.quillbox.test:%1").arg(m_home->port()),
                                 QStringLiteral("home.quillbox.test:%1").arg(m_home->port())}));
    QCOMPARE(m_socks->connections(), 3);
}

void tst_Proxy::socksRefusals_data()
{
    // The proxy's reply to the request, or to the greeting, as it is; or a refusal code.
    QTest::addColumn<int>("refusal");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("greeting");
    // "user:password" the proxy wants, and what the URL gives.
    QTest::addColumn<QByteArray>("wanted");
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("error");

    const QString cannotConnect =
        QStringLiteral("№-2147012867 (Не удалось установить соединение с сервером)");
    const QString invalid = QStringLiteral("№-2147012744 (Сервер вернул недопустимый ответ)");
    const QString timeout = QStringLiteral("№-2147012894 (Истекло время ожидания ответа сервера)");
    const QByteArray none;
    QTest::newRow("general failure") << 1 << none << none << none << "" << cannotConnect;
    QTest::newRow("not allowed by its rules") << 2 << none << none << none << "" << cannotConnect;
    QTest::newRow("network unreachable") << 3 << none << none << none << "" << cannotConnect;
    QTest::newRow("host unreachable") << 4 << none << none << none << "" << cannotConnect;
    QTest::newRow("connection refused") << 5 << none << none << none << "" << cannotConnect;
    QTest::newRow("TTL expired") << 6 << none << none << none << "" << timeout;
    QTest::newRow("command not supported") << 7 << none << none << none << "" << cannotConnect;
    QTest::newRow("address type not supported") << 8 << none << none << none << "" << cannotConnect;
    QTest::newRow("a code SOCKS does not have") << 9 << none << none << none << "" << invalid;
    QTest::newRow("a reply of another version")
        << 0 << QByteArray("\x04\x00\x00\x01\x7F\x00\x00\x01\x00\x50", 10) << none << none << ""
        << invalid;
    QTest::newRow("an address type SOCKS does not have")
        << 0 << QByteArray("\x05\x00\x00\x07\x7F\x00\x00\x01\x00\x50", 10) << none << none << ""
        << invalid;
    QTest::newRow("cut short") << 0 << QByteArray("\x05\x00\x00\x01\x7F", 5) << none << none << ""
                               << cannotConnect;
    QTest::newRow("no method it takes: it wants a password")
        << 0 << none << none << QByteArray("quill:s3cret") << "" << cannotConnect;
    QTest::newRow("wrong password")
        << 0 << none << none << QByteArray("quill:s3cret") << "quill:wrong" << cannotConnect;
    QTest::newRow("a method not offered")
        << 0 << none << QByteArray("\x05\x02", 2) << none << "" << invalid;
    QTest::newRow("not SOCKS at all")
        << 0 << none << QByteArray("HTTP/1.1 400 Bad Request\r\n\r\n") << none << "" << invalid;
}

void tst_Proxy::socksRefusals()
{
    QFETCH(int, refusal);
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, greeting);
    QFETCH(QByteArray, wanted);
    QFETCH(QString, given);
    QFETCH(QString, error);
    serve(false);
    m_socks = std::make_unique<SocksProxy>();
    QVERIFY(m_socks->listen());
    m_socks->refusal = refusal;
    m_socks->rawReply = reply;
    m_socks->rawGreeting = greeting;
    m_socks->credentials = wanted;
    const QString auth = given.isEmpty() ? QString() : given + u'@';
    qputenv("http_proxy", (QStringLiteral("socks5h://") + auth +
                           QStringLiteral("127.0.0.1:%1").arg(m_socks->port()))
                              .toLatin1());

    HttpRequest request;
    request.setTimeouts({5000, 5000, 5000, 10000});
    request.Open("POST", QUrl(throughProxy("gateway.quillbox.test", *m_gateway, false) +
                              QStringLiteral("/sms/")));
    QCOMPARE(sendFor(request, FormHi), error);
    QCOMPARE(m_gateway->requests().size(), 0);
}

QTEST_MAIN(tst_Proxy)
#include "tst_Proxy.moc"

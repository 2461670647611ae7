// Signs on to Debian's squid as offices run it, with each scheme it can ask for: Basic, Digest,
// NTLM (ntlm_fake_auth, which takes any answer given in the order of the three messages) and
// Negotiate (negotiate_kerberos_auth, against a Kerberos realm the test runs itself), alone and
// all offered at once. squid runs on loopback ports, addressed as proxy.quillbox.test: the
// program finds that name through nss_wrapper in the test's hosts file (see
// tests/CMakeLists.txt), squid finds the servers behind it in its own, and the realm's
// krb5.conf turns every lookup off, so nothing leaves loopback. The proxy is set as a user
// writes it, in http_proxy or https_proxy; the program's Kerberos ticket comes from kinit.
#include "LocalKdc.h"
#include "LoopbackHttpServer.h"
#include "ProxyTestEnvironment.h"
#include "QuietOffscreen.h"
#include "RealServer.h"
#include "SendDriver.h"
#include "TestFiles.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostInfo>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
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
// The form of code 2's gateway for "hi" to 927 123-45-67.
const QByteArray FormHi("flash=0&value=1&Addr=79271234567&smbody=hi&Ok.x=6&Ok.y=9");
const QByteArray FormAgain("flash=0&value=1&Addr=79271234567&smbody=again&Ok.x=6&Ok.y=9");
// The user's password, "s3:cr@t", as the proxy's URL carries it, with the URL's own signs.
const QString Password = QStringLiteral("s3%3Acr%40t");
const QString PlainPassword = QStringLiteral("s3:cr@t");
// squid's Digest realm (squid-signon.conf).
const QString DigestRealm = QStringLiteral("quillbox-test");
// The users squid names: Basic's and Digest's, NTLM's (ntlm_fake_auth may add a byte of the
// next field to each), and the Kerberos principal.
const QString PlainUser = QStringLiteral("^quill$");
const QString NtlmUser = QStringLiteral("^QUILLBOX.?\\\\quill.?$");
const QString Principal = QStringLiteral("^quill@QUILLBOX\\.TEST$");
// squid's ports under each name: the program remembers, for the rest of its run, the scheme a
// proxy took, so each row signs on to a port it has never used, as a program just started.
constexpr int PortsEach = 8;

// squid's access log line, as squid-signon.conf writes it.
struct SquidLine {
    QString method, url, user, status, connection;
};

QString configFile(const char* name)
{
    return QStringLiteral(QUILLBOX_REALSERVERS_DIR "/") + QLatin1String(name);
}

Answer text(const QByteArray& body)
{
    Answer a;
    a.body = body;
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

QString firstBox(const SendDriver& driver)
{
    return driver.boxes.boxes().isEmpty() ? QString() : driver.boxes.boxes().first().text;
}

bool matches(const QString& pattern, const QString& user)
{
    return QRegularExpression(pattern, QRegularExpression::CaseInsensitiveOption)
        .match(user)
        .hasMatch();
}

QString shown(const QList<SquidLine>& lines)
{
    QStringList text;
    for (const SquidLine& line : lines)
        text.append(
            QStringList{line.method, line.url, line.user, line.status, line.connection}.join(u' '));
    return text.join(u'\n');
}

// squid's own hosts file: the IPv4 lines, where the gateway listens. (The program's file gives
// each name both families, as each is looked up on its own.)
QByteArray squidHosts(const QByteArray& hosts)
{
    QByteArray out;
    for (const QByteArray& line : hosts.split('\n')) {
        if (!line.isEmpty() && !line.startsWith(':'))
            out += line + '\n';
    }
    return out;
}

} // namespace

class tst_SquidSignOn : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void signsOn_data();
    void signsOn();
    void refusalStands_data();
    void refusalStands();
    void answersUpFrontOnceSignedOn_data();
    void answersUpFrontOnceSignedOn();

private:
    bool startRealm(QString* why);
    bool startSquid(QString* why);
    // Fresh servers behind squid for one row, so that its log lines are told apart by port.
    void serveBehindSquid(bool tls);
    // The proxy in http_proxy or https_proxy, with `credentials` before "@"; `ticket` the
    // user whose Kerberos ticket the program holds ("none": no ticket at all).
    void useProxy(bool tls, const QString& port, const QString& credentials, const QString& ticket);
    SenderSettings settings(bool tls) const;
    // A port of squid's under `name` that no row has used, or 0.
    quint16 freshPort(const QString& name);
    // squid's log lines of the row's servers, once every request before is logged.
    QList<SquidLine> squidLines();
    // From now on squidLines() shows only what comes after.
    void skipSquidLinesSoFar();

    std::unique_ptr<LocalKdc> m_kdc;
    std::unique_ptr<RealServer> m_squid;
    QTemporaryDir m_tickets;
    // squid's ports by name (squid-signon.conf), each used by one row at most.
    QHash<QString, QList<quint16>> m_ports;
    quint16 m_markerPort = 0;
    std::unique_ptr<LoopbackHttpServer> m_home;
    std::unique_ptr<LoopbackHttpServer> m_gateway;
    qint64 m_squidFrom = 0;
    int m_markers = 0;
};

void tst_SquidSignOn::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    SilenceOpacityWarnings();
    QApplication::setQuitOnLastWindowClosed(false);
    QVERIFY(TrustProxyTestCas());
    QVERIFY(m_tickets.isValid());

    // The proxy's name, as the program looks it up: from the test's hosts file alone.
    const QHostInfo proxy = QHostInfo::fromName(QStringLiteral("proxy.quillbox.test"));
    QVERIFY2(proxy.addresses().contains(QHostAddress(QHostAddress::LocalHost)),
             "proxy.quillbox.test is not from tests/realservers/signon.hosts: is nss_wrapper "
             "preloaded (libnss-wrapper, see tests/CMakeLists.txt)?");

    // Missing programs fail the run, never skip it: CI installs them through scripts/setup.
    for (const char* helper :
         {"basic_ncsa_auth", "digest_file_auth", "ntlm_fake_auth", "negotiate_kerberos_auth"}) {
        const QString path = QStringLiteral("/usr/lib/squid/") + QLatin1String(helper);
        QVERIFY2(QFileInfo(path).isExecutable(),
                 qPrintable(path + QStringLiteral(" is not installed (scripts/setup installs "
                                                  "squid)")));
    }
    m_kdc = std::make_unique<LocalKdc>();
    m_squid = std::make_unique<RealServer>(QStringLiteral("squid"));
    QString why;
    QVERIFY2(startRealm(&why), qPrintable(why));
    QVERIFY2(startSquid(&why), qPrintable(why));
    // The program's GSSAPI reads these for every sign-on.
    qputenv("KRB5_CONFIG", QFile::encodeName(m_kdc->configFile()));
}

bool tst_SquidSignOn::startRealm(QString* why)
{
    if (!m_kdc->start(why))
        return false;
    // quill signs on; squid refuses mallory, whose ticket the KDC gives all the same. The
    // proxy's keytab goes where squid, run as another user, reads it.
    for (const QString& user : {QStringLiteral("quill"), QStringLiteral("mallory")}) {
        if (!m_kdc->addUser(user, why) ||
            !m_kdc->getTicket(user, QStringLiteral("FILE:") + m_tickets.filePath(user), why))
            return false;
    }
    return m_kdc->addService(QStringLiteral("HTTP/proxy.quillbox.test"),
                             m_squid->folder() + QStringLiteral("/http.keytab"), why);
}

bool tst_SquidSignOn::startSquid(QString* why)
{
    const QString dir = m_squid->folder();
    // Digest's password file holds user:realm:HA1, so the password may hold any sign.
    const QByteArray ha1 =
        QCryptographicHash::hash(
            (QStringLiteral("quill:") + DigestRealm + u':' + PlainPassword).toUtf8(),
            QCryptographicHash::Md5)
            .toHex();
    if (!writeFile(dir + QStringLiteral("/htpasswd"), readAll(configFile("htpasswd"))) ||
        !writeFile(dir + QStringLiteral("/digest-passwords"),
                   "quill:" + DigestRealm.toUtf8() + ':' + ha1 + '\n') ||
        !writeFile(dir + QStringLiteral("/hosts"),
                   squidHosts(readAll(configFile("signon.hosts")))) ||
        !writeFile(dir + QStringLiteral("/krb5.conf"), readAll(m_kdc->configFile()))) {
        *why = QStringLiteral("cannot write squid's files");
        return false;
    }
    // The realm's config for negotiate_kerberos_auth; nothing of the test's name wrapper.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("LD_PRELOAD"));
    env.remove(QStringLiteral("NSS_WRAPPER_HOSTS"));
    env.insert(QStringLiteral("KRB5_CONFIG"), dir + QStringLiteral("/krb5.conf"));
    m_squid->setEnvironment(env);
    for (int attempt = 0; attempt < 3; ++attempt) {
        QHash<QString, QString> values{
            {QStringLiteral("REALM"), LocalKdc::realm()},
            // Started by root, squid runs as Debian's proxy user, which then owns the folder.
            {QStringLiteral("EFFECTIVE_USER"),
             ::geteuid() == 0 ? QStringLiteral("cache_effective_user proxy") : QString()}};
        QStringList lines;
        QList<quint16> ports;
        m_ports.clear();
        for (const char* name : {"basic", "digest", "ntlm", "negotiate", "all"}) {
            // One more under basic for our own requests.
            const int count = PortsEach + (qstrcmp(name, "basic") == 0 ? 1 : 0);
            for (int i = 0; i < count; ++i) {
                const quint16 port = freePort();
                m_ports[QLatin1String(name)].append(port);
                lines.append(QStringLiteral("http_port 127.0.0.1:%1 name=%2")
                                 .arg(port)
                                 .arg(QLatin1String(name)));
                ports.append(port);
            }
        }
        values.insert(QStringLiteral("PORTS"), lines.join(u'\n'));
        if (m_squid->start(configFile("squid-signon.conf"), values, ports, why)) {
            // Our own requests, which tell when squid has logged the program's, go apart.
            m_markerPort = m_ports[QStringLiteral("basic")].takeLast();
            return true;
        }
    }
    return false;
}

quint16 tst_SquidSignOn::freshPort(const QString& name)
{
    QList<quint16>& ports = m_ports[name];
    return ports.isEmpty() ? 0 : ports.takeFirst();
}

void tst_SquidSignOn::init()
{
    clearProxyEnvironment();
    m_squidFrom = m_squid->logSize(QStringLiteral("access.log"));
    QSettings(QStringLiteral("Quillbox"), QStringLiteral("Quillbox")).clear();
}

void tst_SquidSignOn::cleanup()
{
    clearProxyEnvironment();
    m_home.reset();
    m_gateway.reset();
}

void tst_SquidSignOn::cleanupTestCase()
{
    m_squid.reset();
    m_kdc.reset();
}

void tst_SquidSignOn::serveBehindSquid(bool tls)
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

void tst_SquidSignOn::useProxy(bool tls, const QString& port, const QString& credentials,
                               const QString& ticket)
{
    const quint16 fresh = freshPort(port);
    QVERIFY2(fresh != 0, "squid has too few ports under that name for the rows: raise PortsEach");
    const QString proxy = QStringLiteral("http://") +
                          (credentials.isEmpty() ? QString() : credentials + u'@') +
                          QStringLiteral("proxy.quillbox.test:%1").arg(fresh);
    qputenv(tls ? "https_proxy" : "http_proxy", proxy.toUtf8());
    // "none" names a cache that was never written: the user holds no ticket.
    qputenv("KRB5CCNAME", QFile::encodeName(QStringLiteral("FILE:") + m_tickets.filePath(ticket)));
}

SenderSettings tst_SquidSignOn::settings(bool tls) const
{
    const QString scheme = tls ? QStringLiteral("https") : QStringLiteral("http");
    SenderSettings settings = SenderSettings::builtIn();
    settings.downloadSite = QStringLiteral("https://www.example.org/quillbox/");
    settings.homeSite =
        QStringLiteral("%1://home.quillbox.test:%2").arg(scheme).arg(m_home->port());
    settings.gatewayHosts.fill(
        QStringLiteral("%1://gateway.quillbox.test:%2").arg(scheme).arg(m_gateway->port()));
    return settings;
}

QList<SquidLine> tst_SquidSignOn::squidLines()
{
    // A request of our own after the window has closed its connections: squid has seen those
    // close before this one comes, so once it is logged every request before it is too.
    const QString marker = QStringLiteral("http://marker.quillbox.test/%1").arg(++m_markers);
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, m_markerPort);
    if (socket.waitForConnected(10000)) {
        socket.write("GET " + marker.toLatin1() +
                     " HTTP/1.1\r\nHost: marker.quillbox.test\r\n\r\n");
        socket.waitForReadyRead(10000);
    }
    auto logged = [&] {
        return m_squid->logLines(QStringLiteral("access.log"), m_squidFrom)
            .filter(QStringLiteral(" ") + marker + u' ')
            .size();
    };
    [&] { QTRY_VERIFY_WITH_TIMEOUT(logged() > 0, 10000); }();

    QList<SquidLine> lines;
    const QList<quint16> ports{m_home->port(), m_gateway->port()};
    for (const QString& line : m_squid->logLines(QStringLiteral("access.log"), m_squidFrom)) {
        const QStringList f = line.split(u' ');
        if (f.size() != 5)
            continue;
        for (quint16 port : ports) {
            // "GET http://host:port/path ..." or "CONNECT host:port ...".
            const QString at = QStringLiteral(":%1").arg(port);
            if (f[1].endsWith(at) || f[1].contains(at + u'/')) {
                lines.append({f[0], f[1], f[2], f[3], f[4]});
                break;
            }
        }
    }
    return lines;
}

void tst_SquidSignOn::skipSquidLinesSoFar()
{
    squidLines();
    m_squidFrom = m_squid->logSize(QStringLiteral("access.log"));
}

void tst_SquidSignOn::signsOn_data()
{
    QTest::addColumn<bool>("tls");
    // squid's port: the scheme it asks for, or "all": Basic, NTLM and Negotiate offered at once.
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("credentials"); // before "@" in the proxy's URL
    QTest::addColumn<QString>("ticket");      // whose Kerberos ticket the program holds
    QTest::addColumn<QString>("user");        // whom squid names on each request it passes
    // The 407s one request may take before it is let through: one per leg of the handshake.
    QTest::addColumn<int>("legs");
    // Those of the form over http, sent once the scheme is known: none where the answer goes
    // up front (Basic, Digest, Kerberos's one leg), NTLM's first leg on a new connection. Over
    // https the gateway's tunnel opens while the version text loads, maybe before.
    QTest::addColumn<int>("formLegs");

    const QString plain = QStringLiteral("quill:") + Password;
    const QString domainUser = QStringLiteral("QUILLBOX%5Cquill:") + Password;
    for (const bool tls : {false, true}) {
        const char* scheme = tls ? "https" : "http";
        QTest::addRow("%s, Basic", scheme)
            << tls << "basic" << plain << "quill" << PlainUser << 1 << 0;
        QTest::addRow("%s, Digest", scheme)
            << tls << "digest" << plain << "quill" << PlainUser << 1 << 0;
        QTest::addRow("%s, NTLM, DOMAIN\\user", scheme)
            << tls << "ntlm" << domainUser << "quill" << NtlmUser << 2 << 1;
        QTest::addRow("%s, Negotiate, the user's ticket", scheme) << tls << "negotiate"
                                                                  << ""
                                                                  << "quill" << Principal << 1 << 0;
        // Offered Basic first: a password in the URL, and yet the ticket signs on.
        QTest::addRow("%s, Negotiate, NTLM and Basic offered, the ticket is used", scheme)
            << tls << "all" << domainUser << "quill" << Principal << 1 << 0;
        QTest::addRow("%s, Negotiate, NTLM and Basic offered, no ticket: NTLM is used", scheme)
            << tls << "all" << domainUser << "none" << NtlmUser << 2 << 1;
    }
}

void tst_SquidSignOn::signsOn()
{
    QFETCH(bool, tls);
    QFETCH(QString, port);
    QFETCH(QString, credentials);
    QFETCH(QString, ticket);
    QFETCH(QString, user);
    QFETCH(int, legs);
    QFETCH(int, formLegs);
    serveBehindSquid(tls);
    if (QTest::currentTestFailed())
        return;
    useProxy(tls, port, credentials, ticket);
    if (QTest::currentTestFailed())
        return;

    auto driver = std::make_unique<SendDriver>(settings(tls));
    QVERIFY(driver->send());
    QVERIFY2(driver->boxes.boxes().isEmpty(), qPrintable(firstBox(*driver)));
    QCOMPARE(driver->counter(), CountedOnce);
    // The form reached the gateway once, whole.
    QCOMPARE(bodiesOf(m_gateway->requests()), QList<QByteArray>({FormHi}));
    // The version text and the usage page went through squid too, each once, though each
    // asked for the proxy's credentials at the same time on a connection of its own.
    QCOMPARE(m_home->requestsTo("/quillbox/version.txt").size(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(m_home->requestsTo("/quillbox/hiddenpage.htm").size(), 1, 10000);
    // The credentials were squid's alone.
    for (const auto* server : {m_home.get(), m_gateway.get()}) {
        for (const auto& request : server->requests()) {
            QCOMPARE(request.headerCount("Proxy-Authorization"), 0);
            QCOMPARE(request.headerCount("Authorization"), 0);
        }
    }

    // squid logs a tunnel once it is closed: closing the window closes them.
    driver.reset();
    const QList<SquidLine> lines = squidLines();
    if (QTest::currentTestFailed())
        return;
    const QString why = shown(lines);
    const QString form =
        tls ? QStringLiteral("gateway.quillbox.test:%1").arg(m_gateway->port())
            : QStringLiteral("http://gateway.quillbox.test:%1/sms/").arg(m_gateway->port());
    const QString version =
        tls ? QStringLiteral("home.quillbox.test:%1").arg(m_home->port())
            : QStringLiteral("http://home.quillbox.test:%1/quillbox/version.txt")
                  .arg(m_home->port());
    int formsPassed = 0, formsAsked = 0, versionsPassed = 0;
    QHash<QString, int> asked; // 407s by URL
    for (const SquidLine& line : lines) {
        // Only 407s and what passed as the user: a 403 is an answer in a scheme not offered.
        QVERIFY2(line.status == u"200" || line.status == u"407", qPrintable(why));
        if (line.status == u"200")
            QVERIFY2(matches(user, line.user), qPrintable(why));
        else
            ++asked[line.url];
        if (line.url == form) {
            formsPassed += line.status == u"200";
            formsAsked += line.status == u"407";
        }
        versionsPassed += line.url == version && line.status == u"200";
    }
    // One form through squid (over https, the one tunnel it went through), asked at most once
    // per leg of the scheme's handshake.
    QVERIFY2(formsPassed == 1, qPrintable(why));
    QVERIFY2(formsAsked <= (tls ? legs : formLegs), qPrintable(why));
    // The version text came through squid; over https the usage page's tunnel shares its
    // host.
    QVERIFY2(versionsPassed >= 1, qPrintable(why));
    const int tunnelsHome = tls ? 2 : 1;
    for (auto it = asked.begin(); it != asked.end(); ++it) {
        const int requests = it.key() == version ? tunnelsHome : 1;
        QVERIFY2(it.value() <= legs * requests, qPrintable(why));
    }
    // One connection per tunnel: a CONNECT asked for credentials goes again on the connection
    // that was asked, and is let through there; none is given up after its 407.
    if (tls) {
        QSet<QString> asking, tunnelled;
        for (const SquidLine& line : lines)
            (line.status == u"200" ? tunnelled : asking).insert(line.connection);
        for (const QString& connection : std::as_const(asking))
            QVERIFY2(tunnelled.contains(connection), qPrintable(why));
    }
}

void tst_SquidSignOn::refusalStands_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("credentials");
    QTest::addColumn<QString>("ticket");
    // Whom squid names on the refused answer; empty: no one, nothing could be answered.
    QTest::addColumn<QString>("triedAs");
    // The requests squid may see for one: the first, and each leg of one answer.
    QTest::addColumn<int>("legs");

    const QString wrong = QStringLiteral("quill:wrong");
    for (const bool tls : {false, true}) {
        const char* scheme = tls ? "https" : "http";
        QTest::addRow("%s, Basic, wrong password", scheme)
            << tls << "basic" << wrong << "quill" << PlainUser << 2;
        QTest::addRow("%s, Digest, wrong password", scheme)
            << tls << "digest" << wrong << "quill" << PlainUser << 2;
        // ntlm_fake_auth takes any password: squid refuses the user by name.
        QTest::addRow("%s, NTLM, a user squid refuses", scheme)
            << tls << "ntlm" << QStringLiteral("QUILLBOX%5Cmallory:") + Password << "quill"
            << QStringLiteral("^QUILLBOX.?\\\\mallory.?$") << 3;
        QTest::addRow("%s, Negotiate, no ticket", scheme) << tls << "negotiate"
                                                          << ""
                                                          << "none"
                                                          << "" << 1;
        QTest::addRow("%s, Negotiate, a ticket squid refuses", scheme)
            << tls << "negotiate"
            << ""
            << "mallory" << QStringLiteral("^mallory@QUILLBOX\\.TEST$") << 2;
    }
}

void tst_SquidSignOn::refusalStands()
{
    QFETCH(bool, tls);
    QFETCH(QString, port);
    QFETCH(QString, credentials);
    QFETCH(QString, ticket);
    QFETCH(QString, triedAs);
    QFETCH(int, legs);
    serveBehindSquid(tls);
    if (QTest::currentTestFailed())
        return;
    useProxy(tls, port, credentials, ticket);
    if (QTest::currentTestFailed())
        return;

    auto driver = std::make_unique<SendDriver>(settings(tls));
    QVERIFY(driver->send());
    // The home site is behind the same proxy: no version text, so the refusal.
    QCOMPARE(driver->boxes.boxes().size(), 1);
    QVERIFY2(driver->boxes.boxes().first().text == Refused, qPrintable(firstBox(*driver)));
    QCOMPARE(driver->counter(), NotCounted);
    QCOMPARE(m_gateway->requests().size(), 0);
    QCOMPARE(m_home->requests().size(), 0);

    driver.reset();
    const QList<SquidLine> lines = squidLines();
    if (QTest::currentTestFailed())
        return;
    const QString why = shown(lines);
    const QString version =
        tls ? QStringLiteral("home.quillbox.test:%1").arg(m_home->port())
            : QStringLiteral("http://home.quillbox.test:%1/quillbox/version.txt")
                  .arg(m_home->port());
    QHash<QString, int> seen; // requests by URL
    bool tried = false;
    for (const SquidLine& line : lines) {
        // Nothing passed; every answer was a 407.
        QVERIFY2(line.status == u"407", qPrintable(why));
        QVERIFY2(line.method != u"POST", qPrintable(why));
        ++seen[line.url];
        if (line.user != u"-") {
            QVERIFY2(!triedAs.isEmpty() && matches(triedAs, line.user), qPrintable(why));
            tried = true;
        }
    }
    // The version text was asked for through squid, with the credentials where there were
    // any, and the refusal stood: at most one more try per scheme. Over https the usage
    // page's tunnel goes to the same host.
    QVERIFY2(seen.value(version) >= 1, qPrintable(why));
    QVERIFY2(tried == !triedAs.isEmpty(), qPrintable(why));
    const int tunnelsHome = tls ? 2 : 1;
    for (auto it = seen.begin(); it != seen.end(); ++it) {
        const int requests = it.key() == version ? tunnelsHome : 1;
        QVERIFY2(it.value() <= legs * requests, qPrintable(why));
    }
}

void tst_SquidSignOn::answersUpFrontOnceSignedOn_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("credentials");
    QTest::addColumn<QString>("user");
    // The 407s a new connection may take in the second send: NTLM's first leg, never more.
    QTest::addColumn<int>("legsPerConnection");

    const QString plain = QStringLiteral("quill:") + Password;
    for (const bool tls : {false, true}) {
        const char* scheme = tls ? "https" : "http";
        QTest::addRow("%s, Basic", scheme) << tls << "basic" << plain << PlainUser << 0;
        // squid checks that each request under a nonce counts up.
        QTest::addRow("%s, Digest", scheme) << tls << "digest" << plain << PlainUser << 0;
        QTest::addRow("%s, NTLM", scheme)
            << tls << "ntlm" << QStringLiteral("QUILLBOX%5Cquill:") + Password << NtlmUser << 1;
        QTest::addRow("%s, Negotiate", scheme) << tls << "negotiate"
                                               << "" << Principal << 0;
    }
}

void tst_SquidSignOn::answersUpFrontOnceSignedOn()
{
    QFETCH(bool, tls);
    QFETCH(QString, port);
    QFETCH(QString, credentials);
    QFETCH(QString, user);
    QFETCH(int, legsPerConnection);
    serveBehindSquid(tls);
    if (QTest::currentTestFailed())
        return;
    useProxy(tls, port, credentials, QStringLiteral("quill"));
    if (QTest::currentTestFailed())
        return;

    auto driver = std::make_unique<SendDriver>(settings(tls));
    QVERIFY(driver->send());
    QVERIFY2(driver->boxes.boxes().isEmpty(), qPrintable(firstBox(*driver)));
    QCOMPARE(driver->counter(), CountedOnce);
    // The first send learnt what squid asks for; what it asked then is logged by now.
    skipSquidLinesSoFar();
    if (QTest::currentTestFailed())
        return;
    QVERIFY(driver->send(QStringLiteral("9271234567"), QStringLiteral("again")));
    QVERIFY2(driver->boxes.boxes().isEmpty(), qPrintable(firstBox(*driver)));
    QCOMPARE(driver->counter(), CountedTwice);
    QCOMPARE(bodiesOf(m_gateway->requests()), QList<QByteArray>({FormHi, FormAgain}));

    driver.reset();
    const QList<SquidLine> lines = squidLines();
    if (QTest::currentTestFailed())
        return;
    const QString why = shown(lines);
    QHash<QString, int> asked; // 407s by connection
    for (const SquidLine& line : lines) {
        QVERIFY2(line.status == u"200" || line.status == u"407", qPrintable(why));
        if (line.status == u"200")
            QVERIFY2(matches(user, line.user), qPrintable(why));
        else
            ++asked[line.connection];
    }
    // Every request of the second send carried its answer from the start; a connection that
    // signs on by itself (NTLM) went through its handshake, and nothing more.
    for (auto it = asked.begin(); it != asked.end(); ++it)
        QVERIFY2(it.value() <= legsPerConnection, qPrintable(why));
}

QTEST_MAIN(tst_SquidSignOn)
#include "tst_SquidSignOn.moc"

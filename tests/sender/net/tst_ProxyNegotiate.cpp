// Negotiate against a real KDC: MIT's krb5kdc on loopback with a realm made for the test, the
// user's ticket from kinit, and the proxy's side played by GSSAPI's acceptor with the
// service's keytab. The KDC, its database and the ticket live in a folder of the test's own;
// the proxy's name is never looked up.
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <gssapi/gssapi.h>

#include "TestFiles.h"
#include "net/auth/ProxySignOn.h"

namespace {

const QByteArray Realm = "QUILLBOX.TEST";

ProxyServer proxyAt(const QString& host, const QString& user = {}, const QString& password = {},
                    quint16 port = 3128)
{
    ProxyServer p;
    p.kind = ProxyServer::Kind::Http;
    p.host = host;
    p.port = port;
    p.user = user;
    p.password = password;
    return p;
}

// The proxy's side: accepts a client's token with the service's keytab (KRB5_KTNAME) and
// names the client it came from; empty when refused.
QByteArray acceptedClient(const QByteArray& token)
{
    OM_uint32 minor = 0;
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
    QByteArray in = token;
    gss_buffer_desc input{size_t(in.size()), in.data()};
    gss_buffer_desc output{0, nullptr};
    gss_name_t source = GSS_C_NO_NAME;
    const OM_uint32 major = gss_accept_sec_context(&minor, &context, GSS_C_NO_CREDENTIAL, &input,
                                                   GSS_C_NO_CHANNEL_BINDINGS, &source, nullptr,
                                                   &output, nullptr, nullptr, nullptr);
    QByteArray name;
    if (major == GSS_S_COMPLETE) {
        gss_buffer_desc text{0, nullptr};
        gss_display_name(&minor, source, &text, nullptr);
        name = QByteArray(static_cast<const char*>(text.value), qsizetype(text.length));
        gss_release_buffer(&minor, &text);
    }
    gss_release_buffer(&minor, &output);
    if (source != GSS_C_NO_NAME)
        gss_release_name(&minor, &source);
    if (context != GSS_C_NO_CONTEXT)
        gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
    return name;
}

QByteArray negotiateToken(const QByteArray& header)
{
    return header.startsWith("Negotiate ") ? QByteArray::fromBase64(header.mid(10)) : QByteArray();
}

} // namespace

class tst_ProxyNegotiate : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void answeredWithTheTicket_data();
    void answeredWithTheTicket();
    void noServicePrincipalFallsToTheNextScheme();
    void refusalStands();

private:
    bool run(const QString& program, const QStringList& arguments, const QByteArray& input = {});

    QTemporaryDir m_dir;
    QProcessEnvironment m_env;
    QProcess m_kdc;
};

bool tst_ProxyNegotiate::run(const QString& program, const QStringList& arguments,
                             const QByteArray& input)
{
    QProcess p;
    p.setProcessEnvironment(m_env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, arguments);
    if (!p.waitForStarted(10'000))
        return false;
    p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(60'000)) {
        p.kill();
        p.waitForFinished(10'000);
        return false;
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        qWarning("%s failed: %s", qPrintable(program), p.readAll().constData());
        return false;
    }
    return true;
}

void tst_ProxyNegotiate::initTestCase()
{
    for (const char* tool :
         {"/usr/sbin/krb5kdc", "/usr/sbin/kdb5_util", "/usr/sbin/kadmin.local", "/usr/bin/kinit"})
        QVERIFY2(QFile::exists(QString::fromLatin1(tool)),
                 "MIT Kerberos is needed (krb5-kdc, krb5-admin-server, krb5-user)");
    QVERIFY(m_dir.isValid());
    const quint16 port = freePort();
    QVERIFY(port != 0);
    const QByteArray dir = QFile::encodeName(m_dir.path());
    const QByteArray kdc = "127.0.0.1:" + QByteArray::number(port);

    // The KDC on loopback over TCP (udp_preference_limit = 1), no DNS of any kind: the proxy's
    // name goes into the service's name as written.
    QFile conf(m_dir.filePath(QStringLiteral("krb5.conf")));
    QVERIFY(conf.open(QIODevice::WriteOnly));
    conf.write("[libdefaults]\n default_realm = " + Realm +
               "\n dns_lookup_kdc = false\n dns_lookup_realm = false\n"
               " dns_canonicalize_hostname = false\n rdns = false\n udp_preference_limit = 1\n"
               "[realms]\n " +
               Realm + " = {\n  kdc = " + kdc + "\n }\n[domain_realm]\n .quillbox.test = " + Realm +
               "\n");
    conf.close();
    QFile kdcConf(m_dir.filePath(QStringLiteral("kdc.conf")));
    QVERIFY(kdcConf.open(QIODevice::WriteOnly));
    kdcConf.write("[kdcdefaults]\n kdc_listen = " + kdc + "\n kdc_tcp_listen = " + kdc +
                  "\n[realms]\n " + Realm + " = {\n  database_name = " + dir +
                  "/principal\n  key_stash_file = " + dir + "/stash\n  acl_file = " + dir +
                  "/kadm5.acl\n }\n[logging]\n kdc = FILE:" + dir + "/kdc.log\n");
    kdcConf.close();

    m_env = QProcessEnvironment::systemEnvironment();
    m_env.insert(QStringLiteral("KRB5_CONFIG"), conf.fileName());
    m_env.insert(QStringLiteral("KRB5_KDC_PROFILE"), kdcConf.fileName());
    m_env.insert(QStringLiteral("KRB5CCNAME"), QStringLiteral("FILE:") + m_dir.filePath("ccache"));
    m_env.insert(QStringLiteral("KRB5_KTNAME"),
                 QStringLiteral("FILE:") + m_dir.filePath("http.keytab"));
    // The tools are not ours: the sanitizer's preload and options stay with the test.
    m_env.remove(QStringLiteral("LD_PRELOAD"));

    const QString realm = QString::fromLatin1(Realm);
    QVERIFY(run(QStringLiteral("/usr/sbin/kdb5_util"),
                {"-r", realm, "-P", "master key of the test", "create", "-s"}));
    for (const QString& query : {QStringLiteral("addprinc -pw user-password ivan"),
                                 QStringLiteral("addprinc -randkey HTTP/proxy.quillbox.test"),
                                 QStringLiteral("ktadd -k %1 HTTP/proxy.quillbox.test")
                                     .arg(m_dir.filePath("http.keytab"))})
        QVERIFY(run(QStringLiteral("/usr/sbin/kadmin.local"), {"-r", realm, "-q", query}));

    m_kdc.setProcessEnvironment(m_env);
    m_kdc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_kdc.start(QStringLiteral("/usr/sbin/krb5kdc"), {"-n", "-r", realm});
    QVERIFY(m_kdc.waitForStarted(10'000));
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port);
            return probe.waitForConnected(1000);
        }(),
        30'000);
    QVERIFY(run(QStringLiteral("/usr/bin/kinit"), {"ivan@" + realm}, "user-password\n"));

    for (const char* name : {"KRB5_CONFIG", "KRB5CCNAME", "KRB5_KTNAME"})
        qputenv(name, m_env.value(QString::fromLatin1(name)).toLocal8Bit());
}

void tst_ProxyNegotiate::cleanupTestCase()
{
    if (m_kdc.state() != QProcess::NotRunning) {
        m_kdc.terminate();
        if (!m_kdc.waitForFinished(10'000)) {
            m_kdc.kill();
            m_kdc.waitForFinished(10'000);
        }
    }
}

void tst_ProxyNegotiate::answeredWithTheTicket_data()
{
    QTest::addColumn<QList<QByteArray>>("challenges");
    QTest::addColumn<QString>("user");
    using L = QList<QByteArray>;
    QTest::newRow("negotiate alone, no credentials in the URL") << L{"Negotiate"} << QString();
    QTest::newRow("over ntlm and basic, credentials in the URL")
        << L{R"(Basic realm="r")", "NTLM", "Negotiate"} << QStringLiteral("CORP\\ivan");
}

void tst_ProxyNegotiate::answeredWithTheTicket()
{
    QFETCH(QList<QByteArray>, challenges);
    QFETCH(QString, user);
    const ProxyServer proxy =
        proxyAt(QStringLiteral("proxy.quillbox.test"), user, QStringLiteral("pw"));
    ProxySignOn signOn(proxy);
    signOn.beginRequest("CONNECT", "sms.example.net:443");
    QCOMPARE(signOn.authorization(), QByteArray());
    QVERIFY(signOn.challenged(challenges));
    QCOMPARE(acceptedClient(negotiateToken(signOn.authorization())), "ivan@" + Realm);
    signOn.answered();

    // Signed on: the connection's next request goes bare; a new one answers up front.
    signOn.beginRequest("CONNECT", "sms.example.net:443");
    QCOMPARE(signOn.authorization(), QByteArray());
    ProxySignOn next(proxy);
    next.beginRequest("GET", "http://sms.example.net/");
    QCOMPARE(acceptedClient(negotiateToken(next.authorization())), "ivan@" + Realm);
}

// The service is HTTP@ the proxy's name as configured: a name the realm has no service for
// cannot be answered, and the next scheme is.
void tst_ProxyNegotiate::noServicePrincipalFallsToTheNextScheme()
{
    ProxySignOn signOn(proxyAt(QStringLiteral("other.quillbox.test"), QStringLiteral("ivan"),
                               QStringLiteral("pw")));
    signOn.beginRequest("GET", "http://sms.example.net/");
    QVERIFY(signOn.challenged({"Negotiate", "NTLM"}));
    QVERIFY(signOn.authorization().startsWith("NTLM "));
}

// A 407 to our token stands: the proxy's last word, or a token of its own that ends the
// handshake with nothing more to send.
void tst_ProxyNegotiate::refusalStands()
{
    ProxySignOn signOn(proxyAt(QStringLiteral("proxy.quillbox.test"), {}, {}, 3129));
    signOn.beginRequest("GET", "http://sms.example.net/");
    QCOMPARE(signOn.authorization(), QByteArray());
    QVERIFY(signOn.challenged({"Negotiate"}));
    QVERIFY(signOn.authorization().startsWith("Negotiate "));
    QVERIFY(!signOn.challenged({"Negotiate"}));
}

QTEST_GUILESS_MAIN(tst_ProxyNegotiate)
#include "tst_ProxyNegotiate.moc"

// The proxy the user set, read as curl reads it: which variable counts for which scheme, what
// each form of a setting gives, and which hosts no_proxy exempts. The environment is one the
// test builds, except where For() reads the program's own.
#include "ProxyTestEnvironment.h"
#include "net/ProxySettings.h"

#include <QProcessEnvironment>
#include <QTest>

using Kind = ProxyServer::Kind;
Q_DECLARE_METATYPE(ProxyServer::Kind)

namespace {

QProcessEnvironment environment(const QStringList& variables)
{
    QProcessEnvironment env;
    for (const QString& variable : variables) {
        const qsizetype equals = variable.indexOf(u'=');
        env.insert(variable.left(equals), variable.mid(equals + 1));
    }
    return env;
}

} // namespace

class tst_ProxySettings : public QObject {
    Q_OBJECT

private slots:
    void cleanup();

    void fromEnvironment_data();
    void fromEnvironment();
    void parse_data();
    void parse();
    void noProxy_data();
    void noProxy();
    void thisMachineGoesDirect_data();
    void thisMachineGoesDirect();
    void keyTellsProxiesApart();
};

void tst_ProxySettings::cleanup()
{
    clearProxyEnvironment();
}

void tst_ProxySettings::fromEnvironment_data()
{
    QTest::addColumn<QStringList>("env");
    QTest::addColumn<QString>("url");
    // named: the environment decides (a proxy, or direct by no_proxy); otherwise the desktop.
    QTest::addColumn<bool>("named");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");

    const QString http = QStringLiteral("http://gw.example.net/sms/");
    const QString https = QStringLiteral("https://gw.example.net/sms/");
    auto row = [](const char* name) -> QTestData& { return QTest::newRow(name); };

    row("http_proxy for http") << QStringList{"http_proxy=http://lower.test:3128"} << http << true
                               << Kind::Http << "lower.test" << 3128;
    row("HTTP_PROXY for http") << QStringList{"HTTP_PROXY=http://upper.test:3128"} << http << true
                               << Kind::Http << "upper.test" << 3128;
    row("http_proxy before HTTP_PROXY")
        << QStringList{"HTTP_PROXY=upper.test:1", "http_proxy=lower.test:2"} << http << true
        << Kind::Http << "lower.test" << 2;
    row("empty http_proxy, HTTP_PROXY") << QStringList{"http_proxy=", "HTTP_PROXY=upper.test:1"}
                                        << http << true << Kind::Http << "upper.test" << 1;
    row("https_proxy for https") << QStringList{"https_proxy=lower.test:3128"} << https << true
                                 << Kind::Http << "lower.test" << 3128;
    row("HTTPS_PROXY for https") << QStringList{"HTTPS_PROXY=upper.test:3128"} << https << true
                                 << Kind::Http << "upper.test" << 3128;
    row("https_proxy before HTTPS_PROXY")
        << QStringList{"HTTPS_PROXY=upper.test:1", "https_proxy=lower.test:2"} << https << true
        << Kind::Http << "lower.test" << 2;
    row("http_proxy is not for https")
        << QStringList{"http_proxy=lower.test:1", "HTTP_PROXY=upper.test:1"} << https << false
        << Kind::None << "" << 0;
    row("https_proxy is not for http")
        << QStringList{"https_proxy=lower.test:1", "HTTPS_PROXY=upper.test:1"} << http << false
        << Kind::None << "" << 0;
    row("nothing set") << QStringList{} << http << false << Kind::None << "" << 0;
    row("everything empty") << QStringList{"http_proxy=", "HTTP_PROXY=", "all_proxy=", "ALL_PROXY=",
                                           "no_proxy="}
                            << http << false << Kind::None << "" << 0;

    row("all_proxy for http") << QStringList{"all_proxy=socks5h://all.test"} << http << true
                              << Kind::Socks5 << "all.test" << 1080;
    row("all_proxy for https") << QStringList{"all_proxy=socks5h://all.test"} << https << true
                               << Kind::Socks5 << "all.test" << 1080;
    row("ALL_PROXY") << QStringList{"ALL_PROXY=socks4://upper.test:9"} << https << true
                     << Kind::Socks4 << "upper.test" << 9;
    row("all_proxy before ALL_PROXY")
        << QStringList{"ALL_PROXY=upper.test:1", "all_proxy=lower.test:2"} << http << true
        << Kind::Http << "lower.test" << 2;
    row("http_proxy before all_proxy")
        << QStringList{"all_proxy=socks5://all.test", "http_proxy=own.test:3"} << http << true
        << Kind::Http << "own.test" << 3;
    row("HTTPS_PROXY before all_proxy")
        << QStringList{"all_proxy=socks5://all.test", "HTTPS_PROXY=own.test:3"} << https << true
        << Kind::Http << "own.test" << 3;
    row("empty http_proxy falls to all_proxy")
        << QStringList{"http_proxy=", "all_proxy=socks5://all.test:7"} << http << true
        << Kind::Socks5 << "all.test" << 7;
    row("blank https_proxy falls to all_proxy")
        << QStringList{"https_proxy=  ", "HTTPS_PROXY=", "all_proxy=socks5://all.test:7"} << https
        << true << Kind::Socks5 << "all.test" << 7;
    // The scheme's own setting counts even when it is one we cannot use: nothing goes around it.
    row("unusable http_proxy, all_proxy fine")
        << QStringList{"http_proxy=socks6://own.test", "all_proxy=socks5://all.test"} << http
        << true << Kind::Unusable << "" << 0;
    row("unusable all_proxy") << QStringList{"all_proxy=::::"} << https << true << Kind::Unusable
                              << "" << 0;

    row("no_proxy exempts the host") << QStringList{"http_proxy=own.test:3", "no_proxy=example.net"}
                                     << http << true << Kind::None << "" << 0;
    row("NO_PROXY exempts the host")
        << QStringList{"https_proxy=own.test:3", "NO_PROXY=.example.net"} << https << true
        << Kind::None << "" << 0;
    row("no_proxy before NO_PROXY")
        << QStringList{"http_proxy=own.test:3", "no_proxy=other.net", "NO_PROXY=example.net"}
        << http << true << Kind::Http << "own.test" << 3;
    row("empty no_proxy, NO_PROXY")
        << QStringList{"http_proxy=own.test:3", "no_proxy=", "NO_PROXY=example.net"} << http << true
        << Kind::None << "" << 0;
    row("no_proxy exempts from all_proxy")
        << QStringList{"all_proxy=socks5://all.test", "no_proxy=gw.example.net"} << https << true
        << Kind::None << "" << 0;
    row("no_proxy exempts from an unusable setting")
        << QStringList{"all_proxy=socks4a://all.test", "no_proxy=*"} << https << true << Kind::None
        << "" << 0;
    // Exempted, the host goes direct without asking the desktop.
    row("no_proxy alone") << QStringList{"no_proxy=*"} << http << true << Kind::None << "" << 0;
    row("no_proxy for other hosts")
        << QStringList{"no_proxy=other.net"} << http << false << Kind::None << "" << 0;
    row("no_proxy for other hosts, proxy set")
        << QStringList{"https_proxy=own.test:3", "no_proxy=other.net,localhost"} << https << true
        << Kind::Http << "own.test" << 3;
}

void tst_ProxySettings::fromEnvironment()
{
    QFETCH(QStringList, env);
    QFETCH(QString, url);
    QFETCH(bool, named);
    QFETCH(Kind, kind);
    QFETCH(QString, host);
    QFETCH(int, port);

    const std::optional<ProxyServer> proxy =
        ProxySettings::FromEnvironment(QUrl(url), environment(env));
    QCOMPARE(proxy.has_value(), named);
    if (!named)
        return;
    QCOMPARE(int(proxy->kind), int(kind));
    QCOMPARE(proxy->host, host);
    QCOMPARE(int(proxy->port), port);
    QCOMPARE(proxy->isProxy(), kind != Kind::None);
}

void tst_ProxySettings::parse_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    auto row = [](const char* name) -> QTestData& { return QTest::newRow(name); };

    // Every form of an HTTP proxy; 1080 when the port is left out, as curl has it.
    row("host:port") << "proxy.test:3128" << Kind::Http << "proxy.test" << 3128 << ""
                     << "";
    row("host") << "proxy.test" << Kind::Http << "proxy.test" << 1080 << ""
                << "";
    row("http://host:port/") << "http://proxy.test:3128/" << Kind::Http << "proxy.test" << 3128
                             << ""
                             << "";
    row("http://host") << "http://proxy.test" << Kind::Http << "proxy.test" << 1080 << ""
                       << "";
    row("upper-case scheme and host")
        << "HTTP://Proxy.TEST:8080" << Kind::Http << "proxy.test" << 8080 << ""
        << "";
    row("empty port") << "http://proxy.test:" << Kind::Http << "proxy.test" << 1080 << ""
                      << "";
    row("address") << "10.1.2.3:3128" << Kind::Http << "10.1.2.3" << 3128 << ""
                   << "";
    row("spaces around") << "  http://proxy.test:3128\n"
                         << Kind::Http << "proxy.test" << 3128 << ""
                         << "";

    // SOCKS: socks4 looks the name up here; socks5, socks5h and socks hand it to the proxy.
    row("socks4://") << "socks4://gate.test" << Kind::Socks4 << "gate.test" << 1080 << ""
                     << "";
    row("socks4:// with port") << "socks4://gate.test:9050" << Kind::Socks4 << "gate.test" << 9050
                               << ""
                               << "";
    row("socks5://") << "socks5://gate.test" << Kind::Socks5 << "gate.test" << 1080 << ""
                     << "";
    row("socks5h://") << "socks5h://gate.test:1081" << Kind::Socks5 << "gate.test" << 1081 << ""
                      << "";
    row("socks://") << "socks://gate.test" << Kind::Socks5 << "gate.test" << 1080 << ""
                    << "";
    row("SOCKS5H://") << "SOCKS5H://gate.test" << Kind::Socks5 << "gate.test" << 1080 << ""
                      << "";

    // IPv6 addresses in brackets, kept without them.
    row("[::1]:port") << "http://[::1]:3128" << Kind::Http << "::1" << 3128 << ""
                      << "";
    row("bare [v6]:port") << "[2001:db8::7]:8080" << Kind::Http << "2001:db8::7" << 8080 << ""
                          << "";
    row("socks5h://[v6]") << "socks5h://[2001:DB8::7]" << Kind::Socks5 << "2001:db8::7" << 1080
                          << ""
                          << "";

    // Credentials as the URL writes them, percent-decoded.
    row("user and password") << "http://quill:s3cret@proxy.test:3128" << Kind::Http << "proxy.test"
                             << 3128 << "quill"
                             << "s3cret";
    row("domain user, @ in the password") << "http://DOMAIN%5Cuser:p%40ss@proxy.test:8080"
                                          << Kind::Http << "proxy.test" << 8080 << "DOMAIN\\user"
                                          << "p@ss";
    row("user@domain, : in the password") << "socks5://user%40corp.test:p%3Aw%25@gate.test"
                                          << Kind::Socks5 << "gate.test" << 1080 << "user@corp.test"
                                          << "p:w%";
    row("user without password") << "socks5h://quill@gate.test:1" << Kind::Socks5 << "gate.test"
                                 << 1 << "quill"
                                 << "";
    row("Cyrillic password") << "http://quill:%D0%BF%D0%B0%D1%80%D0%BE%D0%BB%D1%8C@proxy.test"
                             << Kind::Http << "proxy.test" << 1080 << "quill"
                             << QStringLiteral("пароль");
    row("bare host with credentials")
        << "quill:s3cret@proxy.test:3128" << Kind::Http << "proxy.test" << 3128 << "quill"
        << "s3cret";

    // Set, but not as we can use it: never a silent direct route.
    const auto unusable = [&](const char* name, const char* setting) {
        row(name) << setting << Kind::Unusable << "" << 0 << ""
                  << "";
    };
    unusable("https://", "https://127.0.0.1:1");
    unusable("https:// with credentials", "https://quill:s3cret@proxy.test:3128");
    unusable("socks4a://", "socks4a://gate.test:1080");
    unusable("socks6://", "socks6://gate.test:1080");
    unusable("ftp://", "ftp://proxy.test:21");
    unusable("colons only", "::::");
    unusable("empty host", "http://:3128");
    unusable("scheme only", "socks5h://");
    unusable("credentials, no host", "socks5://quill:s3cret@");
    unusable("port 0", "http://proxy.test:0");
    unusable("port too big", "proxy.test:65536");
    unusable("port not a number", "http://proxy.test:port");
    unusable("space in the host", "http://pro xy.test:3128");
    unusable("unclosed bracket", "http://[::1:3128");
    unusable("v6 without brackets", "http://2001:db8::7:3128");
    unusable("blank", "   ");
}

void tst_ProxySettings::parse()
{
    QFETCH(QString, setting);
    QFETCH(Kind, kind);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, user);
    QFETCH(QString, password);

    const ProxyServer proxy = ProxySettings::Parse(setting);
    QCOMPARE(int(proxy.kind), int(kind));
    QCOMPARE(proxy.host, host);
    QCOMPARE(int(proxy.port), port);
    QCOMPARE(proxy.user, user);
    // Compared without printing it.
    QVERIFY2(proxy.password == password, "the password differs");
}

void tst_ProxySettings::noProxy_data()
{
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("exempt");
    auto row = [](const char* name) -> QTestData& { return QTest::newRow(name); };

    row("* alone") << "*"
                   << "gw.example.net" << true;
    row("* with spaces") << " * "
                         << "10.0.0.1" << true;
    row("empty list") << ""
                      << "gw.example.net" << false;
    row("separators only") << " , ,"
                           << "gw.example.net" << false;

    // Suffixes, with or without their dot, whole labels only.
    row("the name itself") << "example.net"
                           << "example.net" << true;
    row("a name under it") << "example.net"
                           << "gw.example.net" << true;
    row("deeper under it") << "example.net"
                           << "a.b.example.net" << true;
    row("near-miss: same ending") << "example.net"
                                  << "badexample.net" << false;
    row("near-miss: longer ending") << "example.net"
                                    << "example.network" << false;
    row("near-miss: parent domain") << "gw.example.net"
                                    << "example.net" << false;
    row("near-miss: it as a prefix") << "example.net"
                                     << "example.net.evil.test" << false;
    row("dot, the name itself") << ".example.net"
                                << "example.net" << true;
    row("dot, a name under it") << ".example.net"
                                << "gw.example.net" << true;
    row("dot, near-miss") << ".example.net"
                          << "badexample.net" << false;
    row("case") << "Example.NET"
                << "GW.example.net" << true;
    row("host's trailing dot") << "example.net"
                               << "gw.example.net." << true;
    row("entry's trailing dot") << "example.net."
                                << "gw.example.net" << true;
    row("a lone dot") << "."
                      << "gw.example.net" << false;

    // Lists, however separated.
    row("comma list") << "other.test,example.net"
                      << "gw.example.net" << true;
    row("comma and space list") << "other.test, example.net"
                                << "gw.example.net" << true;
    row("space list") << "other.test example.net"
                      << "gw.example.net" << true;
    row("empty entries") << ",,other.test,,example.net,"
                         << "gw.example.net" << true;
    row("none of the list") << "other.test,example.org"
                            << "gw.example.net" << false;
    row("* among others is no wildcard") << "other.test,*"
                                         << "gw.example.net" << false;

    // A port in an entry is ignored.
    row("name:port") << "example.net:8080"
                     << "gw.example.net" << true;
    row("v4:port") << "192.0.2.10:8080"
                   << "192.0.2.10" << true;
    row("[v6]:port") << "[2001:db8::10]:8080"
                     << "2001:db8::10" << true;

    // Addresses match addresses only, however written.
    row("v4") << "192.0.2.10"
              << "192.0.2.10" << true;
    row("v4, another") << "192.0.2.10"
                       << "192.0.2.1" << false;
    row("v4, longer") << "192.0.2.1"
                      << "192.0.2.10" << false;
    row("v4 entry, name") << "192.0.2.10"
                          << "192.0.2.10.example.net" << false;
    row("partial v4 is a name") << "2.10"
                                << "192.0.2.10" << false;
    row("v6") << "2001:db8::10"
              << "2001:db8::10" << true;
    row("v6, host in brackets") << "2001:db8::10"
                                << "[2001:db8::10]" << true;
    row("[v6]") << "[2001:db8::10]"
                << "2001:db8::10" << true;
    row("v6, another way written") << "2001:DB8:0:0::10"
                                   << "2001:db8::10" << true;
    row("v6, another") << "2001:db8::10"
                       << "2001:db8::11" << false;
    row("name entry, v4 host") << "example.net"
                               << "192.0.2.10" << false;

    // Ranges.
    row("v4 /24") << "192.0.2.0/24"
                  << "192.0.2.77" << true;
    row("v4 /24, outside") << "192.0.2.0/24"
                           << "192.0.3.77" << false;
    row("v4 /8") << "10.0.0.0/8"
                 << "10.200.1.1" << true;
    row("v4 /32") << "192.0.2.7/32"
                  << "192.0.2.7" << true;
    row("v4 /32, outside") << "192.0.2.7/32"
                           << "192.0.2.8" << false;
    row("v4 /0") << "0.0.0.0/0"
                 << "203.0.113.5" << true;
    row("v4 range, v6 host") << "0.0.0.0/0"
                             << "2001:db8::1" << false;
    row("v4 range, name") << "10.0.0.0/8"
                          << "10.example.net" << false;
    row("v6 /32") << "2001:db8::/32"
                  << "2001:db8:ffff::5" << true;
    row("v6 /32, outside") << "2001:db8::/32"
                           << "2001:db9::5" << false;
    row("[v6]/64") << "[2001:db8:1::]/64"
                   << "[2001:db8:1::abcd]" << true;
    row("v6 range, v4 host") << "::/0"
                             << "192.0.2.1" << false;
    row("range too wide") << "192.0.2.0/33"
                          << "192.0.2.1" << false;
    row("range of a name") << "example.net/8"
                           << "gw.example.net" << false;
}

void tst_ProxySettings::noProxy()
{
    QFETCH(QString, list);
    QFETCH(QString, host);
    QFETCH(bool, exempt);
    QCOMPARE(ProxySettings::NoProxyMatches(list, host), exempt);
}

void tst_ProxySettings::thisMachineGoesDirect_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<Kind>("kind");

    QTest::newRow("127.0.0.1") << "http://127.0.0.1:8080/sms/" << Kind::None;
    QTest::newRow("another loopback v4") << "https://127.3.4.5/" << Kind::None;
    QTest::newRow("[::1]") << "http://[::1]:8080/" << Kind::None;
    QTest::newRow("localhost") << "http://localhost:8080/" << Kind::None;
    QTest::newRow("LocalHost.") << "https://LocalHost./" << Kind::None;
    // The same environment, read from the program's own, for a host elsewhere.
    QTest::newRow("another host") << "http://gateway.quillbox.test/" << Kind::Socks5;
    QTest::newRow("a name that starts like localhost")
        << "http://localhost.quillbox.test/" << Kind::Socks5;
}

void tst_ProxySettings::thisMachineGoesDirect()
{
    QFETCH(QString, url);
    QFETCH(Kind, kind);
    clearProxyEnvironment();
    qputenv("all_proxy", "socks5h://127.0.0.1:1");

    const ProxyServer proxy = ProxySettings::For(QUrl(url));
    QCOMPARE(int(proxy.kind), int(kind));
    if (kind != Kind::None) {
        QCOMPARE(proxy.host, QStringLiteral("127.0.0.1"));
        QCOMPARE(int(proxy.port), 1);
    }
}

void tst_ProxySettings::keyTellsProxiesApart()
{
    const ProxyServer a = ProxySettings::Parse(QStringLiteral("socks5://quill:one@gate.test:1080"));
    // The password is not part of it.
    QCOMPARE(ProxySettings::Parse(QStringLiteral("socks5://quill:two@gate.test:1080")).key(),
             a.key());
    for (const char* other :
         {"socks5://quilt:one@gate.test:1080", "socks5://gate.test:1080",
          "socks4://quill:one@gate.test:1080", "http://quill:one@gate.test:1080",
          "socks5://quill:one@gate.test:1081", "socks5://quill:one@gate2.test:1080",
          // A user's "@" cannot make it look like another host.
          "socks5://quill%40gate.test:one@test:1080"})
        QVERIFY2(ProxySettings::Parse(QLatin1String(other)).key() != a.key(), other);
}

QTEST_GUILESS_MAIN(tst_ProxySettings)
#include "tst_ProxySettings.moc"

// One send through Debian's squid asking for Digest or NTLM, over an emulated 50 ms round trip
// between the program and the proxy (a LatencyRelay on a thread of its own in front of squid;
// squid reaches the stand-in's servers on loopback), from the click on cmdSend to the raised
// counter, over http and over https. The same send straight to the stand-in over the same
// round trip is the baseline.
// - cold: the first send of a fresh window to a proxy this process has never signed on to;
// - warm: a later send of the same window, the scheme known, its connections closed before
//   each send (as a proxy closes them after a few idle minutes).
// Counted per send: connections to the proxy, 407s squid sent, tunnels it made, and the round
// trips the time stands for. Goal: one connection per tunnel, and a warm send through a
// signed-on proxy within one round trip of a direct send.

#include <QApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <map>
#include <memory>
#include <unistd.h>
#include <utility>

#include "BenchMain.h"
#include "LatencyRelay.h"
#include "LocalKdc.h"
#include "RealServer.h"
#include "TestCa.h"
#include "WidgetBenchApp.h"
#include "net/ConnectionKeeper.h"
#include "store/DayRecord.h"
#include "ui/WindowFade.h"
#include "ui/controls/MaskedEdit.h"
#include "ui/frmMain.h"

namespace {

// A MegaFon number: operator code 2, the second gateway.
const QString Number = QStringLiteral("9271234567");
constexpr int GatewayIndex = 1;
constexpr int LatencyMs = 25;
constexpr double RoundTripMs = 2.0 * LatencyMs;
// The user's password "s3:cr@t", as the proxy's URL carries it.
const QString Password = QStringLiteral("s3%3Acr%40t");

QString realServersFile(const char* name)
{
    return QStringLiteral(QUILLBOX_REALSERVERS_DIR "/") + QLatin1String(name);
}

QString certificate(const char* name)
{
    return QStringLiteral(QUILLBOX_PROXY_TEST_CERTS_DIR "/") + QLatin1String(name);
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

quint16 freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

// Seven free ports in a row: the home site and the six gateways.
quint16 freePorts()
{
    for (quint16 base = 22000; base < 60000; base += 7) {
        bool free = true;
        for (quint16 p = base; p < base + 7 && free; ++p) {
            QTcpServer probe;
            free = probe.listen(QHostAddress::LocalHost, p);
        }
        if (free)
            return base;
    }
    qFatal("no seven free ports in a row on 127.0.0.1");
}

// The stand-in as a program of its own: behind squid (its servers under the names squid maps
// to 127.0.0.1, with their certificate), or distant itself for the direct baseline.
class StandIn {
public:
    StandIn(bool tls, bool distant) : m_tls(tls), m_distant(distant)
    {
        m_home = freePorts();
        QStringList args{QStringLiteral("--home-port"), QString::number(m_home),
                         QStringLiteral("--gateway-port"), QString::number(m_home + 1)};
        if (distant)
            args << QStringLiteral("--latency") << QString::number(LatencyMs);
        if (tls) {
            args << QStringLiteral("--tls");
            if (!distant)
                args << QStringLiteral("--cert") << certificate("proxied.crt")
                     << QStringLiteral("--key") << certificate("proxied.key");
        }
        m_process.start(QStringLiteral(QUILLBOX_STANDIN), args);
        while (!m_log.contains("Ctrl+C")) {
            if (!m_process.waitForReadyRead(10000))
                qFatal("the stand-in did not start: %s",
                       m_process.readAllStandardError().constData());
            m_log += m_process.readAllStandardOutput();
        }
        m_log.clear();
    }
    ~StandIn()
    {
        m_process.terminate();
        m_process.waitForFinished(5000);
    }

    SenderSettings settings() const
    {
        const QString scheme = m_tls ? QStringLiteral("https") : QStringLiteral("http");
        const QString host =
            m_distant ? QStringLiteral("127.0.0.1") : QStringLiteral("%1.quillbox.test");
        SenderSettings s = SenderSettings::builtIn();
        s.homeSite = QStringLiteral("%1://%2:%3").arg(scheme, host.arg(u"home")).arg(m_home);
        for (int i = 0; i < 6; ++i)
            s.gatewayHosts[i] =
                QStringLiteral("%1://%2:%3").arg(scheme, host.arg(u"gateway")).arg(m_home + 1 + i);
        return s;
    }
    // Times the usage page has been asked for, all sends so far.
    int usagePages()
    {
        readLog();
        return m_pages;
    }
    // Waits (10 s at most) until the usage page is asked for more than `before` times.
    bool waitForUsagePage(int before)
    {
        return QTest::qWaitFor([&] { return usagePages() > before; }, 10000);
    }
    // Connections opened to the gateway since the last call (the distant stand-in's log).
    int newGatewayConnections()
    {
        readLog();
        return std::exchange(m_gatewayConnections, 0);
    }

private:
    bool m_tls;
    bool m_distant;
    quint16 m_home = 0;
    QProcess m_process;
    QByteArray m_log;
    int m_pages = 0;
    int m_gatewayConnections = 0;

    // Counts what the stand-in has printed since, line by line.
    void readLog()
    {
        m_log += m_process.readAllStandardOutput();
        const QByteArray gateway =
            "Новое соединение с портом " + QByteArray::number(m_home + 1 + GatewayIndex) + ' ';
        qsizetype end;
        while ((end = m_log.indexOf('\n')) >= 0) {
            const QByteArray line = m_log.left(end);
            m_log.remove(0, end + 1);
            m_pages += line.contains("Пинг: запрошена страница использования");
            m_gatewayConnections += line.contains(gateway);
        }
    }
};

// Relays in front of squid on a thread of their own, so that their delays run beside the
// window's event loop, as the distant stand-in's do in its own process.
class Relays : public QThread {
public:
    Relays()
    {
        m_context.moveToThread(this);
        start();
    }
    ~Relays() override
    {
        // Each relay's sockets and timers end on the thread they live on.
        QMetaObject::invokeMethod(
            &m_context, [this] { qDeleteAll(m_context.children()); }, Qt::BlockingQueuedConnection);
        quit();
        wait();
    }
    // A new relay to `target`: its port, as the proxy's address the program is given.
    quint16 add(quint16 target)
    {
        quint16 port = 0;
        QMetaObject::invokeMethod(
            &m_context,
            [&] {
                auto* relay = new LatencyRelay(target, LatencyMs, &m_context);
                QObject::connect(relay, &LatencyRelay::connectionAccepted,
                                 [this](int) { ++m_accepted; });
                if (relay->listen())
                    port = relay->port();
            },
            Qt::BlockingQueuedConnection);
        if (port == 0)
            qFatal("cannot listen in front of squid");
        return port;
    }
    // Connections the relays accepted, all of them.
    int accepted() const { return m_accepted; }

private:
    QObject m_context;
    std::atomic<int> m_accepted{0};
};

// squid from tests/realservers/squid-signon.conf, one port under each name. Its Negotiate
// helper needs the realm's keytab to start, so the realm runs too, unused here.
class Squid {
public:
    Squid()
    {
        QString why;
        if (!start(&why))
            qFatal("%s", qPrintable(why));
    }
    quint16 port(const QString& name) const { return m_ports.value(name); }
    // squid's log lines from the `from`-th byte: "method URL user status client-port".
    QStringList lines(qint64 from) const
    {
        return m_squid.logLines(QStringLiteral("access.log"), from);
    }
    qint64 logSize() const { return m_squid.logSize(QStringLiteral("access.log")); }
    // Waits (10 s at most) until squid has logged every request of connections closed before:
    // it sees their close before a request of ours on a new connection, and logs that one.
    void settle()
    {
        const QByteArray marker = "http://marker.quillbox.test/" + QByteArray::number(++m_markers);
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port(QStringLiteral("basic")));
        if (!socket.waitForConnected(10000))
            qFatal("squid does not take connections");
        socket.write("GET " + marker + " HTTP/1.1\r\nHost: marker.quillbox.test\r\n\r\n");
        socket.waitForReadyRead(10000);
        const qint64 from = logSize() > 4096 ? logSize() - 4096 : 0;
        if (!QTest::qWaitFor(
                [&] {
                    return !lines(from).filter(QString::fromLatin1(' ' + marker + ' ')).isEmpty();
                },
                10000))
            qFatal("squid never logged our request");
    }

private:
    bool start(QString* why)
    {
        if (!m_kdc.start(why) ||
            !m_kdc.addService(QStringLiteral("HTTP/proxy.quillbox.test"),
                              m_squid.folder() + QStringLiteral("/http.keytab"), why))
            return false;
        const QString dir = m_squid.folder();
        const QByteArray ha1 =
            QCryptographicHash::hash("quill:quillbox-test:s3:cr@t", QCryptographicHash::Md5)
                .toHex();
        if (!writeFile(dir + QStringLiteral("/htpasswd"), readAll(realServersFile("htpasswd"))) ||
            !writeFile(dir + QStringLiteral("/digest-passwords"),
                       "quill:quillbox-test:" + ha1 + '\n') ||
            !writeFile(dir + QStringLiteral("/hosts"), readAll(realServersFile("signon.hosts"))) ||
            !writeFile(dir + QStringLiteral("/krb5.conf"), readAll(m_kdc.configFile()))) {
            *why = QStringLiteral("cannot write squid's files");
            return false;
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("LD_PRELOAD"));
        env.insert(QStringLiteral("KRB5_CONFIG"), dir + QStringLiteral("/krb5.conf"));
        m_squid.setEnvironment(env);
        for (int attempt = 0; attempt < 3; ++attempt) {
            QStringList lines;
            QList<quint16> ports;
            for (const char* name : {"basic", "digest", "ntlm", "negotiate", "all"}) {
                const quint16 port = freePort();
                m_ports.insert(QLatin1String(name), port);
                lines.append(QStringLiteral("http_port 127.0.0.1:%1 name=%2")
                                 .arg(port)
                                 .arg(QLatin1String(name)));
                ports.append(port);
            }
            const QHash<QString, QString> values{
                {QStringLiteral("PORTS"), lines.join(u'\n')},
                {QStringLiteral("REALM"), LocalKdc::realm()},
                {QStringLiteral("EFFECTIVE_USER"),
                 ::geteuid() == 0 ? QStringLiteral("cache_effective_user proxy") : QString()}};
            if (m_squid.start(realServersFile("squid-signon.conf"), values, ports, why))
                return true;
        }
        return false;
    }

    LocalKdc m_kdc;
    RealServer m_squid{QStringLiteral("squid")};
    QHash<QString, quint16> m_ports;
    int m_markers = 0;
};

// Started on first use, stopped before the application ends.
std::unique_ptr<Squid> squid;
std::unique_ptr<Relays> relays;
std::map<std::pair<bool, bool>, std::unique_ptr<StandIn>> standIns; // (tls, distant)
// The window of the warm runs and the relay it goes through, per scheme and tls.
struct Kept {
    std::unique_ptr<frmMain> window;
    quint16 relay = 0;
};
std::map<std::pair<int, bool>, Kept> kept;
std::unique_ptr<frmMain> keptDirect[2];

StandIn& standIn(bool tls, bool distant)
{
    std::unique_ptr<StandIn>& s = standIns[{tls, distant}];
    if (!s)
        s = std::make_unique<StandIn>(tls, distant);
    return *s;
}

std::unique_ptr<frmMain> newWindow(const SenderSettings& settings)
{
    auto window = std::make_unique<frmMain>(settings, SystemClock);
    window->setNetworkTimeouts(10000, 10000, 10000);
    window->Load();
    if (!QTest::qWaitForWindowExposed(window.get()))
        qFatal("the window was never exposed");
    window->findChild<MaskedEdit*>(QStringLiteral("mskNumber"))->pasteText(Number);
    window->findChild<QPlainTextEdit*>(QStringLiteral("txtMessageText"))
        ->setPlainText(QStringLiteral("Привет"));
    if (!QTest::qWaitFor([&] { return !window->fade()->tmrLoad->isActive(); }, 5000))
        qFatal("the window never finished fading in");
    return window;
}

// The proxy's setting as a user writes it, for the scheme's port behind `relay`.
void useProxy(int scheme, quint16 relay)
{
    const QString user = scheme == 1 ? QStringLiteral("QUILLBOX%5Cquill") : QStringLiteral("quill");
    // Put together, not with arg(): the password's own %3A would take the port.
    const QByteArray url = (QStringLiteral("http://") + user + u':' + Password +
                            QStringLiteral("@127.0.0.1:") + QString::number(relay))
                               .toUtf8();
    qputenv("http_proxy", url);
    qputenv("https_proxy", url);
}

// One send: its time in seconds, or a negative number when it did not raise the counter.
double sendOnce(frmMain& window)
{
    QSettings(QStringLiteral("Quillbox"), QStringLiteral("Quillbox")).clear();
    QSignalSpy finished(&window, &frmMain::sendFinished);
    auto* send = window.findChild<QPushButton*>(QStringLiteral("cmdSend"));
    const auto start = std::chrono::steady_clock::now();
    QTest::mouseClick(send, Qt::LeftButton);
    if (finished.isEmpty() && !finished.wait(20000))
        return -1;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (window.findChild<QLabel*>(QStringLiteral("lblSentSMSCounter"))->text() != CounterCaption(1))
        return -1;
    return seconds;
}

void closeConnections(frmMain& window)
{
    for (auto* keeper : window.findChildren<ConnectionKeeper*>())
        keeper->clear();
}

// range(0): 0 Digest, 1 NTLM. range(1): 0 http, 1 https. range(2): 1 cold, 0 warm.
void BM_SendThroughSquid(benchmark::State& state)
{
    const int scheme = int(state.range(0));
    const bool tls = state.range(1) != 0;
    const bool cold = state.range(2) != 0;
    if (!squid)
        squid = std::make_unique<Squid>();
    if (!relays)
        relays = std::make_unique<Relays>();
    StandIn& server = standIn(tls, false);
    const quint16 squidPort =
        squid->port(scheme == 1 ? QStringLiteral("ntlm") : QStringLiteral("digest"));

    int connections = 0, challenges = 0, tunnels = 0, sends = 0;
    double seconds = 0;
    for (auto _ : state) {
        std::unique_ptr<frmMain> fresh;
        frmMain* window = nullptr;
        if (cold) {
            // A new relay: a proxy this process has not signed on to.
            useProxy(scheme, relays->add(squidPort));
            fresh = newWindow(server.settings());
            window = fresh.get();
        } else {
            Kept& k = kept[{scheme, tls}];
            if (!k.window) {
                k.relay = relays->add(squidPort);
                useProxy(scheme, k.relay);
                k.window = newWindow(server.settings());
                // The send that signs on, untimed.
                const int pages = server.usagePages();
                if (sendOnce(*k.window) < 0 || !server.waitForUsagePage(pages)) {
                    state.SkipWithError("the send that signs on did not finish");
                    return;
                }
            }
            useProxy(scheme, k.relay);
            window = k.window.get();
            closeConnections(*window);
        }
        QTest::qWait(2 * LatencyMs);
        const int acceptedBefore = relays->accepted();
        const int pages = server.usagePages();
        const qint64 logFrom = squid->logSize();

        seconds = sendOnce(*window);
        if (seconds < 0) {
            state.SkipWithError("the send did not finish, or did not raise the counter");
            break;
        }
        state.SetIterationTime(seconds);
        state.counters["round_trips"] = seconds * 1000 / RoundTripMs;
        // The usage page loads on after the send: its connection and 407s count too. Closing
        // the connections has squid log the tunnels.
        if (!server.waitForUsagePage(pages)) {
            state.SkipWithError("the usage page never reached the server");
            break;
        }
        QTest::qWait(2 * LatencyMs);
        connections += relays->accepted() - acceptedBefore;
        closeConnections(*window);
        // The relay passes the closes on after its delay.
        QTest::qWait(2 * LatencyMs);
        squid->settle();
        for (const QString& line : squid->lines(logFrom)) {
            const QStringList f = line.split(u' ');
            if (f.size() != 5 || f[1].contains(u"marker.quillbox.test"))
                continue;
            if (qEnvironmentVariableIsSet("QUILLBOX_BENCH_DEBUG"))
                std::fprintf(stderr, "squid: %s\n", qPrintable(line));
            challenges += f[3] == u"407";
            tunnels += f[0] == u"CONNECT" && f[3] == u"200";
        }
        ++sends;
    }
    if (sends == 0)
        return;
    state.counters["proxy_connections_per_send"] = double(connections) / sends;
    state.counters["proxy_407s_per_send"] = double(challenges) / sends;
    if (tls)
        state.counters["tunnels_per_send"] = double(tunnels) / sends;
}
BENCHMARK(BM_SendThroughSquid)
    ->ArgsProduct({{0, 1}, {0, 1}, {1, 0}})
    ->ArgNames({"ntlm", "tls", "cold"})
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(11)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// The baseline: the same send straight to the distant stand-in. range(0): tls; range(1): cold.
void BM_SendDirect(benchmark::State& state)
{
    const bool tls = state.range(0) != 0;
    const bool cold = state.range(1) != 0;
    StandIn& server = standIn(tls, true);
    qunsetenv("http_proxy");
    qunsetenv("https_proxy");
    std::unique_ptr<frmMain>& keptWindow = keptDirect[tls];
    int connections = 0, sends = 0;
    for (auto _ : state) {
        std::unique_ptr<frmMain> fresh;
        if (cold)
            fresh = newWindow(server.settings());
        else if (!keptWindow)
            keptWindow = newWindow(server.settings());
        frmMain* window = cold ? fresh.get() : keptWindow.get();
        closeConnections(*window);
        QTest::qWait(2 * LatencyMs);
        server.newGatewayConnections();
        const double seconds = sendOnce(*window);
        if (seconds < 0) {
            state.SkipWithError("the send did not finish, or did not raise the counter");
            break;
        }
        state.SetIterationTime(seconds);
        state.counters["round_trips"] = seconds * 1000 / RoundTripMs;
        QTest::qWait(2 * LatencyMs);
        connections += server.newGatewayConnections();
        ++sends;
    }
    if (sends)
        state.counters["gateway_connections_per_send"] = double(connections) / sends;
}
BENCHMARK(BM_SendDirect)
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->ArgNames({"tls", "cold"})
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(11)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    const WidgetBenchApp app(argc, argv);
    // The stand-in's CA for the direct baseline, the proxy tests' for the servers behind squid.
    if (!TrustTestCa())
        qFatal("cannot read the test CA");
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.addCaCertificates(QSslCertificate::fromPath(certificate("proxy-ca.crt")));
    QSslConfiguration::setDefaultConfiguration(config);
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
        qunsetenv(name);
    qputenv("PX_MODULE_PATH", "/nonexistent");
    const WarningBoxCloser warnings;
    const int rc = runBenchmarks(argc, argv);
    kept.clear();
    for (auto& w : keptDirect)
        w.reset();
    standIns.clear();
    relays.reset();
    squid.reset();
    return rc;
}

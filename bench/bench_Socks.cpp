// One send through Debian's danted (SOCKS 5, the host's name to the proxy) over an emulated
// 50 ms round trip: a LatencyRelay (25 ms each way, a new connection 50 ms more) stands
// between the window and danted, whose home site and gateway are loopback servers it alone
// finds by name; against the same send straight to the servers, each behind a relay. Counted
// per send: the connections the relays carried, and the time from the click to the raised
// counter, also given in round trips. Cold: the window's kept connections closed before the
// send, as after a few idle minutes; warm: right after a send. Over http and https, with and
// without danted asking for a user and password. Run it under nss_wrapper with
// tests/realservers/socks-client.hosts, so that no name the program looks up leaves loopback.

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <benchmark/benchmark.h>
#include <chrono>
#include <memory>
#include <vector>

#include "BenchMain.h"
#include "LatencyRelay.h"
#include "LoopbackHttpServer.h"
#include "ProxyTestEnvironment.h"
#include "SocksServer.h"
#include "WidgetBenchApp.h"
#include "net/ConnectionKeeper.h"
#include "store/DayRecord.h"
#include "ui/WindowFade.h"
#include "ui/controls/MaskedEdit.h"
#include "ui/frmMain.h"

namespace {

const QString Number = QStringLiteral("9271234567");
constexpr int LatencyMs = 25;
const QByteArray UsagePage = "/quillbox/hiddenpage.htm";

// How a route goes: straight to the servers, each behind a relay of its own, or through danted
// behind one relay, by name, without or with a user and password.
enum Via { Direct, Socks, SocksWithUser, ViaCount };

// The servers, the relays and danted for one scheme and way, and a window that sends there.
struct Route {
    std::unique_ptr<SocksServer> danted;
    std::vector<std::unique_ptr<LatencyRelay>> relays;
    std::unique_ptr<LoopbackHttpServer> home;
    std::unique_ptr<LoopbackHttpServer> gateway;
    std::unique_ptr<frmMain> window;
    QString proxy;       // the proxy's setting, empty for Direct
    int connections = 0; // carried by the relays since the last look
};

std::unique_ptr<Route> routes[2][ViaCount];

LatencyRelay* relayTo(Route& r, quint16 port)
{
    r.relays.push_back(std::make_unique<LatencyRelay>(port, LatencyMs));
    if (!r.relays.back()->listen())
        qFatal("the relay cannot listen");
    QObject::connect(r.relays.back().get(), &LatencyRelay::connectionAccepted,
                     [raw = &r] { ++raw->connections; });
    return r.relays.back().get();
}

Route& route(bool tls, Via via)
{
    std::unique_ptr<Route>& r = routes[tls][via];
    if (r)
        return *r;
    r = std::make_unique<Route>();
    r->home = std::make_unique<LoopbackHttpServer>();
    r->gateway = std::make_unique<LoopbackHttpServer>();
    // By name through danted; at 127.0.0.1 straight.
    const bool ok =
        !tls ||
        (via == Direct
             ? ServeTls(*r->home, QStringLiteral("server")) &&
                   ServeTls(*r->gateway, QStringLiteral("server"))
             : r->home->useTls(proxyTestFile("proxied.crt"), proxyTestFile("proxied.key")) &&
                   r->gateway->useTls(proxyTestFile("proxied.crt"), proxyTestFile("proxied.key")));
    if (!ok || !r->home->listen() || !r->gateway->listen())
        qFatal("cannot serve on 127.0.0.1");
    LoopbackHttpServer::Answer version;
    version.body = "4.0.0\r\n";
    r->home->setAnswer("/quillbox/version.txt", version);
    LoopbackHttpServer::Answer page;
    page.body = "<html></html>";
    r->home->setAnswer(UsagePage, page);
    LoopbackHttpServer::Answer accepted;
    accepted.body = "<html>ok</html>";
    r->gateway->setDefaultAnswer(accepted);

    const QString scheme = tls ? QStringLiteral("https") : QStringLiteral("http");
    SenderSettings settings = SenderSettings::builtIn();
    if (via == Direct) {
        settings.homeSite = QStringLiteral("%1://127.0.0.1:%2")
                                .arg(scheme)
                                .arg(relayTo(*r, r->home->port())->port());
        settings.gatewayHosts.fill(QStringLiteral("%1://127.0.0.1:%2")
                                       .arg(scheme)
                                       .arg(relayTo(*r, r->gateway->port())->port()));
    } else {
        const bool user = via == SocksWithUser;
        r->danted = std::make_unique<SocksServer>(QStringLiteral("danted"));
        QString why;
        if (!r->danted->start("127.0.0.1 gateway.quillbox.test localhost\n",
                              user ? QStringLiteral("quill") : QString(),
                              user ? QStringLiteral("s3cret") : QString(), &why))
            qFatal("danted: %s", qPrintable(why));
        r->proxy = QStringLiteral("socks5h://") +
                   (user ? QStringLiteral("quill:s3cret@") : QString()) +
                   QStringLiteral("127.0.0.1:%1").arg(relayTo(*r, r->danted->port())->port());
        settings.homeSite =
            QStringLiteral("%1://gateway.quillbox.test:%2").arg(scheme).arg(r->home->port());
        settings.gatewayHosts.fill(
            QStringLiteral("%1://gateway.quillbox.test:%2").arg(scheme).arg(r->gateway->port()));
    }
    r->window = std::make_unique<frmMain>(settings, SystemClock);
    r->window->setNetworkTimeouts(10000, 10000, 10000);
    r->window->Load();
    if (!QTest::qWaitForWindowExposed(r->window.get()))
        qFatal("the window was never exposed");
    r->window->findChild<MaskedEdit*>(QStringLiteral("mskNumber"))->pasteText(Number);
    r->window->findChild<QPlainTextEdit*>(QStringLiteral("txtMessageText"))
        ->setPlainText(QStringLiteral("Привет"));
    if (!QTest::qWaitFor([&] { return !r->window->fade()->tmrLoad->isActive(); }, 5000))
        qFatal("the window never finished fading in");
    return *r;
}

// One send, its usage page loaded to its end: the seconds from the click to the counter.
bool sendOnce(Route& r, double* seconds)
{
    // Each send is the day's first, so each one counts 1.
    QSettings(QStringLiteral("Quillbox"), QStringLiteral("Quillbox")).clear();
    const qsizetype pages = r.home->requestsTo(UsagePage).size();
    QSignalSpy finished(r.window.get(), &frmMain::sendFinished);
    const auto start = std::chrono::steady_clock::now();
    QTest::mouseClick(r.window->findChild<QPushButton*>(QStringLiteral("cmdSend")), Qt::LeftButton);
    if (finished.isEmpty() && !finished.wait(20000))
        return false;
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (r.window->findChild<QLabel*>(QStringLiteral("lblSentSMSCounter"))->text() !=
        CounterCaption(1))
        return false;
    return QTest::qWaitFor([&] { return r.home->requestsTo(UsagePage).size() > pages; }, 10000);
}

// range(0): 0 http, 1 https; range(1): 0 cold, 1 warm; range(2): a Via.
void BM_SendThroughSocks(benchmark::State& state)
{
    const bool tls = state.range(0) != 0;
    const bool warm = state.range(1) != 0;
    Route& r = route(tls, Via(state.range(2)));
    clearProxyEnvironment();
    if (!r.proxy.isEmpty())
        qputenv(tls ? "https_proxy" : "http_proxy", r.proxy.toLatin1());
    double seconds = 0;
    // A warm send follows one that opened what it may keep.
    if (warm && !sendOnce(r, &seconds)) {
        state.SkipWithError("the first send did not finish");
        return;
    }
    int connections = 0;
    int sends = 0;
    double total = 0;
    for (auto _ : state) {
        if (!warm) {
            for (auto* keeper : r.window->findChildren<ConnectionKeeper*>())
                keeper->clear();
        }
        // What the usage page of the send before still had to say has been said.
        QTest::qWait(4 * LatencyMs);
        r.connections = 0;
        if (!sendOnce(r, &seconds)) {
            state.SkipWithError("the send did not finish, or did not raise the counter");
            break;
        }
        state.SetIterationTime(seconds);
        connections += r.connections;
        total += seconds;
        ++sends;
    }
    if (sends == 0)
        return;
    state.counters["connections_per_send"] = double(connections) / sends;
    state.counters["round_trips_per_send"] = total / sends / (2 * LatencyMs / 1000.0);
}
BENCHMARK(BM_SendThroughSocks)
    ->ArgsProduct({{0, 1}, {0, 1}, {Direct, Socks, SocksWithUser}})
    ->ArgNames({"tls", "warm", "via"})
    ->UseManualTime()
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    const WidgetBenchApp app(argc, argv);
    clearProxyEnvironment();
    if (!TrustProxyTestCas())
        qFatal("cannot read the test CAs");
    const WarningBoxCloser warnings;
    const int rc = runBenchmarks(argc, argv);
    for (auto& byTls : routes) {
        for (auto& r : byTls)
            r.reset();
    }
    return rc;
}

// One send over an emulated 50 ms round trip, from the click on cmdSend to the raised
// counter (sendFinished), over http and over https. The stand-in (tools/standin) runs with
// --latency 25: every byte waits 25 ms each way, and a new connection 50 ms more for its
// handshake. Every send starts with no connection open, as a send minutes after the last one
// would: a later send of the same window, and the first send of a fresh one.
// Floor: the version text on a fresh connection (http: 2 round trips, https: 3), then the
// form on a connection already open (1): 150 ms over http, 200 ms over https. Target: within
// 1.15x of it. Also counted: connections the gateway saw per send (1 when the form went on
// the connection opened beforehand).

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <memory>

#include "BenchMain.h"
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

// Seven free ports in a row: the home site and the six gateways.
quint16 freePorts()
{
    for (quint16 base = 21000; base < 60000; base += 7) {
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

// The stand-in as a program of its own, so its delays run beside the window's event loop.
class StandIn {
public:
    explicit StandIn(bool tls) : m_tls(tls)
    {
        m_home = freePorts();
        QStringList args{QStringLiteral("--latency"),      QString::number(LatencyMs),
                         QStringLiteral("--home-port"),    QString::number(m_home),
                         QStringLiteral("--gateway-port"), QString::number(m_home + 1)};
        if (tls)
            args << QStringLiteral("--tls");
        m_process.start(QStringLiteral(QUILLBOX_STANDIN), args);
        // Ready once it has said where it listens.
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

    QString root(quint16 port) const
    {
        return (m_tls ? QStringLiteral("https://") : QStringLiteral("http://")) +
               QStringLiteral("127.0.0.1:%1").arg(port);
    }
    SenderSettings settings() const
    {
        SenderSettings s = SenderSettings::builtIn();
        s.homeSite = root(m_home);
        for (int i = 0; i < 6; ++i)
            s.gatewayHosts[i] = root(quint16(m_home + 1 + i));
        return s;
    }
    // Connections opened to the gateway since the last call, from the stand-in's log.
    int newGatewayConnections()
    {
        m_log += m_process.readAllStandardOutput();
        const QByteArray port = QByteArray::number(m_home + 1 + GatewayIndex);
        const int n = int(m_log.count("Новое соединение с портом " + port + " "));
        m_log.clear();
        return n;
    }

private:
    bool m_tls;
    quint16 m_home = 0;
    QProcess m_process;
    QByteArray m_log;
};

// Started on first use, stopped before the application ends.
std::unique_ptr<StandIn> standIns[2];
// The window of the "later send" runs, one per scheme, kept from one repetition to the next.
std::unique_ptr<frmMain> keptWindows[2];

StandIn& standIn(bool tls)
{
    std::unique_ptr<StandIn>& s = standIns[tls ? 1 : 0];
    if (!s)
        s = std::make_unique<StandIn>(tls);
    return *s;
}

std::unique_ptr<frmMain> newWindow(const StandIn& server)
{
    auto window = std::make_unique<frmMain>(server.settings(), SystemClock);
    window->setNetworkTimeouts(10000, 10000, 10000);
    window->Load();
    if (!QTest::qWaitForWindowExposed(window.get()))
        qFatal("the window was never exposed");
    window->findChild<MaskedEdit*>(QStringLiteral("mskNumber"))->pasteText(Number);
    window->findChild<QPlainTextEdit*>(QStringLiteral("txtMessageText"))
        ->setPlainText(QStringLiteral("Привет"));
    // The user clicks once the window has faded in.
    if (!QTest::qWaitFor([&] { return !window->fade()->tmrLoad->isActive(); }, 5000))
        qFatal("the window never finished fading in");
    return window;
}

// range(0): 0 http, 1 https. range(1): 1 the first send of a run (a fresh window, whose
// network manager is made by the send); 0 a later send (the same window, its connections
// closed before each send as a server closes them after a few idle minutes).
void BM_SendOverLatency(benchmark::State& state)
{
    const bool tls = state.range(0) != 0;
    const bool first = state.range(1) != 0;
    StandIn& server = standIn(tls);
    int gatewayConnections = 0;
    int sends = 0;
    for (auto _ : state) {
        // Each send is the day's first, so each one counts 1.
        QSettings(QStringLiteral("Quillbox"), QStringLiteral("Quillbox")).clear();
        std::unique_ptr<frmMain> fresh;
        frmMain* window = nullptr;
        if (first) {
            fresh = newWindow(server);
            window = fresh.get();
        } else {
            std::unique_ptr<frmMain>& kept = keptWindows[tls ? 1 : 0];
            if (!kept)
                kept = newWindow(server);
            window = kept.get();
            for (auto* keeper : window->findChildren<ConnectionKeeper*>())
                keeper->clear();
        }
        QTest::qWait(2 * LatencyMs);
        server.newGatewayConnections();

        QSignalSpy finished(window, &frmMain::sendFinished);
        auto* send = window->findChild<QPushButton*>(QStringLiteral("cmdSend"));
        const auto start = std::chrono::steady_clock::now();
        QTest::mouseClick(send, Qt::LeftButton);
        if (finished.isEmpty() && !finished.wait(20000)) {
            state.SkipWithError("the send did not finish");
            break;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (window->findChild<QLabel*>(QStringLiteral("lblSentSMSCounter"))->text() !=
            CounterCaption(1)) {
            state.SkipWithError("the send did not raise the counter");
            break;
        }
        // The log lines of this send come in a moment later.
        QTest::qWait(2 * LatencyMs);
        gatewayConnections += server.newGatewayConnections();
        ++sends;
    }
    state.counters["gateway_connections_per_send"] = sends ? double(gatewayConnections) / sends : 0;
}
BENCHMARK(BM_SendOverLatency)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"tls", "first"})
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(11)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    const WidgetBenchApp app(argc, argv);
    if (!TrustTestCa())
        qFatal("cannot read the test CA");
    const WarningBoxCloser warnings;
    const int rc = runBenchmarks(argc, argv);
    for (auto& w : keptWindows)
        w.reset();
    for (auto& s : standIns)
        s.reset();
    return rc;
}

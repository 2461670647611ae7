// Later sends of one window over https, each within the keeper's idle time of the last: the
// connections opened per send, counted where the home site and the gateway listen. A
// connection whose answer was read to its end may carry the next exchange on its route: the
// version text's, the usage page's and the form's, however little of the body was kept (none
// of the form's and the usage page's). Each new connection costs a TLS handshake.
// Also the time from the click to the raised counter, for information.

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <benchmark/benchmark.h>
#include <chrono>
#include <utility>

#include "BenchMain.h"
#include "LoopbackHttpServer.h"
#include "TestCa.h"
#include "WidgetBenchApp.h"
#include "store/DayRecord.h"
#include "ui/WindowFade.h"
#include "ui/controls/MaskedEdit.h"
#include "ui/frmMain.h"

namespace {

// A MegaFon number: operator code 2.
const QString Number = QStringLiteral("9271234567");
const QByteArray UsagePage = "/quillbox/hiddenpage.htm";

// A server over TLS on 127.0.0.1 that counts the connections it accepts.
class CountingServer {
public:
    CountingServer()
    {
        if (!m_server.listen() || !ServeTls(m_server, QStringLiteral("server")))
            qFatal("cannot serve https on 127.0.0.1");
        QObject::connect(m_server.findChild<QTcpServer*>(), &QTcpServer::newConnection,
                         [this] { ++m_accepted; });
    }
    LoopbackHttpServer& server() { return m_server; }
    // Connections accepted since the last call.
    int newConnections() { return std::exchange(m_accepted, 0); }

private:
    LoopbackHttpServer m_server;
    int m_accepted = 0;
};

void BM_LaterSendsKeptConnections(benchmark::State& state)
{
    CountingServer home;
    CountingServer gateway;
    LoopbackHttpServer::Answer version;
    version.body = "4.0.0\r\n";
    home.server().setAnswer("/quillbox/version.txt", version);
    LoopbackHttpServer::Answer page;
    page.body = "<html><body>" + QByteArray(2000, 'x') + "</body></html>";
    home.server().setAnswer(UsagePage, page);
    LoopbackHttpServer::Answer ok;
    ok.body = "<html>ok</html>";
    gateway.server().setDefaultAnswer(ok);

    SenderSettings settings = SenderSettings::builtIn();
    settings.homeSite = home.server().url();
    settings.gatewayHosts.fill(gateway.server().url());
    frmMain window(settings, SystemClock);
    window.setNetworkTimeouts(10000, 10000, 10000);
    window.Load();
    if (!QTest::qWaitForWindowExposed(&window))
        qFatal("the window was never exposed");
    window.findChild<MaskedEdit*>(QStringLiteral("mskNumber"))->pasteText(Number);
    window.findChild<QPlainTextEdit*>(QStringLiteral("txtMessageText"))
        ->setPlainText(QStringLiteral("Привет"));
    if (!QTest::qWaitFor([&] { return !window.fade()->tmrLoad->isActive(); }, 5000))
        qFatal("the window never finished fading in");
    auto* send = window.findChild<QPushButton*>(QStringLiteral("cmdSend"));
    auto* counter = window.findChild<QLabel*>(QStringLiteral("lblSentSMSCounter"));

    int sent = 0;
    // One send: true when the counter was raised and the usage page reached the server, which
    // then had a moment to answer it.
    const auto sendOnce = [&](double* seconds) {
        if (sent == DayRecord::DailyLimit) {
            QSettings(QStringLiteral("Quillbox"), QStringLiteral("Quillbox")).clear();
            sent = 0;
        }
        const qsizetype pages = home.server().requestsTo(UsagePage).size();
        QSignalSpy finished(&window, &frmMain::sendFinished);
        const auto start = std::chrono::steady_clock::now();
        QTest::mouseClick(send, Qt::LeftButton);
        if (finished.isEmpty() && !finished.wait(20000))
            return false;
        if (seconds)
            *seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (counter->text() != CounterCaption(++sent))
            return false;
        if (!QTest::qWaitFor([&] { return home.server().requestsTo(UsagePage).size() > pages; },
                             10000))
            return false;
        QTest::qWait(200);
        return true;
    };

    // The first send opens what later ones may keep.
    if (!sendOnce(nullptr)) {
        state.SkipWithError("the first send did not finish");
        return;
    }
    int homeConnections = 0;
    int gatewayConnections = 0;
    int sends = 0;
    for (auto _ : state) {
        home.newConnections();
        gateway.newConnections();
        double seconds = 0;
        if (!sendOnce(&seconds)) {
            state.SkipWithError("the send did not finish, or did not raise the counter");
            break;
        }
        state.SetIterationTime(seconds);
        homeConnections += home.newConnections();
        gatewayConnections += gateway.newConnections();
        ++sends;
    }
    if (sends == 0)
        return;
    state.counters["home_connections_per_send"] = double(homeConnections) / sends;
    state.counters["gateway_connections_per_send"] = double(gatewayConnections) / sends;
    state.counters["connections_per_send"] = double(homeConnections + gatewayConnections) / sends;
}
BENCHMARK(BM_LaterSendsKeptConnections)
    ->UseManualTime()
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    const WidgetBenchApp app(argc, argv);
    if (!TrustTestCa())
        qFatal("cannot read the test CA");
    const WarningBoxCloser warnings;
    return runBenchmarks(argc, argv);
}

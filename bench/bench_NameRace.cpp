// One HttpRequest GET on a connection of its own to a name with both loopback addresses whose
// IPv6 address (the first) is silent, against the same GET to a name with its IPv4 address
// alone. Target: no more than 300 ms more; the race gives the silent address 250 ms.
// The names come from tools/standin/dual-stack.hosts through nss_wrapper: see README.md.

#include <QCoreApplication>
#include <QHostInfo>
#include <QTcpServer>
#include <benchmark/benchmark.h>
#include <memory>

#include "BenchMain.h"
#include "LoopbackHttpServer.h"
#include "SilentListener.h"
#include "net/HttpRequest.h"

namespace {

struct Servers {
    LoopbackHttpServer server;
    std::unique_ptr<SilentListener> silent;
};

// The server on 127.0.0.1, and a listener that never answers on ::1 at its port.
Servers* servers()
{
    static Servers* made = [] {
        auto* s = new Servers;
        for (int attempt = 0; attempt < 10 && !s->silent; ++attempt) {
            QTcpServer v4, v6;
            if (!v4.listen(QHostAddress::LocalHost) ||
                !v6.listen(QHostAddress::LocalHostIPv6, v4.serverPort()))
                continue;
            const quint16 port = v4.serverPort();
            v4.close();
            v6.close();
            if (!s->server.listen(port))
                continue;
            s->silent = std::make_unique<SilentListener>(QHostAddress::LocalHostIPv6, port);
        }
        LoopbackHttpServer::Answer ok;
        ok.body = "<html><body>OK</body></html>";
        s->server.setDefaultAnswer(ok);
        return s;
    }();
    made->server.clearRequests();
    return made;
}

// range(0): 0 the name with IPv6 first and silent, 1 the name with IPv4 alone.
void BM_NameRace(benchmark::State& state)
{
    const bool dual = state.range(0) == 0;
    const QString name = dual ? QStringLiteral("six-first.quillbox.test")
                              : QStringLiteral("four-only.quillbox.test");
    const QList<QHostAddress> expected =
        dual ? QList<QHostAddress>{QHostAddress(QHostAddress::LocalHostIPv6),
                                   QHostAddress(QHostAddress::LocalHost)}
             : QList<QHostAddress>{QHostAddress(QHostAddress::LocalHost)};
    if (QHostInfo::fromName(name).addresses() != expected) {
        state.SkipWithError("the name is not from dual-stack.hosts: is nss_wrapper preloaded?");
        return;
    }
    Servers* s = servers();
    if (!s->silent || !s->silent->isSilent()) {
        state.SkipWithError("no silent listener on ::1");
        return;
    }
    const QUrl url(QStringLiteral("http://%1:%2/sms/").arg(name).arg(s->server.port()));
    for (auto _ : state) {
        // A request of its own each time, so no connection is kept from the last.
        HttpRequest request;
        request.Open("GET", url);
        request.Send({});
        if (request.Status() != 200)
            state.SkipWithError("unexpected status");
        s->server.clearRequests();
    }
}
BENCHMARK(BM_NameRace)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("ipv4_alone")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    return runBenchmarks(argc, argv);
}

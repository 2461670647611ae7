// One HttpRequest GET on a connection of its own to a name, looked up by DNS. The program runs
// itself again in a private network namespace (PrivateNetwork: unshare -rnm) whose resolver
// asks its own DNS server (DnsResponder), so it needs no root and asks no other machine.
// - a name with both loopback addresses whose IPv6 address (the first) is silent, against the
//   same GET to a name with its IPv4 address alone. Target: no more than 300 ms more; the race
//   gives the silent address 250 ms.
// - a name whose AAAA question is never answered (as behind a router that drops them), against
//   the same name answered in full. Target: no more than 100 ms more; the IPv4 answer waits
//   50 ms for the IPv6 one.

#include <QCoreApplication>
#include <QProcess>
#include <QTcpServer>
#include <array>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <memory>

#include "BenchMain.h"
#include "DnsResponder.h"
#include "LoopbackHttpServer.h"
#include "PrivateNetwork.h"
#include "SilentListener.h"
#include "net/HttpRequest.h"

namespace {

const QHostAddress V4(QHostAddress::LocalHost);
const QHostAddress V6(QHostAddress::LocalHostIPv6);

struct Variant {
    const char* name;
    bool sixSilent; // ::1 never connects, else it answers
    DnsResponder::Answer a;
    DnsResponder::Answer aaaa;
};

DnsResponder::Answer at(const QList<QHostAddress>& addresses)
{
    DnsResponder::Answer answer;
    answer.addresses = addresses;
    return answer;
}

DnsResponder::Answer dropped()
{
    DnsResponder::Answer answer;
    answer.dropped = true;
    return answer;
}

const std::array<Variant, 4>& variants()
{
    static const std::array<Variant, 4> all{{
        {"six-first.quillbox.test", true, at({V4}), at({V6})},
        {"four-only.quillbox.test", true, at({V4}), at({})},
        {"aaaa-dropped.quillbox.test", false, at({V4}), dropped()},
        {"answered.quillbox.test", false, at({V4}), at({V6})},
    }};
    return all;
}

struct Servers {
    DnsResponder dns;
    // On 127.0.0.1, with a listener that never answers on ::1 at its port.
    LoopbackHttpServer server;
    std::unique_ptr<SilentListener> silent;
    // On 127.0.0.1 and ::1 alike.
    LoopbackHttpServer bothV4, bothV6;
    bool ready = false;
};

quint16 freeOnBothFamilies()
{
    for (int attempt = 0; attempt < 10; ++attempt) {
        QTcpServer v4, v6;
        if (v4.listen(V4) && v6.listen(V6, v4.serverPort()))
            return v4.serverPort();
    }
    return 0;
}

Servers* servers()
{
    static Servers* made = [] {
        auto* s = new Servers;
        if (!s->dns.listen())
            return s;
        for (const Variant& variant : variants()) {
            s->dns.setAnswer(QLatin1String(variant.name), DnsResponder::A, variant.a);
            s->dns.setAnswer(QLatin1String(variant.name), DnsResponder::AAAA, variant.aaaa);
        }
        LoopbackHttpServer::Answer ok;
        ok.body = "<html><body>OK</body></html>";
        for (int attempt = 0; attempt < 10 && !s->silent; ++attempt) {
            const quint16 port = freeOnBothFamilies();
            if (port != 0 && s->server.listen(port, V4))
                s->silent = std::make_unique<SilentListener>(V6, port);
        }
        const quint16 port = freeOnBothFamilies();
        s->ready = s->silent && s->silent->isSilent() && port != 0 && s->bothV4.listen(port, V4) &&
                   s->bothV6.listen(port, V6);
        for (LoopbackHttpServer* server : {&s->server, &s->bothV4, &s->bothV6})
            server->setDefaultAnswer(ok);
        return s;
    }();
    made->server.clearRequests();
    made->bothV4.clearRequests();
    made->bothV6.clearRequests();
    return made;
}

// range(0): the variant, in the order above.
void BM_NameRace(benchmark::State& state)
{
    const Variant& variant = variants().at(size_t(state.range(0)));
    state.SetLabel(variant.name);
    Servers* s = servers();
    if (!s->ready) {
        state.SkipWithError("no DNS server on 127.0.0.1:53, or no servers on loopback");
        return;
    }
    const quint16 port = variant.sixSilent ? s->server.port() : s->bothV4.port();
    const QUrl url(QStringLiteral("http://%1:%2/sms/").arg(QLatin1String(variant.name)).arg(port));
    for (auto _ : state) {
        // A request of its own each time, so no connection is kept from the last.
        HttpRequest request;
        request.Open("GET", url);
        request.Send({});
        if (request.Status() != 200)
            state.SkipWithError("unexpected status");
    }
}
BENCHMARK(BM_NameRace)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->ArgName("name")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (PrivateNetwork::isInside())
        return runBenchmarks(argc, argv);
    PrivateNetwork network;
    const QString why = network.unavailable();
    if (!why.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(why));
        return 1;
    }
    QProcess inside;
    inside.setProcessChannelMode(QProcess::ForwardedChannels);
    network.prepare(inside, QCoreApplication::applicationFilePath(),
                    QCoreApplication::arguments().mid(1));
    inside.start();
    if (!inside.waitForFinished(-1) || inside.exitStatus() != QProcess::NormalExit)
        return 1;
    return inside.exitCode();
}

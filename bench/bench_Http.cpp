// One gateway exchange on loopback: HttpRequest (POST, then the status) against a bare
// QTcpSocket client that writes the same bytes and reads up to the end of the headers.
// Target: HttpRequest within 1.5x of the bare client; the difference is its bookkeeping
// (header checks, time-outs, a fresh local event loop per exchange).

#include <QCoreApplication>
#include <benchmark/benchmark.h>

#include "BenchMain.h"
#include "HttpRequest.h"
#include "LoopbackHttpServer.h"
#include "OkServer.h"
#include "PlainHttpClient.h"

namespace {

const QByteArray Body = "MMObjectType=0&MMObjectID=&To=79171230045&Msg=Privet%2C+kak+dela%3F"
                        "&count=17&Hour=9&Min=5&Day=1&Mon=1&Year=2006&Lang=2";

LoopbackHttpServer& server()
{
    static LoopbackHttpServer* s = newOkServer();
    // Recording every request would make later iterations slower than earlier ones.
    s->clearRequests();
    return *s;
}

void BM_HttpRequest(benchmark::State& state)
{
    LoopbackHttpServer& s = server();
    const QUrl url(s.url() + QStringLiteral("/sms/cgi.exe?function=sms_send"));
    HttpRequest request;
    for (auto _ : state) {
        request.Open("POST", url);
        request.SetRequestHeader("Content-Type", "application/x-www-form-urlencoded");
        request.Send(Body);
        request.WaitForResponse();
        if (request.Status() != 200)
            state.SkipWithError("unexpected status");
        s.clearRequests();
    }
}
BENCHMARK(BM_HttpRequest)->Unit(benchmark::kMicrosecond);

void BM_PlainSocket(benchmark::State& state)
{
    LoopbackHttpServer& s = server();
    const QByteArray bytes =
        plainPost("/sms/cgi.exe?function=sms_send", s.hostAndPort().toLatin1(), Body);
    for (auto _ : state) {
        if (plainExchange(s.port(), bytes) != 200)
            state.SkipWithError("unexpected status");
        s.clearRequests();
    }
}
BENCHMARK(BM_PlainSocket)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    return runBenchmarks(argc, argv);
}

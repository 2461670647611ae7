// One gateway exchange on loopback: HttpRequest (POST, then the status) against a bare
// QTcpSocket client that writes the same bytes and reads up to the end of the headers.
// Target: HttpRequest within 1.5x of the bare client; the difference is its bookkeeping
// (header checks, time-outs, a fresh local event loop per exchange).

#include <QCoreApplication>
#include <QEventLoop>
#include <QTcpSocket>
#include <benchmark/benchmark.h>

#include "HttpRequest.h"
#include "LoopbackHttpServer.h"

namespace {

const QByteArray Body = "MMObjectType=0&MMObjectID=&To=79171230045&Msg=Privet%2C+kak+dela%3F"
                        "&count=17&Hour=9&Min=5&Day=1&Mon=1&Year=2006&Lang=2";

LoopbackHttpServer& server()
{
    static LoopbackHttpServer* s = [] {
        auto* created = new LoopbackHttpServer(QCoreApplication::instance());
        if (!created->listen())
            qFatal("cannot listen on 127.0.0.1");
        LoopbackHttpServer::Answer answer;
        answer.body = "<html><body>OK</body></html>";
        created->setDefaultAnswer(answer);
        return created;
    }();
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

int plainExchange(quint16 port, const QByteArray& bytes)
{
    QTcpSocket socket;
    QEventLoop loop;
    QByteArray received;
    int status = 0;
    QObject::connect(&socket, &QTcpSocket::connected, [&] { socket.write(bytes); });
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] {
        received += socket.readAll();
        if (received.contains("\r\n\r\n")) {
            status = received.mid(9, 3).toInt();
            loop.quit();
        }
    });
    QObject::connect(&socket, &QTcpSocket::errorOccurred, &loop, &QEventLoop::quit);
    socket.connectToHost(QHostAddress::LocalHost, port);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    socket.abort();
    return status;
}

void BM_PlainSocket(benchmark::State& state)
{
    LoopbackHttpServer& s = server();
    const QByteArray bytes =
        "POST /sms/cgi.exe?function=sms_send HTTP/1.1\r\nHost: " + s.hostAndPort().toLatin1() +
        "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: " +
        QByteArray::number(Body.size()) + "\r\nConnection: close\r\n\r\n" + Body;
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
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// One gateway exchange on loopback, over http and over https: HttpRequest (POST, then the
// status) against the same POST made by a bare QNetworkAccessManager in the same run.
// Target: HttpRequest within 1.1x of the bare manager; the difference is its bookkeeping
// (header checks, time-outs, a fresh cookie jar and local event loop per exchange).

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <benchmark/benchmark.h>

#include "BenchMain.h"
#include "LoopbackHttpServer.h"
#include "OkServer.h"
#include "TestCa.h"
#include "net/HttpRequest.h"

namespace {

const QByteArray Body = "MMObjectType=0&MMObjectID=&To=79171230045&Msg=Privet%2C+kak+dela%3F"
                        "&count=17&Hour=9&Min=5&Day=1&Mon=1&Year=2006&Lang=2";
const QString Path = QStringLiteral("/sms/cgi.exe?function=sms_send");

// range(0): 0 http, 1 https
LoopbackHttpServer& server(bool tls)
{
    static LoopbackHttpServer* plain = newOkServer();
    static LoopbackHttpServer* secure = [] {
        LoopbackHttpServer* s = newOkServer();
        if (!ServeTls(*s, QStringLiteral("server")))
            qFatal("cannot read the test certificate");
        return s;
    }();
    LoopbackHttpServer& s = tls ? *secure : *plain;
    // Recording every request would make later iterations slower than earlier ones.
    s.clearRequests();
    return s;
}

void BM_HttpRequest(benchmark::State& state)
{
    LoopbackHttpServer& s = server(state.range(0));
    const QUrl url(s.url() + Path);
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
BENCHMARK(BM_HttpRequest)->Arg(0)->Arg(1)->ArgName("tls")->Unit(benchmark::kMicrosecond);

void BM_BareManager(benchmark::State& state)
{
    LoopbackHttpServer& s = server(state.range(0));
    QNetworkRequest request(QUrl(s.url() + Path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    for (auto _ : state) {
        QNetworkReply* reply = manager.post(request, Body);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200)
            state.SkipWithError("unexpected status");
        delete reply;
        s.clearRequests();
    }
}
BENCHMARK(BM_BareManager)->Arg(0)->Arg(1)->ArgName("tls")->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (!TrustTestCa())
        qFatal("cannot read the test CA");
    const int rc = runBenchmarks(argc, argv);
    // Closed while Qt's TLS back-end is still there to close them.
    qDeleteAll(app.findChildren<LoopbackHttpServer*>());
    return rc;
}

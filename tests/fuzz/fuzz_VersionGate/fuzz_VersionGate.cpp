// The version text, served by a loopback site in one of the framings HTTP allows: the send is
// allowed exactly when the text's first 100 bytes name this version, 4.0.0. The last bytes
// choose the status, the framing and the chunk size; the rest is the text.

#include "FuzzSupport.h"
#include "LoopbackHttpServer.h"
#include "message/VersionGate.h"

#include <QCoreApplication>
#include <fuzzer/FuzzedDataProvider.h>

namespace {

QByteArray answer(int status, int framing, int chunk, const QByteArray& text)
{
    QByteArray head =
        "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: text/plain\r\n";
    switch (framing) {
    case 0:
        return head + "Content-Length: " + QByteArray::number(text.size()) + "\r\n\r\n" + text;
    case 1: {
        QByteArray body;
        for (qsizetype at = 0; at < text.size(); at += chunk) {
            const QByteArray piece = text.mid(at, chunk);
            body += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
        }
        return head + "Transfer-Encoding: chunked\r\n\r\n" + body + "0\r\n\r\n";
    }
    default: // to the end of the connection
        return head + "Connection: close\r\n\r\n" + text;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // Never destroyed: Qt's own teardown at exit would run after libFuzzer's.
    new QCoreApplication(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static auto* server = new LoopbackHttpServer;
    static VersionGate* gate = [] {
        if (!server->listen())
            FuzzFail("the loopback site listens", server->errorString());
        auto* g = new VersionGate(server->url(), nullptr, server);
        // Bounded, so that a reader that stalls shows as a refusal the property catches.
        g->setTimeouts({3000, 3000, 3000, 6000});
        return g;
    }();

    FuzzedDataProvider input(data, size);
    const int status = input.PickValueInArray({200, 404, 500});
    const int framing = input.ConsumeIntegralInRange(0, 2);
    const int chunk = input.ConsumeIntegralInRange(1, 128);
    const std::string text = input.ConsumeRemainingBytesAsString();
    const QByteArray bytes = QByteArray::fromStdString(text);

    LoopbackHttpServer::Answer a;
    a.raw = answer(status, framing, chunk, bytes);
    server->setDefaultAnswer(a);
    const bool allowed = gate->CheckVersion();
    gate->stopUsagePings();
    server->clearRequests();

    const bool named = bytes.left(100).contains("4.0.0");
    FUZZ_CHECK(allowed == named, QStringLiteral("allowed %1 for status %2, framing %3, text %4")
                                     .arg(allowed)
                                     .arg(status)
                                     .arg(framing)
                                     .arg(QString::fromLatin1(bytes.toHex(' '))));
    return 0;
}

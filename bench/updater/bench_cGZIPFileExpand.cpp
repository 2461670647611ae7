// Unpacking a 64 MiB payload with cGZIPFileExpand, beside `gzip -dc` of the same file.
#include "cGZIPFileExpand.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <zlib.h>

#include "BenchMain.h"

namespace {

// A whole number of 32-bit words and of 1 MiB chunks, which the fill and the write loop below rely
// on: 64 writes end exactly on the last byte.
constexpr qsizetype payloadSize = 64 * 1024 * 1024;

// Made once: 64 MiB that compress about as well as a program does (roughly 2:1).
struct Payload {
    QTemporaryDir dir;
    // Both paths come from dir, so dir has to stay declared above them: members are initialised in
    // that order.
    QString source = dir.filePath(QStringLiteral("file1.cup"));
    QString destination = dir.filePath(QStringLiteral("Quillbox"));

    Payload()
    {
        QByteArray data(payloadSize, Qt::Uninitialized);
        // The fixed seed gives the same payload on every run, which keeps timings comparable.
        QRandomGenerator(42).fillRange(reinterpret_cast<quint32*>(data.data()), data.size() / 4);
        for (qsizetype i = 0; i < data.size(); ++i) {
            // Two bytes in three shrink to the letters a to h: 0x2D keeps its low three bits, 5,
            // and becomes 'f'. Each three bytes then hold 8 + 3 + 3 = 14 random bits out of 24.
            if (i % 3 != 0)
                data[i] = char('a' + (data[i] & 0x07));
        }
        gzFile gz = gzopen(QFile::encodeName(source).constData(), "wb9");
        for (qsizetype done = 0; done < data.size(); done += 1 << 20)
            gzwrite(gz, data.constData() + done, 1u << 20);
        // Writes out what is still buffered and the gzip trailer; the file is incomplete before
        // this.
        gzclose(gz);
    }
};

Payload& payload()
{
    static Payload p;
    return p;
}

void BM_cGZIPFileExpand(benchmark::State& state)
{
    // Fetched ahead of the loop, so that building the payload is not timed.
    Payload& p = payload();
    for (auto _ : state) {
        const GzipExpandResult r = cGZIPFileExpand(p.source, p.destination);
        if (!r.ok())
            state.SkipWithError("expansion failed");
    }
    state.SetBytesProcessed(state.iterations() * payloadSize);
}

void BM_gzip_dc(benchmark::State& state)
{
    Payload& p = payload();
    for (auto _ : state) {
        QProcess gzip;
        gzip.setStandardOutputFile(p.destination);
        gzip.start(QStringLiteral("gzip"), {QStringLiteral("-dc"), p.source});
        if (!gzip.waitForFinished(-1) || gzip.exitCode() != 0)
            state.SkipWithError("gzip -dc failed");
    }
    state.SetBytesProcessed(state.iterations() * payloadSize);
}

} // namespace

// The gzip child's time is not this process's CPU time: wall time for both.
BENCHMARK(BM_cGZIPFileExpand)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_gzip_dc)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    return runBenchmarks(argc, argv);
}

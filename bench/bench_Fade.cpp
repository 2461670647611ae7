// The main window's fades with the real 10 ms timers, ten runs each: from Load() to tmrLoad
// stopping (100 ticks) and from close() to the window closed (101 ticks).
// Targets: 1.00 s and 1.01 s, each within 5%. Reported as mean, median, min and max.

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <memory>
#include <numeric>

#include "WindowFade.h"
#include "frmMain.h"

namespace {

constexpr int Runs = 10;

double minimum(const std::vector<double>& v)
{
    return *std::min_element(v.begin(), v.end());
}

double maximum(const std::vector<double>& v)
{
    return *std::max_element(v.begin(), v.end());
}

// Starts the fade-in and returns its length in seconds. The waiting loop is woken by the
// timer itself, so the measurement adds no polling delay of its own.
double fadeIn(frmMain& w)
{
    QTimer* timer = w.fade()->tmrLoad;
    QEventLoop loop;
    // Connected after the window's own handler, so it sees the timer already stopped.
    const auto watch = QObject::connect(timer, &QTimer::timeout, &loop, [&] {
        if (!timer->isActive())
            loop.quit();
    });
    QElapsedTimer clock;
    clock.start();
    w.Load();
    if (timer->isActive())
        loop.exec();
    const qint64 ns = clock.nsecsElapsed();
    QObject::disconnect(watch);
    return ns / 1e9;
}

double fadeOut(frmMain& w)
{
    QTimer* timer = w.fade()->tmrUnload;
    QEventLoop loop;
    const auto watch = QObject::connect(timer, &QTimer::timeout, &loop, [&] {
        if (!w.isVisible())
            loop.quit();
    });
    QElapsedTimer clock;
    clock.start();
    w.close();
    if (w.isVisible())
        loop.exec();
    const qint64 ns = clock.nsecsElapsed();
    QObject::disconnect(watch);
    return ns / 1e9;
}

void BM_FadeIn(benchmark::State& state)
{
    for (auto _ : state) {
        frmMain w;
        state.SetIterationTime(fadeIn(w));
    }
}
BENCHMARK(BM_FadeIn)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(Runs)
    ->ComputeStatistics("min", minimum)
    ->ComputeStatistics("max", maximum)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

void BM_FadeOut(benchmark::State& state)
{
    for (auto _ : state) {
        frmMain w;
        fadeIn(w);
        state.SetIterationTime(fadeOut(w));
        if (w.isVisible())
            state.SkipWithError("the window did not close");
    }
}
BENCHMARK(BM_FadeOut)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(Runs)
    ->ComputeStatistics("min", minimum)
    ->ComputeStatistics("max", maximum)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

// The offscreen platform cannot set a window's opacity and says so on every fade step.
void quietOpacityWarnings()
{
    static const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext& context, const QString& message) {
            if (!message.contains(QLatin1String("does not support setting window opacity")))
                previous(type, context, message);
        });
}

} // namespace

int main(int argc, char** argv)
{
    // A fresh settings store of its own, away from the user's (test mode would share one).
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    QApplication app(argc, argv);
    quietOpacityWarnings();
    // Each run closes its window; that must not end the application.
    QApplication::setQuitOnLastWindowClosed(false);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// The main window's fades with the real 10 ms timers, ten runs each: from Load() to tmrLoad
// stopping (100 ticks) and from close() to the window closed (101 ticks).
// Targets: 1.00 s and 1.01 s, each within 5%. Reported as mean, median, min and max.

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <memory>
#include <numeric>

#include "BenchMain.h"
#include "WidgetBenchApp.h"
#include "ui/WindowFade.h"
#include "ui/frmMain.h"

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

// Runs repetitions of one fade each, timed by the fade itself; aggregates plus min and max.
void timedRuns(benchmark::internal::Benchmark* b)
{
    b->UseManualTime()
        ->Iterations(1)
        ->Repetitions(Runs)
        ->ComputeStatistics("min", minimum)
        ->ComputeStatistics("max", maximum)
        ->ReportAggregatesOnly(true)
        ->Unit(benchmark::kMicrosecond);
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
BENCHMARK(BM_FadeIn)->Apply(timedRuns);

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
BENCHMARK(BM_FadeOut)->Apply(timedRuns);

} // namespace

int main(int argc, char** argv)
{
    const WidgetBenchApp app(argc, argv);
    // Each run closes its window; that must not end the application.
    QApplication::setQuitOnLastWindowClosed(false);
    return runBenchmarks(argc, argv);
}

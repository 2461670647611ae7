// Start-up to the window shown: construct frmMain, Load(), until the window is exposed, next
// to a bare Qt window built the same way (a QWidget of the same fixed size with the same
// number of plain child widgets, shown and exposed). Time and peak memory (VmHWM).
// Targets: within 1.3x of the bare window in both.
// Peak memory is per process, so each sample is a fresh run of this program with
// --variant=quillbox or --variant=bare; the benchmarks report medians and main prints ratios.

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QProcess>
#include <QTest>
#include <QWidget>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchMain.h"
#include "ProcStatus.h"
#include "WidgetBenchApp.h"
#include "frmMain.h"

namespace {

constexpr int Runs = 15;

// --- One sample, in a process of its own ----------------------------------------------------

int runVariant(int argc, char** argv, const std::string& variant, int children)
{
    const WidgetBenchApp app(argc, argv);

    QElapsedTimer clock;
    clock.start();
    std::unique_ptr<QWidget> window;
    if (variant == "quillbox") {
        auto* w = new frmMain();
        window.reset(w);
        w->Load();
    } else {
        window = std::make_unique<QWidget>();
        window->setWindowTitle(QStringLiteral("Quillbox 4.0 SE beta 0"));
        window->setFixedSize(4890 / 15, 3840 / 15);
        for (int i = 0; i < children; ++i) {
            QWidget* child = variant == "labels"
                                 ? new QLabel(QStringLiteral("Номер абонента:"), window.get())
                                 : new QWidget(window.get());
            child->setGeometry(10, 10 + 10 * i, 100, 8);
        }
        window->show();
    }
    if (!QTest::qWaitForWindowExposed(window.get()))
        return 2;
    const qint64 ns = clock.nsecsElapsed();
    const auto direct = window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly).size();
    std::printf("%lld %lld %lld\n", static_cast<long long>(ns),
                static_cast<long long>(statusKiB("VmHWM")), static_cast<long long>(direct));
    return 0;
}

// --- The parent: runs the samples and reports ---------------------------------------------

struct Sample {
    double seconds = 0;
    double peakKiB = 0;
};

std::map<std::string, std::vector<Sample>> samples;
int quillboxChildren = 0;

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_Startup(benchmark::State& state, const std::string& variant)
{
    for (auto _ : state) {
        QProcess child;
        QStringList arguments{QStringLiteral("--variant=") + QString::fromStdString(variant)};
        if (variant != "quillbox")
            arguments << QStringLiteral("--children=%1").arg(quillboxChildren);
        child.start(QCoreApplication::applicationFilePath(), arguments);
        if (!child.waitForFinished(30000) || child.exitCode() != 0) {
            state.SkipWithError("the sample process failed");
            break;
        }
        const QList<QByteArray> fields = child.readAllStandardOutput().trimmed().split(' ');
        if (fields.size() != 3) {
            state.SkipWithError("the sample process printed no figures");
            break;
        }
        const Sample s{fields[0].toLongLong() / 1e9, double(fields[1].toLongLong())};
        if (variant == "quillbox")
            quillboxChildren = fields[2].toInt();
        samples[variant].push_back(s);
        state.SetIterationTime(s.seconds);
        state.counters["VmHWM_KiB"] = s.peakKiB;
    }
}

// Runs samples of one variant, each a process timed by itself; aggregates only.
void timedRuns(benchmark::internal::Benchmark* b)
{
    b->UseManualTime()->Iterations(1)->Repetitions(Runs)->ReportAggregatesOnly(true)->Unit(
        benchmark::kMillisecond);
}

// The Quillbox window first: the bare one copies its number of child widgets.
BENCHMARK_CAPTURE(BM_Startup, quillbox, std::string("quillbox"))->Apply(timedRuns);
BENCHMARK_CAPTURE(BM_Startup, bare, std::string("bare"))->Apply(timedRuns);
// For information: the bare window with a caption on each child, so that it too loads fonts
// and lays out text, which plain widgets never do.
BENCHMARK_CAPTURE(BM_Startup, labels, std::string("labels"))->Apply(timedRuns);

void printSummary()
{
    const auto& q = samples["quillbox"];
    const auto& b = samples["bare"];
    const auto& l = samples["labels"];
    if (q.empty() || b.empty())
        return;
    auto times = [](const std::vector<Sample>& v) {
        std::vector<double> out;
        for (const Sample& s : v)
            out.push_back(s.seconds * 1e3);
        return out;
    };
    auto peaks = [](const std::vector<Sample>& v) {
        std::vector<double> out;
        for (const Sample& s : v)
            out.push_back(s.peakKiB);
        return out;
    };
    const double qt = median(times(q)), bt = median(times(b));
    const double qm = median(peaks(q)), bm = median(peaks(b));
    std::printf("\nmedians over %zu/%zu runs (%d child widgets)\n", q.size(), b.size(),
                quillboxChildren);
    std::printf("  start-up  quillbox %8.2f ms   bare %8.2f ms   ratio %.2f (target <= 1.30)\n", qt,
                bt, qt / bt);
    std::printf("  VmHWM     quillbox %8.0f KiB  bare %8.0f KiB  ratio %.2f (target <= 1.30)\n", qm,
                bm, qm / bm);
    if (l.empty())
        return;
    const double lt = median(times(l)), lm = median(peaks(l));
    std::printf("  with a caption on each of the bare window's children (information):\n");
    std::printf("  start-up  quillbox %8.2f ms   labels %6.2f ms   ratio %.2f\n", qt, lt, qt / lt);
    std::printf("  VmHWM     quillbox %8.0f KiB  labels %6.0f KiB  ratio %.2f\n", qm, lm, qm / lm);
}

} // namespace

int main(int argc, char** argv)
{
    std::string variant;
    int children = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--variant=", 10) == 0)
            variant = argv[i] + 10;
        else if (std::strncmp(argv[i], "--children=", 11) == 0)
            children = std::atoi(argv[i] + 11);
    }
    if (!variant.empty())
        return runVariant(argc, argv, variant, children);

    QCoreApplication app(argc, argv);
    if (const int failed = runBenchmarks(argc, argv))
        return failed;
    printSummary();
    return 0;
}

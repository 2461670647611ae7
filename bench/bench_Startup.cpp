// Start-up to the first frame: from before the window is built (Qt's Russian texts loaded, as
// main() does) until the window is exposed and its first frame painted, next to a replica of
// the same window built from plain Qt widgets in the same run: same caption, size, icons,
// captions, fonts and pictures, no logic, no settings store. Time and peak memory (VmHWM).
// Target: within 1.1x of the replica in both.
// Every timed start is a second start: a first, untimed one has written the day record, as a
// user's first start does once. Peak memory is per process, so each sample is a fresh run of
// this program with --variant=...; the benchmarks report medians and main prints ratios.

#include <QApplication>
#include <QElapsedTimer>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <time.h>
#include <vector>

#include "Assets.h"
#include "BenchMain.h"
#include "ProcStatus.h"
#include "StandardTexts.h"
#include "WidgetBenchApp.h"
#include "ui/frmMain.h"

namespace {

constexpr int Runs = 31;

// --- One sample, in a process of its own ----------------------------------------------------

QRect Twips(int left, int top, int width, int height)
{
    return QRect(left / 15, top / 15, width / 15, height / 15);
}

template <typename T, typename... Args>
T* Put(QWidget* window, int left, int top, int width, int height, Args&&... args)
{
    auto* w = new T(std::forward<Args>(args)..., window);
    w->setGeometry(Twips(left, top, width, height));
    return w;
}

QFont Font(const char* family, double points, bool bold = false)
{
    QFont font(QString::fromLatin1(family));
    font.setPointSizeF(points);
    font.setBold(bold);
    return font;
}

// What the user sees of Quillbox's window on its first frame, in plain Qt widgets and the
// fonts the window ends up with on Debian (Liberation for the old desktop's fonts).
QWidget* Replica()
{
    LoadAssets(); // the same pictures, from the same resources
    auto* window = new QWidget;
    window->setWindowTitle(QStringLiteral("Quillbox 4.0 SE beta 0"));
    window->setFixedSize(4890 / 15, 3840 / 15);
    QIcon icon;
    for (int size : {16, 32, 48, 256})
        icon.addFile(QStringLiteral(":/icons/quillbox-%1.png").arg(size), QSize(size, size));
    window->setWindowIcon(icon);
    window->setFont(Font("Liberation Sans", 8.25));

    auto* title = Put<QLabel>(window, 0, 0, 375, 3525, QStringLiteral("Quillbox 4.0 SE beta 0"));
    title->setFont(Font("Liberation Serif", 14.25, true));
    QLinearGradient gradient(0, 0, 0, 235);
    gradient.setColorAt(0, Qt::blue);
    gradient.setColorAt(1, Qt::black);
    QPalette palette = title->palette();
    palette.setBrush(QPalette::Window, gradient);
    palette.setColor(QPalette::WindowText, Qt::white);
    title->setPalette(palette);
    title->setAutoFillBackground(true);

    Put<QLabel>(window, 450, 150, 1410, 210, QStringLiteral("Номер абонента:"));
    auto* number = Put<QLineEdit>(window, 1890, 90, 1545, 315);
    number->setInputMask(QStringLiteral("+7 (999) 999-99-99;_"));
    Put<QLabel>(window, 450, 540, 2715, 225, QStringLiteral("Ваше сообщение (0 символов):"));
    Put<QPlainTextEdit>(window, 540, 810, 2865, 1125);
    Put<QPlainTextEdit>(window, 540, 1950, 2865, 1215)->setReadOnly(true);

    const QFont buttonFont = Font("Liberation Sans", 8.25);
    auto* send = Put<QPushButton>(window, 3510, 90, 1305, 435, QStringLiteral("Отправить"));
    send->setFont(buttonFont);
    send->setIcon(QIcon(QStringLiteral(":/marks/na.png")));
    send->setDefault(true);
    send->setEnabled(false);
    auto* about = Put<QPushButton>(window, 3510, 630, 1305, 435, QStringLiteral("О продукте"));
    about->setFont(buttonFont);
    about->setIcon(QIcon(QStringLiteral(":/icons/question.png")));

    Put<QLabel>(window, 480, 3240, 4200, 210, QStringLiteral("Отправлено сообщений за сегодня: 0"));
    auto* status = Put<QStatusBar>(window, 0, 3525, 4890, 315);
    auto* panel = new QLabel(QStringLiteral("Номерная база: 21.02.2005"));
    panel->setToolTip(QStringLiteral("Дата последнего обновления информационной базы приложения"));
    panel->setMinimumWidth(100);
    status->addWidget(panel);
    status->setSizeGripEnabled(false);
    window->show();
    number->setFocus();
    return window;
}

// Notes the window's first paint; the rest of that frame is painted before the event loop
// looks at anything else.
class FirstPaint : public QObject {
public:
    bool painted = false;
    bool eventFilter(QObject*, QEvent* e) override
    {
        painted = painted || e->type() == QEvent::Paint;
        return false;
    }
};

// The process's processor time, all threads: on a shared machine it varies far less than the
// wall-clock time, which waits for other people's work too.
qint64 cpuTimeNs()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int runVariant(int argc, char** argv, const std::string& variant, int children)
{
    QApplication app(argc, argv);
    quietOpacityWarnings();

    QElapsedTimer clock;
    clock.start();
    const qint64 cpuStart = cpuTimeNs();
    std::unique_ptr<QWidget> window;
    FirstPaint firstPaint;
    if (variant == "quillbox") {
        LoadRussianStandardTexts(app);
        auto* w = new frmMain();
        window.reset(w);
        w->installEventFilter(&firstPaint);
        w->Load();
    } else if (variant == "replica") {
        window.reset(Replica());
        window->installEventFilter(&firstPaint);
    } else {
        window = std::make_unique<QWidget>();
        window->setWindowTitle(QStringLiteral("Quillbox 4.0 SE beta 0"));
        window->setFixedSize(4890 / 15, 3840 / 15);
        for (int i = 0; i < children; ++i)
            (new QWidget(window.get()))->setGeometry(10, 10 + 10 * i, 100, 8);
        window->installEventFilter(&firstPaint);
        window->show();
    }
    if (!QTest::qWaitForWindowExposed(window.get()) ||
        !QTest::qWaitFor([&] { return firstPaint.painted; }, 10000))
        return 2;
    const qint64 ns = clock.nsecsElapsed();
    const qint64 cpuNs = cpuTimeNs() - cpuStart;
    const auto direct = window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly).size();
    std::printf("%lld %lld %lld %lld\n", static_cast<long long>(ns), static_cast<long long>(cpuNs),
                static_cast<long long>(statusKiB("VmHWM")), static_cast<long long>(direct));
    return 0;
}

// --- The parent: runs the samples and reports ---------------------------------------------

struct Sample {
    double seconds = 0;
    double cpuSeconds = 0;
    double peakKiB = 0;
};

std::map<std::string, std::vector<Sample>> samples;
int quillboxChildren = 0;
QTemporaryDir* configHome = nullptr; // one store for every sample: each start is a second start

// Starts this program as one sample, on the shared store.
void startSample(QProcess& child, const QStringList& arguments)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome->path());
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), arguments);
}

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
        startSample(child, arguments);
        if (!child.waitForFinished(30000) || child.exitCode() != 0) {
            state.SkipWithError("the sample process failed");
            break;
        }
        const QList<QByteArray> fields = child.readAllStandardOutput().trimmed().split(' ');
        if (fields.size() != 4) {
            state.SkipWithError("the sample process printed no figures");
            break;
        }
        const Sample s{fields[0].toLongLong() / 1e9, fields[1].toLongLong() / 1e9,
                       double(fields[2].toLongLong())};
        if (variant == "quillbox")
            quillboxChildren = fields[3].toInt();
        samples[variant].push_back(s);
        state.SetIterationTime(s.seconds);
        state.counters["cpu_ms"] = s.cpuSeconds * 1e3;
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
BENCHMARK_CAPTURE(BM_Startup, replica, std::string("replica"))->Apply(timedRuns);
// For information: a window of the same size with as many empty child widgets, which never
// load a font or draw text.
BENCHMARK_CAPTURE(BM_Startup, bare, std::string("bare"))->Apply(timedRuns);

void printSummary()
{
    auto medianOf = [](const std::vector<Sample>& v, double Sample::*field, double scale) {
        std::vector<double> out;
        for (const Sample& s : v)
            out.push_back(s.*field * scale);
        return median(out);
    };
    const auto& q = samples["quillbox"];
    const auto& r = samples["replica"];
    const auto& b = samples["bare"];
    if (q.empty() || r.empty())
        return;
    std::printf("\nmedians over %zu/%zu runs, second starts (target: ratio <= 1.10)\n", q.size(),
                r.size());
    const struct {
        const char* name;
        double Sample::*field;
        double scale;
        const char* unit;
    } rows[] = {{"first frame, wall", &Sample::seconds, 1e3, "ms"},
                {"first frame, cpu", &Sample::cpuSeconds, 1e3, "ms"},
                {"VmHWM", &Sample::peakKiB, 1, "KiB"}};
    for (const auto& row : rows) {
        const double qv = medianOf(q, row.field, row.scale), rv = medianOf(r, row.field, row.scale);
        std::printf("  %-18s quillbox %9.2f %-3s  replica %9.2f %-3s  ratio %.2f\n", row.name, qv,
                    row.unit, rv, row.unit, qv / rv);
    }
    if (!b.empty())
        std::printf(
            "  for information, %d empty child widgets: %.2f ms wall, %.2f ms cpu, %.0f KiB\n",
            quillboxChildren, medianOf(b, &Sample::seconds, 1e3),
            medianOf(b, &Sample::cpuSeconds, 1e3), medianOf(b, &Sample::peakKiB, 1));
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
    QTemporaryDir home;
    configHome = &home;
    // The user's first start, untimed: it writes the day record that every later start reads.
    QProcess first;
    startSample(first, {QStringLiteral("--variant=quillbox")});
    if (!first.waitForFinished(30000) || first.exitCode() != 0)
        return 2;
    // The variants' runs take turns in a random order, so the load of a shared machine falls
    // on all of them alike.
    std::vector<char*> arguments(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    arguments.insert(arguments.begin() + 1, interleave);
    int count = int(arguments.size());
    if (const int failed = runBenchmarks(count, arguments.data()))
        return failed;
    printSummary();
    return 0;
}

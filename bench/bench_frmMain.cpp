// The message box's change handler, timed alone on 160, 32,766 and 1,000,000 Cyrillic
// characters. Target: under 2 ms at 32,766 characters, growing linearly with the length
// (the handler reads the whole text once and transliterates only the first 160 characters).
// Also, for information: pasting 1,000,000 characters into the message box with its signals
// on, that is the box's own layout plus the handler, as one paragraph and as 70-character
// lines. The program must stay responsive on such a paste.

#include <QApplication>
#include <QPlainTextEdit>
#include <QSignalBlocker>
#include <QTest>
#include <benchmark/benchmark.h>
#include <memory>

#include "BenchMain.h"
#include "WidgetBenchApp.h"
#include "ui/frmMain.h"

namespace {

// Exposes the handler so it can be called without the box's own work around it.
class BenchWindow : public frmMain {
public:
    using frmMain::frmMain;
    using frmMain::txtMessageText_Change;
};

QString cyrillicText(qsizetype length, qsizetype lineLength = 0)
{
    static const QString words = QStringLiteral("Привет, как дела? Съешь же ещё этих мягких "
                                                "французских булок да выпей чаю. ");
    QString text;
    text.reserve(length);
    while (text.size() < length) {
        if (lineLength > 0 && text.size() % (lineLength + 1) == lineLength)
            text += u'\n';
        else
            text += words.at(text.size() % words.size());
    }
    return text;
}

BenchWindow& window()
{
    static BenchWindow* w = [] {
        auto* created = new BenchWindow();
        created->show();
        if (!QTest::qWaitForWindowExposed(created))
            qFatal("the window was never exposed");
        return created;
    }();
    return *w;
}

QPlainTextEdit* messageBox()
{
    return window().findChild<QPlainTextEdit*>(QStringLiteral("txtMessageText"));
}

void BM_txtMessageText_Change(benchmark::State& state)
{
    BenchWindow& w = window();
    QPlainTextEdit* box = messageBox();
    {
        const QSignalBlocker blocker(box);
        box->setPlainText(cyrillicText(state.range(0)));
    }
    for (auto _ : state)
        w.txtMessageText_Change();
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
    const QSignalBlocker blocker(box);
    box->clear();
}
BENCHMARK(BM_txtMessageText_Change)
    ->Arg(160)
    ->Arg(32766)
    ->Arg(1000000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

// range(0): characters, range(1): line length (0 for one paragraph).
void BM_PasteIntoMessageBox(benchmark::State& state)
{
    window();
    QPlainTextEdit* box = messageBox();
    const QString text = cyrillicText(state.range(0), state.range(1));
    for (auto _ : state) {
        state.PauseTiming();
        {
            const QSignalBlocker blocker(box);
            box->clear();
        }
        QCoreApplication::processEvents();
        state.ResumeTiming();
        box->insertPlainText(text);
        // The paint and layout the paste leaves behind belong to it.
        QCoreApplication::processEvents();
    }
    const QSignalBlocker blocker(box);
    box->clear();
}
BENCHMARK(BM_PasteIntoMessageBox)
    ->Args({1000000, 70})
    ->Args({1000000, 0})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    const WidgetBenchApp app(argc, argv);
    return runBenchmarks(argc, argv);
}

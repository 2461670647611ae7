#include "message/Transliteration.h"

#include <benchmark/benchmark.h>

// Target: the message box's change handler stays under 2 ms at 32,766 characters, and the
// cost grows linearly with the text (a million characters about 30 times that of 32,766).
static void BM_EncodeMessage(benchmark::State& state)
{
    const QString word = QStringLiteral("ЩедрыйСъешьЖукЭхо");
    QString text = word.repeated(state.range(0) / word.size() + 1);
    text.truncate(state.range(0));

    for (auto _ : state)
        benchmark::DoNotOptimize(EncodeMessage(text));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeMessage)->Arg(160)->Arg(32766)->Arg(1000000)->Unit(benchmark::kMicrosecond);

static void BM_Transliterate(benchmark::State& state)
{
    const QString text = QStringLiteral("Привет, мир! ").repeated(12).left(160);
    for (auto _ : state)
        benchmark::DoNotOptimize(Transliterate(text));
}
BENCHMARK(BM_Transliterate);

BENCHMARK_MAIN();

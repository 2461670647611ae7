#include "message/NumberPlan.h"

#include <benchmark/benchmark.h>
#include <vector>

// Target: well under 50 ns a lookup; the number field runs one on every keystroke.
static void BM_DetectOperator(benchmark::State& state)
{
    // A spread of heads: inside ranges, in gaps, at the edges and far outside the plan.
    std::vector<qint32> heads;
    for (qint32 head = 900000; head < 930000; head += 37)
        heads.push_back(head);
    heads.insert(heads.end(), {0, -1, 902241, 908693, 927290, 927899, 2147483647});

    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(DetectOperator(heads[i], 4567));
        if (++i == heads.size())
            i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DetectOperator);

static void BM_SplitAndDetect(benchmark::State& state)
{
    const QString digits = QStringLiteral("9271234567");
    for (auto _ : state) {
        const std::optional<NumberSplit> split = SplitNumber(digits);
        benchmark::DoNotOptimize(DetectOperator(split->head, split->tail));
    }
}
BENCHMARK(BM_SplitAndDetect);

BENCHMARK_MAIN();

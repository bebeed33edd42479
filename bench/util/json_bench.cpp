// The strict JSON reader on large objects: a stored value of many keys is
// read at every start, so its cost must grow linearly with the key count.
#include <benchmark/benchmark.h>

#include <string>

#include "util/json.h"

namespace {

std::string object_text(std::int64_t keys) {
    std::string text = "{";
    for (std::int64_t i = 0; i < keys; ++i) {
        if (i > 0) text += ',';
        text += "\"key-" + std::to_string(i) + "\":\"value " + std::to_string(i) + "\"";
    }
    text += '}';
    return text;
}

void BM_ParseStrictObject(benchmark::State& state) {
    const std::string text = object_text(state.range(0));
    for (auto _ : state) {
        auto parsed = quillmorne::util::parse_strict(text);
        if (!parsed.ok()) state.SkipWithError(parsed.error().c_str());
        benchmark::DoNotOptimize(parsed);
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseStrictObject)
    ->RangeMultiplier(10)
    ->Range(1'000, 100'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace

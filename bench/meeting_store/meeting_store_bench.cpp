// The meeting store's hot paths on a real "meetings.db": search over 500
// meetings that each hold a one-hour transcript, and save and list with
// 10,000 records. The rows' own share (argument read, the subject copied
// under the AuthState lock) is a few microseconds and left out: a signed-in
// session needs the service stand-in, which the bench build does not have.

#include <benchmark/benchmark.h>

#include "corpus.h"
#include "meeting/store/meeting_store.h"
#include "platform/sim/sim_platform.h"

namespace {

using namespace quillmorne;
using namespace quillmorne::bench_corpus;
using meeting::store::MeetingStore;

const std::string kScope = meeting::store::scope_key_for_subject("bench-subject");

struct SearchWorld {
    SearchWorld() {
        platform::sim::SimPlatform sim = platform::sim::make_sim_platform();
        store = std::make_unique<MeetingStore>(folder.path / "meetings.db", sim.clock);
        std::mt19937 rng(11);
        std::size_t bytes = 0;
        for (int i = 0; i < 500; ++i) {
            MeetingRecord r{
                numbered("meeting-", i), numbered("Weekly sync ", i), i, 3600000, "summary",
                hour_of_meeting(i, rng)};
            bytes += util::dump_sorted(r.data).size();
            if (!store->save(kScope, r)) std::abort();
        }
        data_bytes = bytes;
    }
    TempFolder folder;
    std::unique_ptr<MeetingStore> store;
    std::size_t data_bytes = 0;
};

SearchWorld& search_world() {
    static SearchWorld w;
    return w;
}

void run_search(benchmark::State& state, const char* query) {
    auto& w = search_world();
    std::size_t hits = 0;
    for (auto _ : state) {
        auto result = w.store->search(kScope, query);
        if (!result) {
            state.SkipWithError("search failed");
            return;
        }
        hits = result->size();
        benchmark::DoNotOptimize(result);
    }
    state.counters["hits"] = static_cast<double>(hits);
    state.counters["MB"] = static_cast<double>(w.data_bytes) / 1e6;
}

// A phrase found in one meeting only: every meeting is read and pre-tested.
void BM_SearchRare(benchmark::State& state) { run_search(state, "Quarterly Zebra"); }
BENCHMARK(BM_SearchRare)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Found nowhere.
void BM_SearchAbsent(benchmark::State& state) { run_search(state, "xylophone"); }
BENCHMARK(BM_SearchAbsent)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Found in every meeting: the answer fills up to 300 hits after 50 meetings.
void BM_SearchCommon(benchmark::State& state) { run_search(state, "budget"); }
BENCHMARK(BM_SearchCommon)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// A query beyond ASCII takes the Unicode road.
void BM_SearchNonAscii(benchmark::State& state) { run_search(state, "größe übergabe"); }
BENCHMARK(BM_SearchNonAscii)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// ---- save and list with 10,000 records ----

struct ListWorld {
    ListWorld() {
        platform::sim::SimPlatform sim = platform::sim::make_sim_platform();
        store = std::make_unique<MeetingStore>(folder.path / "meetings.db", sim.clock);
    }
    MeetingRecord record(int i) const { return small_record(i); }
    TempFolder folder;
    std::unique_ptr<MeetingStore> store;
};

ListWorld& list_world() {
    static ListWorld w;
    return w;
}

// One save each (its own transaction), cycling through 10,000 ids: the first
// pass inserts, later ones replace.
void BM_Save(benchmark::State& state) {
    auto& w = list_world();
    int i = 0;
    for (auto _ : state) {
        if (!w.store->save(kScope, w.record(i))) state.SkipWithError("save failed");
        i = (i + 1) % 10000;
    }
}
BENCHMARK(BM_Save)->Unit(benchmark::kMicrosecond)->Iterations(10000);

void BM_ListOfTenThousand(benchmark::State& state) {
    auto& w = list_world();
    for (int i = 0; i < 10000; ++i)
        if (!w.store->save(kScope, w.record(i))) state.SkipWithError("save failed");
    std::size_t entries = 0;
    for (auto _ : state) {
        auto list = w.store->list(kScope);
        entries = list->size();
        benchmark::DoNotOptimize(list);
    }
    state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_ListOfTenThousand)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

// The meeting store's hot paths on a real "meetings.db": search over 500
// meetings that each hold a one-hour transcript, and save and list with
// 10,000 records. The rows' own share (argument read, the subject copied
// under the AuthState lock) is a few microseconds and left out: a signed-in
// session needs the service stand-in, which the bench build does not have.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "meeting/store/meeting_store.h"
#include "platform/sim/sim_platform.h"

namespace {

using namespace quillmorne;
using meeting::store::MeetingRecord;
using meeting::store::MeetingStore;
using util::Json;

// "prefix" followed by the number (built in steps: GCC 12 misreads the
// one-expression form as overflowing).
std::string numbered(const char* prefix, int n) {
    std::string out(prefix);
    out += std::to_string(n);
    return out;
}

const std::string kScope = meeting::store::scope_key_for_subject("bench-subject");

struct TempFolder {
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qm-bench-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

// Speech-like words: common English, names and a few with non-ASCII letters.
const std::vector<std::string>& words() {
    static const std::vector<std::string> w = [] {
        std::vector<std::string> out = {
            "the",      "and",      "we",       "to",        "that",     "is",       "it",
            "of",       "so",       "a",        "in",        "for",      "on",       "with",
            "think",    "maybe",    "budget",   "release",   "customer", "feature",  "team",
            "next",     "week",     "review",   "plan",      "design",   "number",   "data",
            "question", "because",  "really",   "actually",  "probably", "should",   "could",
            "Größe",    "Übergabe", "Straße",   "café",      "naïve",    "Zoë",      "Ångström",
            "Berlin",   "Paris",    "Anna",     "Marcus",    "project",  "timeline", "risk",
            "deploy",   "backend",  "frontend", "interview", "hiring",   "metrics",  "dashboard"};
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> letter('a', 'z');
        for (int i = 0; i < 1500; ++i) {
            std::string word;
            const int n = 3 + i % 8;
            for (int j = 0; j < n; ++j) word += static_cast<char>(letter(rng));
            out.push_back(word);
        }
        return out;
    }();
    return w;
}

// One hour: a line every 6 s, about 15 words each (about 55 KB of text).
Json hour_of_meeting(int index, std::mt19937& rng) {
    const auto& w = words();
    std::uniform_int_distribution<std::size_t> pick(0, w.size() - 1);
    std::uniform_int_distribution<int> common(0, 40);
    auto sentence = [&](int n) {
        std::string text;
        for (int i = 0; i < n; ++i) {
            if (i) text += ' ';
            text += common(rng) < 30 ? w[static_cast<std::size_t>(common(rng))] : w[pick(rng)];
        }
        return text;
    };
    Json lines = Json::array();
    for (int i = 0; i < 600; ++i) {
        std::string text = sentence(15);
        if (index == 250 && i == 300) text += " quarterly zebra review";
        lines.push_back({{"name", numbered("Speaker ", i % 4)},
                         {"text", std::move(text)},
                         {"start_ms", i * 6000},
                         {"end_ms", i * 6000 + 5500}});
    }
    Json notes = Json::array();
    for (int i = 0; i < 10; ++i) notes.push_back({{"text", sentence(12)}, {"at", i * 360000}});
    return {{"lines", std::move(lines)},
            {"notes", std::move(notes)},
            {"participants", {"Anna", "Marcus"}},
            {"call", {{"app", "Zoom"}}},
            {"report",
             {{"summary", sentence(60)},
              {"points", {sentence(10), sentence(10), sentence(10)}},
              {"decisions", {sentence(10)}},
              {"open", {sentence(10)}},
              {"tasks", {sentence(8), sentence(8)}}}}};
}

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
    MeetingRecord record(int i) const {
        return MeetingRecord{numbered("m", i),
                             numbered("Meeting ", i),
                             i,
                             1800000,
                             "A short summary of what was said.",
                             Json{{"participants", {"Anna", "Marcus"}},
                                  {"call", {{"app", "Zoom"}}},
                                  {"report", {{"tasks", {"a", "b"}}}},
                                  {"lines", {{{"name", "Anna"}, {"text", "hello"}}}}}};
    }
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

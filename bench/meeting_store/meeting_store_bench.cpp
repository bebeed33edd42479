// The meeting store's hot paths on a real "meetings.db": search over 500
// meetings that each hold a one-hour transcript, and save and list with
// 10,000 records. The search benches have a rough look beside them each
// (BM_Anchor*): a plain FTS5 trigram query over the same places of the same
// meetings, in a database of its own, without the search's limits and texts.
// The figures compare with bench/anchors' review_search, which answers the same
// question (search_pair.sh runs that pair). The rows' own share (argument read, the
// subject copied under the AuthState lock) is a few microseconds and left out: a signed-in session
// needs the service stand-in, which the bench build does not have.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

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
        // Searched as after the next start: the meetings of many earlier
        // runs, the store opened once.
        store = std::make_unique<MeetingStore>(folder.path / "meetings.db", sim.clock);
        if (!store->list(kScope)) std::abort();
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

// ---- the anchor: a plain FTS5 trigram query over the same places ----

// One row per meeting: its title and the texts a search looks at, one per
// line, in a table with the trigram tokenizer's defaults. Built with SQLite
// alone, as any program would.
struct AnchorWorld {
    AnchorWorld() {
        if (sqlite3_open((folder.path / "anchor.db").c_str(), &db) != SQLITE_OK) std::abort();
        exec("PRAGMA journal_mode = WAL");
        exec("CREATE VIRTUAL TABLE anchor USING fts5(id UNINDEXED, body, tokenize = 'trigram')");
        exec("BEGIN");
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO anchor (id, body) VALUES (?1, ?2)", -1, &insert,
                           nullptr);
        std::mt19937 rng(11);  // the same meetings as the store's
        for (int i = 0; i < 500; ++i) {
            const Json data = hour_of_meeting(i, rng);
            std::string body = numbered("Weekly sync ", i);
            auto add = [&body](const Json& text) {
                if (!text.is_string()) return;
                body += '\n';
                body += text.get_ref<const std::string&>();
            };
            const Json& report = data["report"];
            add(report["summary"]);
            for (const auto& line : data["lines"]) add(line["text"]);
            for (const auto& note : data["notes"]) add(note["text"]);
            for (const char* list : {"points", "decisions", "open"})
                for (const auto& item : report[list]) add(item);
            const std::string id = numbered("meeting-", i);
            sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 2, body.data(), static_cast<int>(body.size()),
                              SQLITE_TRANSIENT);
            if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        exec("COMMIT");
        sqlite3_prepare_v2(db, "SELECT id FROM anchor WHERE anchor MATCH ?1", -1, &query, nullptr);
    }
    ~AnchorWorld() {
        sqlite3_finalize(query);
        sqlite3_close(db);
    }
    void exec(const char* sql) {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    }
    TempFolder folder;
    sqlite3* db = nullptr;
    sqlite3_stmt* query = nullptr;
};

AnchorWorld& anchor_world() {
    static AnchorWorld w;
    return w;
}

// The meetings whose places hold the query as a phrase.
void run_anchor(benchmark::State& state, const char* query) {
    auto& w = anchor_world();
    const std::string phrase = std::string("\"") + query + "\"";
    std::size_t found = 0;
    for (auto _ : state) {
        sqlite3_bind_text(w.query, 1, phrase.c_str(), -1, SQLITE_TRANSIENT);
        std::vector<std::string> ids;
        while (sqlite3_step(w.query) == SQLITE_ROW)
            ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(w.query, 0)));
        sqlite3_reset(w.query);
        found = ids.size();
        benchmark::DoNotOptimize(ids);
    }
    state.counters["meetings"] = static_cast<double>(found);
}

void BM_AnchorRare(benchmark::State& state) { run_anchor(state, "Quarterly Zebra"); }
BENCHMARK(BM_AnchorRare)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
void BM_AnchorAbsent(benchmark::State& state) { run_anchor(state, "xylophone"); }
BENCHMARK(BM_AnchorAbsent)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
void BM_AnchorCommon(benchmark::State& state) { run_anchor(state, "budget"); }
BENCHMARK(BM_AnchorCommon)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
void BM_AnchorNonAscii(benchmark::State& state) { run_anchor(state, "größe übergabe"); }
BENCHMARK(BM_AnchorNonAscii)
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

// The meeting store as the meeting page reaches it: each figure is one page
// call through the command table (argument read, the signed-in account's
// scope key, the store, the answer), timed until the answer arrives. The
// account is signed in against the service stand-in; "meetings.db" is a
// real file in a temporary folder.
//
// Search: 500 meetings of one hour each. Save and list: 10,000 records.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "auth/auth_state.h"
#include "commands/commands.h"
#include "corpus.h"
#include "meeting/store/meeting_store.h"
#include "platform/sim/sim_platform.h"
#include "runtime/runtime.h"
#include "standin/profile.h"
#include "standin/standin.h"
#include "support/fake_app.h"

namespace {

using namespace quillmorne;
using namespace quillmorne::bench_corpus;
using meeting::store::MeetingStore;

runtime::AsyncRuntime& command_runtime() {
    static runtime::AsyncRuntime rt(runtime::AsyncRuntime::kCommandWorkers,
                                    runtime::AsyncRuntime::kBlockingThreads);
    return rt;
}

// A signed-in app with its own store.
struct SignedIn {
    SignedIn() {
        server.start();
        server.add_account(
            standin::Account{"bench-subject", "bench@example.test", "Bench", "pw", {}, {}, {}});
        sim.clock->set_unix_ms(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
        profile = standin::profile_for(server);
        auth::AuthDeps deps;
        deps.clock = sim.clock;
        deps.keychain = sim.keychain;
        net::ClientOptions options;
        options.extra_trust_pem = server.authority().ca_pem;
        deps.clients = std::make_shared<net::ClientFactory>(options);
        deps.profile = [this] { return profile; };
        deps.process = sim.services.process;
        auth = std::make_shared<auth::AuthState>(std::move(deps));
        store = std::make_shared<MeetingStore>(folder.path / "meetings.db", folder.path, sim.clock);
        app.manage(auth);
        app.manage(store);
        table = commands::build_command_table();
        auto t = server.issue_tokens("bench-subject");
        auth::BrowserTokens tokens{t.access_token, t.refresh_token, "Bearer", t.expires_in};
        if (!auth->commit_sign_in(profile, tokens, auth->begin_sign_in())) std::abort();
        scope = *meeting::store::account_scope_key(*auth);
    }

    // One page call; false when it failed or gave no answer.
    bool call(const std::string& command, Json args, std::size_t* size = nullptr) {
        auto responder = std::make_shared<testing::RecordingResponder>();
        if (!commands::invoke_handler(app, table, command_runtime(),
                                      testing::make_call(command, std::move(args), responder)))
            return false;
        auto reply = responder->take(std::chrono::seconds(60));
        if (!reply || !reply->ok) return false;
        if (size) *size = reply->value.size();
        benchmark::DoNotOptimize(reply);
        return true;
    }

    TempFolder folder;
    standin::Server server{standin::make_test_authority()};
    platform::sim::SimPlatform sim = platform::sim::make_sim_platform();
    environment::PublicEnvironment profile;
    std::shared_ptr<auth::AuthState> auth;
    std::shared_ptr<MeetingStore> store;
    testing::FakeApp app;
    commands::CommandTable table;
    std::string scope;
};

Json record_json(const MeetingRecord& r) {
    return Json{{"id", r.id},
                {"title", r.title},
                {"startedAt", r.started_at},
                {"durationMs", r.duration_ms},
                {"summary", r.summary},
                {"data", r.data}};
}

SignedIn& search_world() {
    static SignedIn w;
    static const bool filled = [] {
        std::mt19937 rng(11);
        for (int i = 0; i < 500; ++i) {
            MeetingRecord r{
                numbered("meeting-", i), numbered("Weekly sync ", i), i, 3600000, "summary",
                hour_of_meeting(i, rng)};
            if (!w.store->save(w.scope, r)) std::abort();
        }
        return true;
    }();
    (void)filled;
    return w;
}

void run_search(benchmark::State& state, const char* query) {
    auto& w = search_world();
    std::size_t hits = 0;
    // The first search after the saves is not timed.
    if (!w.call("meeting_store_search", Json{{"query", query}}, &hits))
        state.SkipWithError("search failed");
    for (auto _ : state)
        if (!w.call("meeting_store_search", Json{{"query", query}}, &hits))
            state.SkipWithError("search failed");
    state.counters["hits"] = static_cast<double>(hits);
}

// Found in every meeting: 300 hits from the newest 50.
void BM_CommandSearchCommon(benchmark::State& state) { run_search(state, "budget"); }
BENCHMARK(BM_CommandSearchCommon)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
// A phrase in one meeting only.
void BM_CommandSearchRare(benchmark::State& state) { run_search(state, "Quarterly Zebra"); }
BENCHMARK(BM_CommandSearchRare)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
// Found nowhere.
void BM_CommandSearchAbsent(benchmark::State& state) { run_search(state, "xylophone"); }
BENCHMARK(BM_CommandSearchAbsent)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
// Beyond ASCII.
void BM_CommandSearchNonAscii(benchmark::State& state) { run_search(state, "größe übergabe"); }
BENCHMARK(BM_CommandSearchNonAscii)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
// A two-letter query.
void BM_CommandSearchTwoLetters(benchmark::State& state) { run_search(state, "zq"); }
BENCHMARK(BM_CommandSearchTwoLetters)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// ---- save and list with 10,000 records ----

SignedIn& list_world() {
    static SignedIn w;
    return w;
}

// One save each, cycling through 10,000 ids: the first pass inserts, later
// ones replace.
void BM_CommandSave(benchmark::State& state) {
    auto& w = list_world();
    int i = 0;
    for (auto _ : state) {
        if (!w.call("meeting_store_save", Json{{"record", record_json(small_record(i))}}))
            state.SkipWithError("save failed");
        i = (i + 1) % 10000;
    }
}
BENCHMARK(BM_CommandSave)->Unit(benchmark::kMicrosecond)->Iterations(10000);

// The list of an account with 10,000 records (answers the newest 500).
void BM_CommandListOfTenThousand(benchmark::State& state) {
    auto& w = list_world();
    for (int i = 0; i < 10000; ++i)
        if (!w.store->save(w.scope, small_record(i))) state.SkipWithError("save failed");
    std::size_t entries = 0;
    for (auto _ : state)
        if (!w.call("meeting_store_list", Json::object(), &entries))
            state.SkipWithError("list failed");
    state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_CommandListOfTenThousand)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

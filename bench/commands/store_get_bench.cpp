// store_get as a page reaches it: through invoke_handler, and through the
// shell's routing of a page call, with a real settings store.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "commands/commands.h"
#include "keyboard/hook_manager.h"
#include "platform/ports.h"
#include "platform/sim/sim_platform.h"
#include "shell/operations.h"
#include "shell/page_call.h"
#include "storage/storage.h"
#include "test_runtime.h"

namespace {

using namespace quillmorne;

// Answers are counted, not kept: the bench measures dispatch and the store.
class CountingResponder : public shell::Responder {
  public:
    // DoNotOptimize makes the value count as used, so the compiler can't drop the work that built
    // it. Refused calls are counted in the same way below.
    void resolve(util::Json value) override {
        benchmark::DoNotOptimize(value);
        ++answers;
    }
    void reject(util::Json error) override {
        benchmark::DoNotOptimize(error);
        ++answers;
    }
    std::size_t answers = 0;
};

// The state the benches here share: one store in a temporary home holding one key, "theme". The
// store is both managed by the app and held in a member, so the dispatched and the direct reads
// hit the same row.
struct World {
    World() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qm-bench-XXXXXX").string();
        // mkdtemp writes the final name over the X's in place, so the pattern has to be a writable
        // string.
        home = mkdtemp(pattern.data());
        // HOME has to point at the new folder before the store opens and the managers are built.
        // The simulated platform is a member initializer, so it already exists here.
        setenv("HOME", home.c_str(), 1);
        storage = storage::Storage::open(home / "quillmorne.db", sim.clock).value();
        (void)storage->set("theme", util::Json{{"mode", "dark"}, {"accent", "#3366ff"}});
        app.manage(storage);
        app.manage(std::make_shared<keyboard::KeyboardHookManager>(sim.clock));
        table = commands::build_command_table();
        // The lambda keeps a pointer to this World, which must therefore stay at one address; the
        // static in world() sees to that.
        handlers.invoke = [this](shell::App& a, shell::Invocation call) {
            return commands::invoke_handler(a, table, testing::test_runtime(), std::move(call));
        };
    }
    ~World() { std::filesystem::remove_all(home); }

    // Builds a fresh Invocation each time, because the callee takes it by value and may move from
    // it. The benches call this inside their loops, so its cost is part of each dispatch figure.
    shell::Invocation call() {
        shell::Invocation inv;
        inv.command = "store_get";
        inv.args = util::Json{{"key", "theme"}};
        inv.window_label = "main";
        inv.responder = responder;
        return inv;
    }

    std::filesystem::path home;
    platform::sim::SimPlatform sim = platform::sim::make_sim_platform();
    std::shared_ptr<storage::Storage> storage;
    testing::FakeApp app;
    commands::CommandTable table;
    shell::Handlers handlers;
    std::shared_ptr<CountingResponder> responder = std::make_shared<CountingResponder>();
};

// Built on the first call, before that bench's timed loop starts, then reused by later benches and
// repetitions. Opening the store is therefore never measured.
World& world() {
    static World w;
    return w;
}

void BM_StoreGetInvokeHandler(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            commands::invoke_handler(w.app, w.table, testing::test_runtime(), w.call()));
    // The count runs on across the whole process and includes rejections, so this only catches a
    // run in which nothing has answered at all.
    if (w.responder->answers == 0) state.SkipWithError("no answer");
}
BENCHMARK(BM_StoreGetInvokeHandler)->Repetitions(9)->ReportAggregatesOnly(true);

// store_get is a program command: the shell operations' hooks are never asked.
class NoOperationHooks final : public shell::OperationHooks {
  public:
    util::Result<std::uint64_t> listen(const std::string&, const std::string&) override {
        return util::make_error("unused");
    }
    util::Status unlisten(const std::string&, const std::string&, std::uint64_t) override {
        return util::make_error("unused");
    }
    util::Result<shell::WindowFacts> window_facts(const std::string&) override {
        return util::make_error("unused");
    }
    util::Status toggle_maximize(const std::string&) override { return util::make_error("unused"); }
    util::Status start_dragging(const std::string&) override { return util::make_error("unused"); }
};

// World's handlers.invoke ends in the same invoke_handler as the bench above, so the gap between
// the two figures is the price of the routing.
void BM_StoreGetRoutedPageCall(benchmark::State& state) {
    auto& w = world();
    NoOperationHooks hooks;
    for (auto _ : state) shell::route_page_call(w.app, w.handlers, w.call(), hooks);
}
BENCHMARK(BM_StoreGetRoutedPageCall)->Repetitions(9)->ReportAggregatesOnly(true);

// The store's own share: the same read without the dispatcher.
void BM_StorageGetDirect(benchmark::State& state) {
    auto& w = world();
    // No Invocation, table lookup or responder here. Taking this figure from
    // BM_StoreGetInvokeHandler's leaves roughly what the dispatch adds.
    for (auto _ : state) benchmark::DoNotOptimize(storage::store_get(*w.storage, "theme"));
}
BENCHMARK(BM_StorageGetDirect)->Repetitions(9)->ReportAggregatesOnly(true);

// The dispatcher's share: a row that reads the same argument and the same
// state and answers null.
void BM_DispatchOnly(benchmark::State& state) {
    auto& w = world();
    commands::CommandTable table;
    // The row carries the name that World::call() asks for, so the same Invocation finds it in
    // this one-row table.
    table.add("store_get", commands::Mode::Sync, [](commands::Call& call) {
        auto key = call.text("key");
        auto& store = call.state<storage::Storage>("storage");
        // Without these two uses the compiler could discard the argument and state lookups, which
        // are what the row is there to cost.
        benchmark::DoNotOptimize(key);
        benchmark::DoNotOptimize(&store);
        return commands::Answer::success();
    });
    for (auto _ : state)
        benchmark::DoNotOptimize(
            commands::invoke_handler(w.app, table, testing::test_runtime(), w.call()));
}
BENCHMARK(BM_DispatchOnly)->Repetitions(9)->ReportAggregatesOnly(true);

// The dispatcher alone: an unknown name is looked up and given back.
void BM_UnknownName(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) {
        auto inv = w.call();
        // One letter more than the real name, looked up in the full table. The renaming is timed
        // too, but it is a short string assignment.
        inv.command = "store_gets";
        benchmark::DoNotOptimize(
            commands::invoke_handler(w.app, w.table, testing::test_runtime(), std::move(inv)));
    }
}
BENCHMARK(BM_UnknownName)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

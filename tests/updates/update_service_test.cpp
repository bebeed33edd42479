/*
 * Checks how an update attempt is recorded, judged against the running version and stored, and how
 * long dictation holds an install back. An Attempt travels as JSON: attempt_to_json writes it,
 * store_update_attempt keeps it under one key, and read_attempt turns it back or refuses it.
 * evaluate_attempt returns both an outcome and the record to keep. The time is passed in as a
 * plain number where limits are tested, so no test has to wait.
 */
#include "updates/update_service.h"

#include <gtest/gtest.h>

#include "environment/environment.h"
#include "storage/storage.h"
#include "support/fake_app.h"
#include "support/sim_clock.h"
#include "support/temp_home.h"
#include "window/window_state.h"

using namespace quillmorne;
using namespace quillmorne::testing;
using updates::Attempt;
using updates::AttemptOutcome;
using util::Json;

namespace {

// Unwraps without a check, so the text must be valid JSON. The refused records below all parse,
// and it is read_attempt that turns them down.
Json parse(const char* text) { return util::parse_strict(text).value(); }

TEST(ReadAttempt, AcceptsOnlyWellFormedRecords) {
    auto full = updates::read_attempt(parse(
        R"({"fromVersion":"0.8.0","targetVersion":"0.9.0","failures":2,"exhaustedAtMs":null,"pending":true,"x":1})"));
    ASSERT_TRUE(full);
    EXPECT_EQ(*full, (Attempt{"0.8.0", "0.9.0", 2, std::nullopt, true}));

    // Both numbers sit at the top of their range, 2^32 - 1 and 2^64 - 1. The second would not
    // survive a detour through double.
    auto exhausted = updates::read_attempt(parse(
        R"({"fromVersion":"a","targetVersion":"b","failures":4294967295,"exhaustedAtMs":18446744073709551615,"pending":false})"));
    ASSERT_TRUE(exhausted);
    EXPECT_EQ(exhausted->failures, 4294967295u);
    EXPECT_EQ(exhausted->exhausted_at_ms, 18446744073709551615ull);

    // Nothing is converted to fit: "1" and 1.0 do not pass as the integer 1, nor the text "true"
    // as a boolean. 4294967296 is one more than 32 bits hold and must be refused, not wrapped to
    // 0.
    for (
        const char* bad : {
            "null",
            "true",
            "3",
            R"("x")",
            "[]",
            R"({"targetVersion":"b","failures":0,"pending":true})",
            R"({"fromVersion":"a","targetVersion":"b","pending":true})",
            R"({"fromVersion":"a","targetVersion":"b","failures":"1","pending":true})",
            R"({"fromVersion":"a","targetVersion":"b","failures":-1,"pending":true})",
            R"({"fromVersion":"a","targetVersion":"b","failures":1.0,"pending":true})",
            R"({"fromVersion":"a","targetVersion":"b","failures":4294967296,"pending":true})",
            R"({"fromVersion":"a","targetVersion":"b","failures":1,"pending":"true"})",
            R"({"fromVersion":"a","targetVersion":"b","failures":1})",
            R"({"fromVersion":1,"targetVersion":"b","failures":1,"pending":true})",
            R"({"fromVersion":"a","targetVersion":"b","failures":1,"pending":true,"exhaustedAtMs":-5})",
        }) {
        EXPECT_FALSE(updates::read_attempt(parse(bad))) << bad;
    }
}

TEST(AttemptJson, KeepsTheMemberOrderAndRoundTrips) {
    const Attempt a{"0.9.0", "0.9.1", 3, 1234, false};
    const auto json = updates::attempt_to_json(a);
    // Comparing the dumped text rather than parsed values is what pins the member order.
    EXPECT_EQ(
        json.dump(),
        R"({"fromVersion":"0.9.0","targetVersion":"0.9.1","failures":3,"exhaustedAtMs":1234,"pending":false})");
    EXPECT_EQ(updates::read_attempt(json), a);
}

// stored goes into evaluate_attempt; store_back and outcome are expected out. An empty store_back
// means that no record is kept.
struct DecisionCase {
    std::string name;
    std::optional<Attempt> stored;
    std::optional<Attempt> store_back;
    AttemptOutcome outcome;
};

class Decision : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(Decision, Table) {
    const auto& c = GetParam();
    // The same version and time serve every row, so a 777 in store_back was set by this call.
    const auto d = updates::evaluate_attempt(c.stored, "0.9.0", 777);
    EXPECT_EQ(d.store_back, c.store_back);
    EXPECT_EQ(d.outcome, c.outcome);
}

// A pending record whose fromVersion is still the running version counts as one more failure and
// is settled with pending false. The third failure also notes the time: 2 becomes 3 with 777,
// while 1 becomes 2 with none. The count stops at 4294967295 instead of wrapping, yet its time
// moves from 5 to 777. A settled record stays unchanged for the same version and is dropped for
// another. Case names become test names, so they must be unique.
INSTANTIATE_TEST_SUITE_P(
    Table, Decision,
    ::testing::Values(
        DecisionCase{"none", std::nullopt, std::nullopt, AttemptOutcome::Nothing},
        DecisionCase{"updated", Attempt{"0.8.0", "0.9.0", 0, std::nullopt, true}, std::nullopt,
                     AttemptOutcome::UpdatedFrom},
        DecisionCase{"did_not_take", Attempt{"0.9.0", "0.9.1", 1, std::nullopt, true},
                     Attempt{"0.9.0", "0.9.1", 2, std::nullopt, false}, AttemptOutcome::DidNotTake},
        DecisionCase{"third_failure_pauses", Attempt{"0.9.0", "0.9.1", 2, std::nullopt, true},
                     Attempt{"0.9.0", "0.9.1", 3, 777, false}, AttemptOutcome::DidNotTake},
        DecisionCase{"saturates", Attempt{"0.9.0", "0.9.1", 4294967295u, 5, true},
                     Attempt{"0.9.0", "0.9.1", 4294967295u, 777, false},
                     AttemptOutcome::DidNotTake},
        DecisionCase{"settled_same_version", Attempt{"0.9.0", "0.9.1", 3, 5, false},
                     Attempt{"0.9.0", "0.9.1", 3, 5, false}, AttemptOutcome::Nothing},
        DecisionCase{"settled_other_version", Attempt{"0.8.0", "0.9.0", 1, std::nullopt, false},
                     std::nullopt, AttemptOutcome::Nothing},
        // targetVersion is carried along, never compared; versions compare byte for byte.
        DecisionCase{"trailing_blank_differs", Attempt{"0.9.0 ", "x", 0, std::nullopt, true},
                     std::nullopt, AttemptOutcome::UpdatedFrom}),
    [](const auto& info) { return info.param.name; });

TEST(RandomDuration, ClampsTheRandomNumber) {
    using std::chrono::seconds;
    // duration_cast cuts off the fraction: 0.999999 of the 60 second span gives 119999.94 ms, seen
    // here as 119999.
    const auto between = [](double x) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   updates::random_duration_between(seconds(60), seconds(120), x))
            .count();
    };
    EXPECT_EQ(between(0.0), 60000);
    EXPECT_EQ(between(-3.0), 60000);
    EXPECT_EQ(between(0.5), 90000);
    EXPECT_EQ(between(1.0), 119999);  // clamped to 0.999999
    EXPECT_EQ(between(std::nan("")), 60000);
    for (int i = 0; i < 1000; ++i) {
        const double u = updates::random_unit();
        ASSERT_GE(u, 0.0);
        ASSERT_LT(u, 1.0);
    }
}

TEST(StoreUpdateAttempt, WritesOrDeletesTheKey) {
    TempHome home;
    auto sim = make_sim();
    auto store =
        storage::Storage::open(environment::data_dir() / "quillmorne.db", sim.clock).value();
    updates::store_update_attempt(*store, Attempt{"0.9.0", "0.9.1", 1, std::nullopt, false});
    EXPECT_EQ(updates::read_attempt(store->get(updates::kAttemptKey)),
              (Attempt{"0.9.0", "0.9.1", 1, std::nullopt, false}));
    // An empty attempt removes the record, and a missing key then reads as JSON null.
    updates::store_update_attempt(*store, std::nullopt);
    EXPECT_TRUE(store->get(updates::kAttemptKey).is_null());
    updates::store_update_attempt(*store, std::nullopt);  // deleting a missing key is harmless
}

TEST(UpdateServiceState, StartsDisabledOrIdle) {
    updates::UpdateService off({"0.9.0", std::nullopt, std::nullopt, std::nullopt, 0, false});
    EXPECT_EQ(off.phase(), updates::UpdatePhase::Disabled);
    EXPECT_EQ(updates::update_status_json(off.status())["phase"], "disabled");
    // An error handed over at the start is reported, but the phase is Idle all the same.
    updates::UpdateService on({"0.9.0", std::nullopt, "0.8.0", "install_failed", 42, true});
    EXPECT_EQ(on.phase(), updates::UpdatePhase::Idle);
    EXPECT_EQ(on.updated_from(), "0.8.0");
    EXPECT_EQ(on.error(), "install_failed");
    EXPECT_EQ(on.next_check_ms(), 42);
}

}  // namespace

namespace quillmorne::updates {
namespace {

TEST(DictationHold, ReadsTheOverlayActivityOfTheApp) {
    auto sim = testing::make_sim();
    testing::FakeApp app;
    const std::int64_t now = 10'000'000;
    EXPECT_FALSE(dictation_in_progress(app, now));  // no window state: nothing holds back
    auto state = std::make_shared<window::WindowState>(sim.clock);
    app.manage(state);
    state->last_overlay_activity_ms.store(now);
    EXPECT_FALSE(dictation_in_progress(app, now));  // not shown
    // This hold does not need the overlay to be shown. It lasts until 1,200,000 ms after the last
    // activity, with the end excluded.
    EXPECT_TRUE(install_held_back_by_dictation(app, now + 1'199'999));
    state->overlay_active.store(true);
    // Needs both a shown overlay and activity less than 600,000 ms old, so an overlay left open
    // does not count as dictation forever.
    EXPECT_TRUE(dictation_in_progress(app, now + 599'999));
    EXPECT_FALSE(dictation_in_progress(app, now + 600'000));
    EXPECT_FALSE(install_held_back_by_dictation(app, now + 1'200'000));
}

}  // namespace
}  // namespace quillmorne::updates

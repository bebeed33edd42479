// The meeting store's page commands through the command table: a real
// AuthState signed in against the service stand-in (two accounts), the real
// store in a temporary data folder, and a fake app that records which window
// each event went to.

#include "commands/commands.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "auth/auth_state.h"
#include "meeting/store/meeting_store.h"
#include "runtime/runtime.h"
#include "standin/profile.h"
#include "standin/standin.h"
#include "support/fake_app.h"
#include "support/sim_clock.h"
#include "support/temp_home.h"

namespace quillmorne::meeting::store {
namespace {

namespace fs = std::filesystem;
using util::Json;

// Sends page commands through the real command table and checks both the replies and what reaches
// the database. The fixture signs accounts in against a local server, hands the auth state and the
// store to the fake app, and call() turns a command into a reply by waiting on its responder.
// Tests look past the replies where needed: rows() counts rows of all accounts through its own
// SQLite connection, and LabelledApp keeps the events. Commands run on a shared runtime, so
// recorded state is read under a lock.
const std::string kStorage = kStorageError;
const std::string kSignIn = kSignInRequired;

// Built on first use and shared by the tests of this process, with the worker and thread counts
// the runtime class itself defines.
runtime::AsyncRuntime& command_runtime() {
    static runtime::AsyncRuntime rt(runtime::AsyncRuntime::kCommandWorkers,
                                    runtime::AsyncRuntime::kBlockingThreads);
    return rt;
}

// Records the window label of every event sent to one window.
class LabelledApp : public testing::FakeApp {
  public:
    // Keeps the event, then passes it on to the base class. The lock is released before that call,
    // so the base never runs while this mutex is held.
    shell::Status emit_to(const std::string& label, const std::string& event,
                          const Json& payload) override {
        {
            std::lock_guard lock(mutex_);
            sent_.push_back({label, event, payload});
        }
        return FakeApp::emit_to(label, event, payload);
    }
    struct Sent {
        std::string label, event;
        Json payload;
    };
    // Returns a copy, so a test can look through it while workers may still add events.
    std::vector<Sent> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Sent> sent_;
};

class StoreCommands : public ::testing::Test {
  protected:
    StoreCommands() {
        // Started before the profile and client options are made, since both are derived from the
        // running server.
        server_.start();
        server_.add_account(
            standin::Account{"subject-bob", "bob@example.test", "Bob", "pw", {}, {}, {}});
        // The auth state judges time by this clock, so it begins at the real date and not at an
        // arbitrary simulated one.
        sim_.clock->set_unix_ms(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
        profile_ = standin::profile_for(server_);
        auth::AuthDeps deps;
        deps.clock = sim_.clock;
        deps.keychain = sim_.keychain;
        deps.clients = std::make_shared<net::ClientFactory>(standin::client_options_for(server_));
        // Reads the member through this, so the fixture must outlive any use of the auth state.
        deps.profile = [this] { return profile_; };
        deps.process = sim_.services.process;
        auth_ = std::make_shared<auth::AuthState>(std::move(deps));
        store_ = std::make_shared<MeetingStore>(data_dir() / "meetings.db", data_dir(), sim_.clock);
        // Commands find the auth state and the store through the app. The fixture keeps its own
        // pointers for tests that go around the command table.
        app_.manage(auth_);
        app_.manage(store_);
        table_ = commands::build_command_table();
    }

    fs::path data_dir() const { return home_.path() / "data"; }

    // Skips the browser: tokens come straight from the server and are committed under a freshly
    // begun sign-in. A second call switches accounts without signing out first.
    void sign_in(const std::string& subject) {
        auto t = server_.issue_tokens(subject);
        auth::BrowserTokens tokens{t.access_token, t.refresh_token, "Bearer", t.expires_in};
        auto status = auth_->commit_sign_in(profile_, tokens, auth_->begin_sign_in());
        ASSERT_TRUE(status) << status.error();
    }

    // When ok is false, value holds the error the page would see.
    struct Reply {
        bool ok;
        Json value;
    };
    // Sends one command and waits for its answer. A missing answer is recorded as a failure and
    // returned as not ok, so the calling test goes on with a usable value.
    Reply call(const std::string& command, Json args = Json::object()) {
        auto responder = std::make_shared<testing::RecordingResponder>();
        EXPECT_TRUE(
            commands::invoke_handler(app_, table_, command_runtime(),
                                     testing::make_call(command, std::move(args), responder)));
        auto reply = responder->take();
        if (!reply) {
            ADD_FAILURE() << command << " did not answer";
            return {false, Json()};
        }
        return {reply->ok, std::move(reply->value)};
    }

    // Counts the meetings of all accounts, which no command reports. A query that fails also gives
    // 0.
    std::size_t rows() {
        // Opening a missing database would create it, and tests check that no file appears.
        if (!fs::exists(data_dir() / "meetings.db")) return 0;
        sqlite3* db = nullptr;
        sqlite3_open((data_dir() / "meetings.db").c_str(), &db);
        sqlite3_stmt* stmt = nullptr;
        std::size_t n = 0;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM meetings", -1, &stmt, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            n = static_cast<std::size_t>(sqlite3_column_int64(stmt, 0));
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return n;
    }

    // A complete, valid record with the six fields a save needs; tests change or remove one field
    // at a time.
    static Json record(const std::string& id, Json data = Json{{"lines", Json::array()}}) {
        return Json{{"id", id},        {"title", "Planning"}, {"startedAt", 1000},
                    {"durationMs", 5}, {"summary", "s"},      {"data", std::move(data)}};
    }

    // Declared first and so destroyed last: the store and the auth state are gone before their
    // folder is removed.
    testing::TempHome home_;
    standin::Server server_{standin::make_test_authority()};
    platform::sim::SimPlatform sim_ = testing::make_sim();
    environment::PublicEnvironment profile_;
    std::shared_ptr<auth::AuthState> auth_;
    std::shared_ptr<MeetingStore> store_;
    LabelledApp app_;
    commands::CommandTable table_;
};

TEST_F(StoreCommands, SignedOutEveryRowAsksForSignInExceptRejectedIds) {
    struct Case {
        const char* command;
        Json args;
        bool ok;
        Json value;
    };
    // The first five rows need an account. In the last two the id holds characters that no stored
    // id may have, so the answer is an empty success that does not depend on being signed in.
    const Case cases[] = {
        {"meeting_store_save", Json{{"record", record("m1")}}, false, kSignIn},
        {"meeting_store_list", Json::object(), false, kSignIn},
        {"meeting_store_get", Json{{"id", "m1"}}, false, kSignIn},
        {"meeting_store_delete", Json{{"id", "m1"}}, false, kSignIn},
        {"meeting_store_search", Json{{"query", "x"}}, false, kSignIn},
        {"meeting_store_get", Json{{"id", "a.b"}}, true, nullptr},
        {"meeting_store_delete", Json{{"id", "../x"}}, true, nullptr},
    };
    for (const auto& c : cases) {
        auto r = call(c.command, c.args);
        EXPECT_EQ(r.ok, c.ok) << c.command;
        EXPECT_EQ(r.value, c.value) << c.command;
    }
    // The store was constructed but no command got as far as opening it, so there is no file.
    EXPECT_FALSE(fs::exists(data_dir() / "meetings.db"));
    EXPECT_TRUE(app_.sent().empty());
}

TEST_F(StoreCommands, TwoAccountsKeepTheirOwnMeetings) {
    sign_in(standin::Server::default_account().subject);
    ASSERT_TRUE(
        call("meeting_store_save",
             Json{{"record",
                   record("m1",
                          Json{{"lines",
                                {{{"name", "Ann"}, {"text", "budget talk"}, {"start_ms", 42}}}}})}})
            .ok);
    // One save sends one event, to the main window only, with the meeting's id as payload.
    auto sent = app_.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].label, "main");
    EXPECT_EQ(sent[0].event, "meeting://saved");
    EXPECT_EQ(sent[0].payload, "m1");

    auto list = call("meeting_store_list");
    ASSERT_TRUE(list.ok);
    ASSERT_EQ(list.value.size(), 1u);
    // The record names no participants; they are gathered from the speakers of its lines.
    EXPECT_EQ(list.value[0]["meta"]["participants"], Json::array({"Ann"}));
    // Matches despite the different case, puts the speaker's name before the text and takes atMs
    // from start_ms. Comparing the dumped text also fixes the order of the keys.
    EXPECT_EQ(call("meeting_store_search", Json{{"query", "BUDGET"}}).value.dump(),
              R"([{"id":"m1","kind":"line","text":"Ann: budget talk","atMs":42}])");

    // The other account sees none of it and keeps its own row of the same id.
    sign_in("subject-bob");
    EXPECT_EQ(call("meeting_store_list").value, Json::array());
    EXPECT_TRUE(call("meeting_store_get", Json{{"id", "m1"}}).value.is_null());
    EXPECT_EQ(call("meeting_store_search", Json{{"query", "budget"}}).value, Json::array());
    ASSERT_TRUE(call("meeting_store_save", Json{{"record", record("m1")}}).ok);
    // Two rows with the id m1 exist now, so a row is identified by account and id together.
    EXPECT_EQ(rows(), 2u);
    ASSERT_TRUE(call("meeting_store_delete", Json{{"id", "m1"}}).ok);
    // Bob's delete took his row and left the other account's.
    EXPECT_EQ(rows(), 1u);

    sign_in(standin::Server::default_account().subject);
    // Bob's save under the same id did not overwrite the first account's data.
    EXPECT_EQ(call("meeting_store_get", Json{{"id", "m1"}}).value["lines"][0]["text"],
              "budget talk");
}

TEST_F(StoreCommands, BadRecordsAreRefusedAndNothingIsWritten) {
    sign_in(standin::Server::default_account().subject);
    // Replaces one field of a valid record, so a refusal can come from that field alone.
    auto with = [](const char* key, Json value) {
        Json r = record("m1");
        r[key] = std::move(value);
        return r;
    };
    Json missing_data = record("m1");
    missing_data.erase("data");
    struct Case {
        const char* name;
        Json record;
        std::string error_prefix;  // the shell's argument error or the storage error
    };
    const std::string argument = "invalid args `record` for command `meeting_store_save`";
    // Argument errors come from reading the record, storage errors from the rules for its content.
    // The large start is 2 to the power of 63, one above the greatest signed 64-bit value. The
    // oversize data is a string of exactly the limit, which its two JSON quotes push over.
    const Case cases[] = {
        {"fraction start", with("startedAt", 1.5), argument},
        {"text start", with("startedAt", "1"), argument},
        {"start above i64", with("startedAt", 9223372036854775808ULL), argument},
        {"numeric title", with("title", 5), argument},
        {"missing data", missing_data, argument},
        {"five values", Json::array({"m1", "t", 1, 2, "s"}), argument},
        {"invalid id", with("id", "a b"), kStorage},
        {"long id", with("id", std::string(65, 'x')), kStorage},
        {"data too large", with("data", std::string(kMaxDataBytes, 'x')), kStorage},
    };
    for (const auto& c : cases) {
        auto r = call("meeting_store_save", Json{{"record", c.record}});
        EXPECT_FALSE(r.ok) << c.name;
        // Stops here if the error is no string, as reading it as one would throw.
        ASSERT_TRUE(r.value.is_string()) << c.name;
        EXPECT_EQ(r.value.get<std::string>().rfind(c.error_prefix, 0), 0u)
            << c.name << ": " << r.value.dump();
    }
    EXPECT_EQ(rows(), 0u);
    // A refused save must not announce a meeting either.
    EXPECT_TRUE(app_.sent().empty());

    // The array form of six values is a record.
    ASSERT_TRUE(call("meeting_store_save",
                     Json{{"record", Json::array({"m2", "t", -3, -5, "s", {{"b", 1}, {"a", 2}}})}})
                    .ok);
    auto list = call("meeting_store_list").value;
    EXPECT_EQ(list[0]["startedAt"], -3);
    // A negative duration is stored as 0, while the negative start above is kept as given.
    EXPECT_EQ(list[0]["durationMs"], 0);
    // The keys went in as b, a and come back as a, b: stored data has its keys sorted.
    EXPECT_EQ(call("meeting_store_get", Json{{"id", "m2"}}).value.dump(), R"({"a":2,"b":1})");
}

TEST_F(StoreCommands, OversizeQueriesAreRefusedAfterTheSessionCheck) {
    const Json huge{{"query", std::string(kMaxDataBytes + 1, 'q')}};
    // Signed out, the same query gets the sign-in error, so its size is not looked at before the
    // session.
    EXPECT_EQ(call("meeting_store_search", huge).value, kSignIn);
    sign_in(standin::Server::default_account().subject);
    auto r = call("meeting_store_search", huge);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, kStorage);
    EXPECT_EQ(call("meeting_store_search", Json{{"query", " q "}}).value, Json::array());
}

// Many calls made one after another without waiting, as a page does: they
// must take effect in call order, and each read must see the writes made
// before it. A model of the store gives every answer.
TEST_F(StoreCommands, PipelinedCallsTakeEffectInCallOrder) {
    sign_in(standin::Server::default_account().subject);
    const std::vector<std::string> ids = {"c1", "c2", "c3", "c4", "c5"};
    for (const unsigned seed : {1u, 2u}) {
        SCOPED_TRACE(seed);
        // The standard fixes this generator's sequence, so a failing seed gives the same calls on
        // every machine.
        std::mt19937 rng(seed);
        std::map<std::string, int> model;  // id -> saved version
        for (const auto& id : ids) model.erase(id);
        // Both rounds use one store, so the second has to clear what the first left. Deleting an
        // id that has no row also succeeds.
        for (const auto& id : ids) ASSERT_TRUE(call("meeting_store_delete", Json{{"id", id}}).ok);
        struct Sent {
            std::shared_ptr<testing::RecordingResponder> responder;
            Json expected;  // the answer a read must give; discarded for writes
            bool read;
        };
        std::vector<Sent> sent;
        for (int n = 0; n < 250; ++n) {
            // Five ids for 250 calls make reads and writes of the same meeting follow each other
            // closely, which is where a wrong order shows.
            const std::string& id = ids[rng() % ids.size()];
            std::string command;
            Json args;
            Json expected;
            bool read = false;
            // Two of the four values save, one deletes and one reads, so about half the calls are
            // saves.
            switch (rng() % 4) {
                case 0:
                case 1:
                    command = "meeting_store_save";
                    // The call's number serves as the version, so no two saves in a round look
                    // alike and a read of an older one is noticed.
                    args = Json{{"record", record(id, Json{{"v", n}})}};
                    model[id] = n;
                    break;
                case 2:
                    command = "meeting_store_delete";
                    args = Json{{"id", id}};
                    model.erase(id);
                    break;
                default:
                    command = "meeting_store_get";
                    args = Json{{"id", id}};
                    // Worked out when the call is sent: the read must answer with the state left
                    // by the calls before it, even if later writes are already waiting.
                    expected = model.count(id) ? Json{{"v", model[id]}} : Json(nullptr);
                    read = true;
            }
            auto responder = std::make_shared<testing::RecordingResponder>();
            ASSERT_TRUE(commands::invoke_handler(app_, table_, command_runtime(),
                                                 testing::make_call(command, args, responder)));
            // The responder is kept and not waited for, so the next call goes out while this one
            // may still be running.
            sent.push_back({responder, expected, read});
        }
        for (std::size_t n = 0; n < sent.size(); ++n) {
            auto reply = sent[n].responder->take();
            ASSERT_TRUE(reply) << n;
            ASSERT_TRUE(reply->ok) << n << ": " << reply->value.dump();
            // Writes are only checked for success; their effect shows in later reads and in the
            // final list.
            if (sent[n].read) {
                EXPECT_EQ(reply->value, sent[n].expected) << "call " << n;
            }
        }
        // The list, called last, sees exactly the meetings the model holds.
        auto list = call("meeting_store_list");
        ASSERT_TRUE(list.ok);
        std::vector<std::string> listed;
        for (const auto& entry : list.value) listed.push_back(entry["id"]);
        // The map hands out its ids in sorted order, so the listed ones are sorted before the two
        // are compared.
        std::sort(listed.begin(), listed.end());
        std::vector<std::string> kept;
        for (const auto& [id, version] : model) kept.push_back(id);
        EXPECT_EQ(listed, kept);
    }
}

TEST_F(StoreCommands, RowsAreKeptUnderTheAccountScopeKey) {
    sign_in(standin::Server::default_account().subject);
    ASSERT_TRUE(call("meeting_store_save", Json{{"record", record("m1")}}).ok);
    const auto key = scope_key_for_subject(standin::Server::default_account().subject);
    // Asks the store directly with the derived key, which shows that the command saved under that
    // key and no other name for the account.
    EXPECT_FALSE(store_->get(key, "m1")->is_null());
    // Its recording folder goes with the row.
    const auto folder = *store_->recording_dir(key, "m1");
    // The inner folder makes the recording folder non-empty, so the delete has to remove a whole
    // tree.
    fs::create_directories(folder / "frames");
    ASSERT_TRUE(call("meeting_store_delete", Json{{"id", "m1"}}).ok);
    EXPECT_FALSE(fs::exists(folder));
    // The folder above stays, because it can hold the recordings of other meetings.
    EXPECT_TRUE(fs::exists(folder.parent_path()));
}

}  // namespace
}  // namespace quillmorne::meeting::store

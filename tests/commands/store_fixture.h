/*
 * Runs commands through the real dispatcher against a real SQLite settings file and lets a test
 * inspect both the answer and the file. SetUp opens the store and builds the hook manager, then
 * hands both to the fake app, where the command rows find them. call() sends one command and
 * reports what its responder recorded, while snapshot() reads the database without going through
 * the store. A derived fixture has to run this SetUp before its own and this TearDown after its
 * own.
 */
#pragma once
// The fake shell with the real settings store (in a temporary HOME, one per
// test) and a keyboard hook manager whose hook thread only counts its starts.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "keyboard/hook_manager.h"
#include "storage/storage.h"
#include "support/fake_app.h"
#include "support/sim_clock.h"
#include "support/temp_home.h"
#include "test_runtime.h"

namespace quillmorne::testing {

class StoreFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        db_path_ = home_.path() / "quillmorne.db";
        auto opened = storage::Storage::open(db_path_, sim_.clock);
        ASSERT_TRUE(opened.ok()) << opened.error();
        storage_ = *opened;
        hook_starts_ = std::make_shared<std::atomic<int>>(0);
        // The lambda holds its own reference to the counter, so a hook thread can still count its
        // start whatever happens to the fixture's pointer.
        manager_ = std::make_shared<keyboard::KeyboardHookManager>(
            sim_.clock,
            [starts = hook_starts_](std::shared_ptr<keyboard::HookShared> shared,
                                    keyboard::HookReporter report, std::stop_token stop) {
                ++*starts;
                keyboard::idle_hook_thread(std::move(shared), std::move(report), stop);
            });
        app_.manage(storage_);
        app_.manage(manager_);
        table_ = commands::build_command_table();
    }

    void TearDown() override { manager_->stop(); }

    // Here handled is the dispatcher's return value, and answers counts the replies recorded. With
    // no reply, ok is false and value is null, so answers is what tells silence from a refusal
    // that carries null.
    struct Reply {
        bool handled;
        bool ok;
        Json value;
        int answers;
    };

    Reply call(const std::string& command, Json args = Json::object(), bool raw = false) {
        auto responder = std::make_shared<RecordingResponder>();
        auto inv = make_call(command, std::move(args), responder);
        inv.raw_payload = raw;
        bool handled =
            commands::invoke_handler(app_, table_, testing::test_runtime(), std::move(inv));
        auto reply = responder->take();
        if (!reply) return {handled, false, Json(), responder->answers()};
        return {handled, reply->ok, std::move(reply->value), responder->answers()};
    }

    // Every row of the settings table, read through a connection of its own.
    std::vector<std::string> snapshot() const {
        std::vector<std::string> rows;
        sqlite3* db = nullptr;
        // SQLite usually hands back a handle even when opening fails, so the failure path closes
        // it too.
        if (sqlite3_open_v2(db_path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "cannot open " << db_path_;
            sqlite3_close(db);
            return rows;
        }
        sqlite3_stmt* stmt = nullptr;
        // Sorting by key makes two snapshots comparable with ==. Including updated_at means that a
        // rewrite of the same value still shows if it moved the timestamp.
        sqlite3_prepare_v2(db, "SELECT key, value_json, updated_at FROM app_settings ORDER BY key",
                           -1, &stmt, nullptr);
        while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < 3; ++i) {
                const auto* text = sqlite3_column_text(stmt, i);
                row.append(text ? reinterpret_cast<const char*>(text) : "<null>",
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
                // The separator keeps column borders visible: without it, "ab" followed by "c"
                // would equal "a" followed by "bc".
                row += '\x1f';
            }
            rows.push_back(std::move(row));
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return rows;
    }

    TempHome home_;
    platform::sim::SimPlatform sim_ = make_sim();
    FakeApp app_;
    commands::CommandTable table_;
    std::filesystem::path db_path_;
    std::shared_ptr<storage::Storage> storage_;
    std::shared_ptr<keyboard::KeyboardHookManager> manager_;
    std::shared_ptr<std::atomic<int>> hook_starts_;
};

}  // namespace quillmorne::testing

#pragma once
// A fake shell with the real settings store (in a temporary HOME) and a
// keyboard hook manager whose hook thread only counts its starts.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "fake_app.h"
#include "keyboard/hook_manager.h"
#include "platform/ports.h"
#include "platform/sim/sim_platform.h"
#include "storage/storage.h"

namespace quillmorne::testing {

// HOME points at one temporary folder for the whole test program, set before
// anything resolves the data directory or the log folder.
inline const std::filesystem::path& test_home() {
    static const std::filesystem::path home = [] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "qm-commands-XXXXXX").string();
        const char* made = mkdtemp(pattern.data());
        if (made == nullptr) std::abort();
        setenv("HOME", made, 1);
        platform::install_ports(platform::sim::make_sim_platform().ports);
        return std::filesystem::path(made);
    }();
    return home;
}

class StoreFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        test_home();
        dir_ = test_home() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::remove_all(dir_);
        db_path_ = dir_ / "quillmorne.db";
        auto opened = storage::Storage::open(db_path_, platform::ports().clock);
        ASSERT_TRUE(opened.ok()) << opened.error();
        storage_ = *opened;
        hook_starts_ = std::make_shared<std::atomic<int>>(0);
        manager_ = std::make_shared<keyboard::KeyboardHookManager>(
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
        if (sqlite3_open_v2(db_path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "cannot open " << db_path_;
            sqlite3_close(db);
            return rows;
        }
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, "SELECT key, value_json, updated_at FROM app_settings ORDER BY key",
                           -1, &stmt, nullptr);
        while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < 3; ++i) {
                const auto* text = sqlite3_column_text(stmt, i);
                row.append(text ? reinterpret_cast<const char*>(text) : "<null>",
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
                row += '\x1f';
            }
            rows.push_back(std::move(row));
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return rows;
    }

    FakeApp app_;
    commands::CommandTable table_;
    std::filesystem::path dir_, db_path_;
    std::shared_ptr<storage::Storage> storage_;
    std::shared_ptr<keyboard::KeyboardHookManager> manager_;
    std::shared_ptr<std::atomic<int>> hook_starts_;
};

}  // namespace quillmorne::testing

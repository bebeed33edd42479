// Every registered command fed random and hostile arguments: each call is
// answered exactly once, nothing crashes or hangs, and a call that fails
// leaves the settings table as it was.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "store_fixture.h"
#include "util/json.h"

namespace quillmorne::commands {
namespace {

// Aborts the program when one command has not returned in time: a hang is a
// failure, and it should say which command hung instead of waiting for the
// test runner. The limit is per call, so a slow machine running the whole
// loop slowly is not taken for a hang.
class Watchdog {
  public:
    explicit Watchdog(std::chrono::seconds limit)
        : limit_(limit), thread_([this] {
              std::unique_lock lock(mutex_);
              while (!done_) {
                  const auto started = started_;
                  if (!cv_.wait_until(lock, started + limit_,
                                      [&] { return done_ || started_ != started; })) {
                      std::fprintf(stderr, "fuzz: %s did not return within %lld s\n",
                                   current_.c_str(), static_cast<long long>(limit_.count()));
                      std::abort();
                  }
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

    // Marks the start of the next call.
    void starting(const std::string& name) {
        {
            std::lock_guard lock(mutex_);
            current_ = name;
            started_ = std::chrono::steady_clock::now();
        }
        cv_.notify_all();
    }

  private:
    const std::chrono::seconds limit_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;                          // guarded by mutex_
    std::string current_ = "the first command";  // guarded by mutex_
    std::chrono::steady_clock::time_point started_ =
        std::chrono::steady_clock::now();  // guarded by mutex_
    std::thread thread_;
};

class Hostile {
  public:
    explicit Hostile(std::uint64_t seed) : rng_(seed) {}

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

    Json value(int depth = 0) {
        switch (pick(depth > 2 ? 8 : 13)) {
            case 0:
                return nullptr;
            case 1:
                return chance(0.5);
            case 2:
                return pick(11) - 5;
            case 3: {
                static const Json huge[] = {std::numeric_limits<std::int64_t>::min(),
                                            std::numeric_limits<std::int64_t>::max(),
                                            std::numeric_limits<std::uint64_t>::max(),
                                            std::uint64_t{1} << 32, -1};
                return huge[pick(5)];
            }
            case 4: {
                static const double floats[] = {
                    1.5, 2.0, 1e308, -1e308, -0.0, 1e-300, 18446744073709551616.0};
                return floats[pick(7)];
            }
            case 5:
                return short_text();
            case 6:
                return invalid_utf8();
            case 7:
                return long_text();
            case 8:
                return Json::array({value(depth + 1)});
            case 9: {
                Json a = Json::array();
                for (int i = pick(4); i > 0; --i) a.push_back(value(depth + 1));
                return a;
            }
            case 10:
            case 11: {
                Json o = Json::object();
                o.get_ref<Json::object_t&>().reserve(4);
                for (int i = pick(4); i > 0; --i) o[short_text()] = value(depth + 1);
                return o;
            }
            default:
                return Json::array({short_text(), pick(3), nullptr});  // a record's array form
        }
    }

    std::string short_text() {
        static const char* texts[] = {"",
                                      " ",
                                      "theme",
                                      "store_get",
                                      "serverBaseUrl",
                                      "cloudAi.apiKey",
                                      "localAsr.x",
                                      "device:x",
                                      "user:0123456789abcdef:theme",
                                      "selectedMic",
                                      "studio.shortcut.flow",
                                      "kind",
                                      "timing",
                                      "runtime",
                                      "a\tb\nc",
                                      "\xF0\x9F\x8E\x99",
                                      "alice@example.com"};
        std::string s = texts[pick(static_cast<int>(std::size(texts)))];
        if (chance(0.1)) s.push_back('\0');
        return s;
    }

    std::string invalid_utf8() {
        static const char* bad[] = {"\xC3\x28",         "\xA0\xA1", "\xE2\x28\xA1",
                                    "\xF0\x28\x8C\xBC", "\xFF",     "\xED\xA0\x80" /* surrogate */,
                                    "\xC0\xAF" /* overlong */};
        return std::string("x").append(bad[pick(static_cast<int>(std::size(bad)))]).append("y");
    }

    std::string long_text() {
        std::string s(static_cast<std::size_t>(1024) << pick(7), 'a');  // 1 KiB .. 64 KiB
        const int offset = pick(26);
        for (std::size_t i = 0; i < s.size(); ++i)
            s[i] = static_cast<char>('a' + (i * 7 + offset) % 26);
        return s;
    }

    // 10,000 levels of arrays or objects, built from the leaf outwards (moves
    // only); optionally with an invalid string at the bottom.
    Json deep(bool objects, bool bad_leaf) {
        constexpr int kDepth = 10000;
        Json v = bad_leaf ? Json(invalid_utf8()) : Json(1);
        for (int i = 0; i < kDepth; ++i) {
            Json outer = objects ? Json::object() : Json::array();
            if (objects)
                outer["a"] = std::move(v);
            else
                outer.push_back(std::move(v));
            v = std::move(outer);
        }
        return v;
    }

    // Arguments: usually an object with some of the keys the rows read.
    Json args() {
        if (chance(0.08)) return value();
        Json o = Json::object();
        // Room for every member up front: growing an object copies its
        // members, and a copy of a 10,000-level value recurses that deep.
        o.get_ref<Json::object_t&>().reserve(8);
        for (const char* key : {"key", "value", "subject", "payload"}) {
            if (!chance(0.6)) continue;
            o[key] = chance(0.3) ? Json(short_text()) : value();
        }
        if (chance(0.2)) o[short_text()] = value();
        // Deep values are costly to build: one call in ten gets one.
        if (chance(0.1)) {
            static const char* keys[] = {"key", "value", "subject", "payload"};
            o[keys[pick(4)]] = deep(chance(0.5), chance(0.2));
        }
        return o;
    }

  private:
    std::mt19937_64 rng_;
};

// The arguments' members and their types, for a failure message (a full
// dump of a 10,000-level value would recurse that deep).
std::string outline(const Json& args) {
    if (!args.is_object()) return args.type_name();
    std::string out = "{";
    for (auto it = args.begin(); it != args.end(); ++it) {
        out += util::dump_compact(Json(it.key())).substr(0, 40) + ":" + it.value().type_name();
        if (it.value().is_string())
            out += "(" + std::to_string(it.value().get_ref<const std::string&>().size()) + ")";
        out += " ";
    }
    return out + "}";
}

// Counts commits made by any other connection (the store's).
class CommitCounter {
  public:
    explicit CommitCounter(const std::filesystem::path& db) {
        if (sqlite3_open_v2(db.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
            ADD_FAILURE();
    }
    ~CommitCounter() { sqlite3_close(db_); }
    std::int64_t version() {
        sqlite3_stmt* stmt = nullptr;
        std::int64_t v = -1;
        if (sqlite3_prepare_v2(db_, "PRAGMA data_version", -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            v = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
        return v;
    }

  private:
    sqlite3* db_ = nullptr;
};

using CommandFuzz = testing::StoreFixture;

TEST_F(CommandFuzz, HostileArgumentsNeverCrashHangOrWriteOnFailure) {
    std::uint64_t seed = 20240611;
    if (const char* s = std::getenv("QM_FUZZ_SEED")) seed = std::strtoull(s, nullptr, 10);
    RecordProperty("seed", std::to_string(seed));
    Hostile gen(seed);
    CommitCounter commits(db_path_);
    const auto names = table_.names();
    ASSERT_FALSE(names.empty());

    constexpr int kRounds = 120;
    int failures = 0, successes = 0;
    {
        Watchdog watchdog(std::chrono::seconds(60));
        for (int round = 0; round < kRounds; ++round) {
            for (const auto& name : names) {
                if (name == "restart_app") continue;  // ends the app: never answers
                Json args = gen.args();
                const bool raw = gen.chance(0.03);
                const std::string shown = outline(args);
                const auto before = commits.version();
                watchdog.starting(name);
                auto r = call(name, std::move(args), raw);
                ASSERT_TRUE(r.handled) << name;
                ASSERT_EQ(r.answers, 1) << name << " " << shown;
                if (!r.ok) {
                    ++failures;
                    ASSERT_TRUE(r.value.is_string()) << name << " " << r.value.dump();
                    ASSERT_EQ(commits.version(), before)
                        << name << " wrote on failure: " << r.value.dump() << " args " << shown;
                } else {
                    ++successes;
                    if (name == "store_get" || name == "get_history_storage_key") {
                        ASSERT_EQ(commits.version(), before) << name << " wrote";
                    }
                }
            }
        }
    }
    // The mix reached both roads.
    EXPECT_GT(failures, kRounds);
    EXPECT_GT(successes, kRounds);
    // The store still answers.
    EXPECT_TRUE(call("store_set_active_account", Json{{"subject", nullptr}}).ok);
    EXPECT_TRUE(call("store_set", Json{{"key", "after-fuzz"}, {"value", 1}}).ok);
    EXPECT_EQ(call("store_get", Json{{"key", "after-fuzz"}}).value, Json(1));
}

}  // namespace
}  // namespace quillmorne::commands

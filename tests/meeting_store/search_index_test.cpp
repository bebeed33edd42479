// The search index: the indexed search answers what reading every row
// answers (a randomized corpus with the awkward cases: escapes, quotes,
// case changes that alter lengths, damaged data, ties in start times), index
// rows never go stale whoever writes the file, and older files keep every
// row and are indexed when the store opens them.

#include "meeting/store/search_index.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "meeting/store/meeting_store.h"
#include "support/sim_clock.h"
#include "support/temp_dir.h"

namespace quillmorne::meeting::store::indexed_search_test {
namespace {

namespace fs = std::filesystem;
using util::Json;

// Two accounts, so that the tests can also show that one account's rows stay out of the other's
// answers and out of its newest 500.
const std::string kAlice = scope_key_for_subject("alice");
const std::string kBob = scope_key_for_subject("bob");

// Writes through a connection of its own, so none of the store's code runs: whatever then happens
// to the index comes from the triggers kept in the file. The ASSERT here leaves this helper alone,
// and the calling test goes on.
void sql(const fs::path& db_path, const std::string& text) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "") << "\n" << text.substr(0, 200);
    // On success message is still null, which sqlite3_free accepts.
    sqlite3_free(message);
    sqlite3_close(db);
}

// Makes an SQL string literal by doubling each single quote: it's becomes 'it''s'. The text must
// hold no zero byte, since sql() passes the statement on as a C string.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

class SearchIndexTest : public ::testing::Test {
  protected:
    // The clock is set before the first call of store() can open a store with it, so the time the
    // store sees does not depend on when the test runs.
    SearchIndexTest() { sim_.clock->set_unix_ms(1700000000000); }

    fs::path data_dir() const { return dir_.path() / "data"; }
    fs::path db_path() const { return data_dir() / "meetings.db"; }
    // Opens the store at the first call, not in the constructor. A test can thus write an older
    // file with sql() first, or call store_.reset(), change the closed file and have the next call
    // open it again.
    MeetingStore& store() {
        if (!store_) store_ = std::make_unique<MeetingStore>(db_path(), data_dir(), sim_.clock);
        return *store_;
    }
    std::string scalar(const std::string& query) {
        sqlite3* db = nullptr;
        sqlite3_open(db_path().c_str(), &db);
        sqlite3_stmt* stmt = nullptr;
        std::string out = "<none>";
        if (sqlite3_prepare_v2(db, query.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            const auto* text = sqlite3_column_text(stmt, 0);
            // The text belongs to the statement, so it is copied into out before the statement is
            // finalized.
            out = text ? reinterpret_cast<const char*>(text) : "<null>";
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return out;
    }
    // Both searches, compared; the indexed answer is returned.
    Json both(const std::string& scope, const std::string& query) {
        // The indexed search goes first, so it meets the file just as the test left it, with any
        // queued rows still waiting.
        auto indexed = store().search(scope, query);
        auto every = store().search_every_row(scope, query);
        EXPECT_EQ(indexed.ok(), every.ok()) << query;
        // When both searches fail they agree, and the caller gets a null Json, whose size is 0.
        if (!indexed.ok() || !every.ok()) return Json();
        // Comparing the dumps checks the order of the hits and every field in them, not just which
        // meetings were found.
        EXPECT_EQ(indexed->dump(), every->dump()) << "query: " << Json(query).dump();
        return *indexed;
    }

    // Members are destroyed from the last to the first: the store goes before the platform whose
    // clock it was given, and before the directory that holds its open file.
    testing::TempDir dir_{"qm-meeting-search"};
    platform::sim::SimPlatform sim_ = testing::make_sim();
    std::unique_ptr<MeetingStore> store_;
};

// Words with the cases that matter: letters whose lower case differs in
// length (U+0130), a Kelvin sign, a capital sigma before and after letters,
// sharp s, quotes, backslashes, control characters and member names.
const std::vector<std::string>& vocabulary() {
    // A hex escape swallows any hex digits after it, so a literal is broken where the next letter
    // is an e; the pieces still make one word. Words are picked by position, so adding or moving
    // one changes the whole random corpus.
    static const std::vector<std::string> words = {
        "budget",
        "Budget",
        "BUDGET",
        "roadmap",
        "Release",
        "team",
        "we",
        "to",
        "the",
        "plan",
        "review",
        "a",
        "\xC4\xB0stanbul",
        "\xC4\xB0",
        "\xE2\x84\xAA"
        "elvin",
        "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
        "\xCE\xA3\xCE\xB1",
        "Gr\xC3\xB6\xC3\x9F"
        "e",
        "caf\xC3\xA9",
        "CAF\xC3\x89",
        "na\xC3\xAF"
        "ve",
        "say \"hi\"",
        "C:\\dir",
        "tab\there",
        "line\nbreak",
        "text",
        "name",
        "start_ms",
        "points",
        "summary",
        "\xE2\x80\xA6",
        "x",
        "zz",
        "\xF0\x9F\x98\x80",
        "\xE1\xBA\x9E",
        "\xC7\x85",
        "ΣΑΣ",
        "ς",
    };
    return words;
}

// Gives a non-empty text for one word or more, which random_queries needs when it takes a
// remainder by the length. The seeds fix the raw numbers, but uniform_int_distribution may map
// them differently in another standard library, so no test may rest on exact sentences.
std::string sentence(std::mt19937& rng, int words) {
    const auto& v = vocabulary();
    std::uniform_int_distribution<std::size_t> pick(0, v.size() - 1);
    std::string out;
    for (int i = 0; i < words; ++i) {
        // About one gap in seven has no space, so words run together and letters meet across a
        // word border, for example a capital sigma followed directly by another word.
        if (i) out += (rng() % 7 == 0) ? "" : " ";
        out += v[pick(rng)];
    }
    return out;
}

// Each kind comes up about once in six: null, a fraction, zero or a negative number, a string, a
// number too large for a signed 64-bit integer, and a plain time. Both searches must treat the odd
// ones alike.
Json random_time(std::mt19937& rng) {
    switch (rng() % 6) {
        case 0:
            return nullptr;
        case 1:
            return 1500.5;
        case 2:
            // The cast comes before the minus: negating the generator's unsigned value would wrap
            // around to a huge positive number.
            return -static_cast<std::int64_t>(rng() % 1000);
        case 3:
            return "12";
        case 4:
            return 18446744073709551615ULL;
        default:
            return static_cast<std::int64_t>(rng() % 100000);
    }
}

// Builds meeting data in which members may be missing or of the wrong type, so that the comparison
// covers what both searches skip as well as what they find. Each draw moves the shared generator
// on, so a new draw here also changes the later meetings and the queries.
Json random_data(std::mt19937& rng) {
    if (rng() % 25 == 0) return sentence(rng, 3);  // not an object
    Json data = Json::object();
    Json lines = Json::array();
    const int n = static_cast<int>(rng() % 11);
    for (int i = 0; i < n; ++i) {
        Json line = Json::object();
        // A quarter of the lines have no name, and one in nine of the names is a number instead of
        // a string.
        if (rng() % 4 != 0) line["name"] = rng() % 9 == 0 ? Json(5) : Json(sentence(rng, 2));
        if (rng() % 12 != 0) line["text"] = sentence(rng, 1 + static_cast<int>(rng() % 30));
        line["start_ms"] = random_time(rng);
        // One line in fifteen is a bare string in place of an object. The object was built all the
        // same, so its draws are spent either way.
        lines.push_back(rng() % 15 == 0 ? Json(sentence(rng, 2)) : line);
    }
    data["lines"] = std::move(lines);
    Json notes = Json::array();
    // The bound is drawn anew before each pass, so there are 0 to 3 notes, with 3 the rarest. The
    // screen loop below works the same way with 0 to 2.
    for (int i = 0; i < static_cast<int>(rng() % 4); ++i)
        notes.push_back({{"text", sentence(rng, 6)}, {"at", random_time(rng)}});
    // One meeting in five has no notes member at all, which is a different case from an empty
    // list.
    if (rng() % 5) data["notes"] = std::move(notes);
    Json screen = Json::array();
    for (int i = 0; i < static_cast<int>(rng() % 3); ++i)
        screen.push_back({{"note", sentence(rng, 4)}, {"atMs", random_time(rng)}});
    data["screen"] = std::move(screen);
    Json report = Json::object();
    if (rng() % 3) report["summary"] = sentence(rng, 40);
    // Each list is present about half the time; its third item is a number or an empty string, so
    // a reader of the list meets items without searchable text.
    for (const char* list : {"points", "decisions", "open"})
        if (rng() % 2)
            report[list] = {sentence(rng, 8), sentence(rng, 3),
                            rng() % 3 == 0 ? Json(7) : Json("")};
    if (rng() % 6) data["report"] = std::move(report);
    return data;
}

// The 30 fixed queries always come first; random ones only fill up to count. A count of 45 adds
// 15, while a count of 10 returns the 30 fixed ones and draws nothing.
std::vector<std::string> random_queries(std::mt19937& rng, int count) {
    std::vector<std::string> out = {
        "budget", "BUDGET",   "  budget ", "we",           "ka",       "\xC4\xB0",     "i\xCC\x87",
        "\"hi\"", "c:\\dir",  "\t",        "b\nc",         "σα",       "ος",           "ΟΔΟΣ",
        "οδοσ",   "start_ms", "points",    "e ",           "zz",       "...",          "ß",
        "ẞ",      "ǆ",        "xylophone", "\xE2\x80\xA6", "the plan", "caf\xC3\xA9 ", "Ǆ",
        "ς ",     "σ",
    };
    while (static_cast<int>(out.size()) < count) {
        // A slice of a sentence, in a random letter case.
        std::string s = sentence(rng, 3);
        std::size_t a = rng() % s.size();
        // The slice is 1 to 12 bytes long, and substr shortens it at the end of the text. From
        // "Release plan", a = 3 and b = 8 give "ease ". Bytes are cut, not characters, so a query
        // may begin or end inside a multi-byte character.
        std::size_t b = a + 1 + rng() % 12;
        std::string q = s.substr(a, b - a);
        // Only ASCII letters are raised here; other scripts get their case variants from the fixed
        // queries and the vocabulary.
        if (rng() % 2)
            for (auto& c : q)
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        out.push_back(q);
    }
    return out;
}

TEST_F(SearchIndexTest, AnswersWhatReadingEveryRowAnswersOnARandomCorpus) {
    std::mt19937 rng(20261216);
    // More meetings than a search reads, with ties in their start times.
    for (int i = 0; i < 515; ++i) {
        // Start times lie in 0 to 399. Alice gets 463 of the meetings, so some of hers must share
        // a start time, and the order among them has to agree in both searches.
        MeetingRecord r{std::string("m").append(std::to_string(i)),
                        sentence(rng, 1 + static_cast<int>(rng() % 4)),
                        static_cast<std::int64_t>(rng() % 400),
                        0,
                        "s",
                        random_data(rng)};
        ASSERT_TRUE(store().save(i % 10 == 0 ? kBob : kAlice, r));
    }
    // Rows that other writers left: not JSON, escapes the store never writes,
    // and a member repeated.
    sql(db_path(),
        "UPDATE meetings SET data_json = '{' WHERE id = 'm7';"
        "UPDATE meetings SET data_json = '{\"lines\":[{\"text\":\"caf\\u00e9 budget "
        "\\u0392UDGET \\/\"}],\"report\":{\"summary\":\"\\u00ddstanbul\"}}' "
        "WHERE id = 'm8';"
        "UPDATE meetings SET data_json = '{\"lines\":[{\"text\":\"\\u03a3\\u0062\"}]}' "
        "WHERE id = 'm9';"
        "UPDATE meetings SET data_json = '{\"a\":1,\"a\":2,\"lines\":[]}', "
        "title = 'budget' WHERE id = 'm11';");
    // Drawn from the same generator after the corpus, so the queries depend on every draw made for
    // the meetings.
    const auto queries = random_queries(rng, 45);
    std::size_t found = 0;
    std::size_t full = 0;
    for (const auto& q : queries) {
        const auto hits = both(kAlice, q);
        found += hits.size();
        // An answer of exactly 300 hits counts as cut at the limit; the comparison adds 1 or 0.
        full += hits.size() == 300;
    }
    // The corpus gives both answers cut at the limit and small ones.
    EXPECT_GT(full, 3u);
    // Takes the full answers out of the sum: with 10 full ones, found must be above 3100, so the
    // smaller answers together hold more than 100 hits. Without this, a corpus of empty and full
    // answers would also pass.
    EXPECT_GT(found, 300u * full + 100u);
    // Every meeting of the account has its index row.
    EXPECT_EQ(scalar("SELECT count(*) FROM meeting_search_docs WHERE account = " + quoted(kAlice)),
              "463");
    EXPECT_EQ(scalar("SELECT count(*) FROM meeting_search_pending"), "0");
    // Every fourth query runs again now that the queue is empty, so these answers come from index
    // rows that earlier searches have already brought up to date.
    for (std::size_t i = 0; i < queries.size(); i += 4) both(kAlice, queries[i]);
    // The limits still hold: a word in every meeting fills the answer.
    EXPECT_EQ(both(kAlice, "e").size(), 0u);
    EXPECT_LE(both(kAlice, "we").size(), 300u);
    for (const auto& q : random_queries(rng, 10)) both(kBob, q);
}

// The newest 500 rows are decided by start time. The test makes that order differ from the order
// in which index rows were written, so a search that took the last written rows for the newest
// would fail.
TEST_F(SearchIndexTest, OnlyTheNewestFiveHundredRowsGiveHitsWhateverTheIndexOrder) {
    // 560 meetings: "budget" in every one (more candidates than are looked up
    // one by one), "heron" in the 100 oldest (many candidates, most of them
    // too old), "walrus" in every tenth (few candidates).
    auto data = [](int i) {
        std::string text = std::string("budget item ").append(std::to_string(i));
        if (i < 100) text += " heron";
        if (i % 10 == 0) text += " walrus";
        // The braces nest to an array holding one object: {"notes":[{"text":"budget item 7
        // heron","at":7}]} for i = 7. One pair fewer would make notes an object.
        return Json{{"notes", {{{"text", text}, {"at", i}}}}};
    };
    for (int i = 0; i < 560; ++i)
        ASSERT_TRUE(
            store().save(kAlice, MeetingRecord{std::string("m").append(std::to_string(i)), "Sync",
                                               static_cast<std::int64_t>(i), 0, "", data(i)}));
    // Newer than most of Alice's meetings and holding the same words: it must neither appear in
    // her answers nor take one of her 500 places.
    ASSERT_TRUE(store().save(kBob, MeetingRecord{"b1", "walrus", 1000, 0, "", data(1)}));
    // Saved again: an old meeting becomes the newest, a new one the oldest;
    // their index rows are now the last written.
    ASSERT_TRUE(store().save(kAlice, MeetingRecord{"m10", "Sync", 5000, 0, "", data(10)}));
    ASSERT_TRUE(store().save(kAlice, MeetingRecord{"m550", "Sync", -1, 0, "", data(550)}));
    // Another writer moves rows without touching what the index holds, and
    // changes one row's data (queued).
    sql(db_path(),
        "UPDATE meetings SET started_at = 6000 WHERE id = 'm20';"
        "UPDATE meetings SET started_at = -2 WHERE id = 'm540';"
        "UPDATE meetings SET started_at = 7000, data_json = '{\"notes\":[{\"text\":\"walrus "
        "heron budget\"}]}' WHERE id = 'm1';");
    // Only m1 is queued. The updates of m20 and m540 change just the start time, which the index
    // text does not hold.
    EXPECT_EQ(scalar("SELECT count(*) FROM meeting_search_pending"), "1");

    auto ids = [](const Json& hits) {
        std::vector<std::string> out;
        for (const auto& hit : hits) out.push_back(hit["id"].get<std::string>());
        return out;
    };
    // Newest first: m1, m20, m10, then m559 down to m61 (m540 and m550 went
    // to the end).
    const auto budget = ids(both(kAlice, "budget"));
    ASSERT_EQ(budget.size(), 300u);
    EXPECT_EQ(std::vector<std::string>(budget.begin(), budget.begin() + 4),
              (std::vector<std::string>{"m1", "m20", "m10", "m559"}));
    EXPECT_EQ(std::count(budget.begin(), budget.end(), "m550"), 0);
    EXPECT_EQ(std::count(budget.begin(), budget.end(), "m540"), 0);
    // The two meetings moved to the end could be missing above just because of the limit of 300
    // hits. A query that fits one meeting alone shows that they are outside the 500 rows.
    EXPECT_EQ(ids(both(kAlice, "budget item 540")), std::vector<std::string>{});
    EXPECT_EQ(ids(both(kAlice, "budget item 550")), std::vector<std::string>{});
    // m60 and m61 are the two sides of the border: the 501st row gives nothing, the 500th is still
    // found.
    EXPECT_EQ(ids(both(kAlice, "budget item 60")), std::vector<std::string>{});
    EXPECT_EQ(ids(both(kAlice, "budget item 61")), std::vector<std::string>{"m61"});
    const auto heron = ids(both(kAlice, "heron"));
    // m99 to m61 are 39 meetings, and the three moved ones make 42. m1 counts through its new
    // text, which had to be indexed from the queue first.
    ASSERT_EQ(heron.size(), 42u);  // m1, m20, m10, m99 .. m61
    EXPECT_EQ(heron.front(), "m1");
    EXPECT_EQ(heron.back(), "m61");
    const auto walrus = ids(both(kAlice, "walrus"));
    // The tens from 530 down to 70 are 47 meetings, and the three moved ones make 50.
    ASSERT_EQ(walrus.size(), 50u);  // m1, m20, m10, m530 .. m70
    EXPECT_EQ(std::vector<std::string>(walrus.begin(), walrus.begin() + 4),
              (std::vector<std::string>{"m1", "m20", "m10", "m530"}));
    EXPECT_EQ(walrus.back(), "m70");
    EXPECT_EQ(ids(both(kBob, "walrus")), std::vector<std::string>{"b1"});
}

// Counts the index rows the store's statements on the text index give.
class IndexRowCounter {
  public:
    // The trace is set on the store's own connection, under its lock, so statements run through
    // sql() or scalar() are not counted. SQLite keeps one trace callback per connection.
    explicit IndexRowCounter(MeetingStore& store) : store_(store) {
        auto locked = store_.lock();
        EXPECT_TRUE(locked);
        if (locked) sqlite3_trace_v2(locked->db().handle(), SQLITE_TRACE_ROW, &on_row, this);
    }
    // Takes the callback off again, since it holds a pointer to this object. The counter must
    // therefore go before the store it refers to.
    ~IndexRowCounter() {
        auto locked = store_.lock();
        if (locked) sqlite3_trace_v2(locked->db().handle(), 0, nullptr, nullptr);
    }
    // Returns the count and starts again from zero, so each check sees just the searches since the
    // last one.
    std::size_t take() { return std::exchange(rows_, 0); }

  private:
    // SQLite calls this for each row that a statement on the connection returns. Statements are
    // told apart by their SQL text, so a change in how the store writes its MATCH condition would
    // leave the count at 0.
    static int on_row(unsigned, void* self, void* stmt, void*) {
        auto* row = static_cast<sqlite3_stmt*>(stmt);
        const char* text = sqlite3_sql(row);
        // A row with NULL in its first column is not counted: an aggregate such as max() returns
        // one such row even when nothing matched.
        if (text != nullptr && std::strstr(text, "meeting_search_text MATCH") != nullptr &&
            sqlite3_column_type(row, 0) != SQLITE_NULL)
            ++static_cast<IndexRowCounter*>(self)->rows_;
        return 0;
    }
    MeetingStore& store_;
    std::size_t rows_ = 0;
};

// Names each meeting once when its hits stand next to each other: hits from m1, m1, m2 give m1,
// m2. If a meeting's hits were split by another's, its id would appear twice and the comparison
// would fail.
std::vector<std::string> hit_ids(const Json& hits) {
    std::vector<std::string> out;
    for (const auto& hit : hits) {
        auto id = hit["id"].get<std::string>();
        if (out.empty() || out.back() != id) out.push_back(std::move(id));
    }
    return out;
}

// Meetings m<from>..m<to - 1> of the scope, saved oldest first (start i):
// "budget" in each, "heron" in those below `heron_below`.
void save_numbered(MeetingStore& store, const std::string& scope, const std::string& prefix,
                   int from, int to, int heron_below) {
    for (int i = from; i < to; ++i) {
        std::string text = "budget item " + std::to_string(i);
        if (i < heron_below) text += " heron";
        ASSERT_TRUE(store.save(scope, MeetingRecord{prefix + std::to_string(i), "Sync", i, 0, "",
                                                    Json{{"notes", {{{"text", text}}}}}}));
    }
}

TEST_F(SearchIndexTest, TheTextIndexGivesOnlyRowsAmongTheNewest) {
    // Another account's rows first, then 650 of this one: its newest 500
    // are m150..m649, and "heron" is only in older ones.
    save_numbered(store(), kBob, "b", 0, 50, 50);
    save_numbered(store(), kAlice, "m", 0, 650, 100);
    IndexRowCounter counter(store());
    // The first search after a change finds where the newest rows begin.
    EXPECT_EQ(hit_ids(both(kAlice, "budget")).front(), "m649");
    // Drops the count of the first search, which includes the rows read to find the bound; the
    // next search can use the bound that was kept.
    counter.take();
    EXPECT_EQ(hit_ids(both(kAlice, "budget")).front(), "m649");
    // The text index gives all 500 newest rows that hold the word, not the 150 older ones. The
    // search that reads every row adds nothing to the count, as it does not use the text index.
    EXPECT_EQ(counter.take(), 500u);
    EXPECT_EQ(both(kAlice, "heron").size(), 0u);
    // 100 meetings hold the word, yet no row comes out: the bound works inside the index
    // statement, so old candidates are not fetched and then thrown away.
    EXPECT_EQ(counter.take(), 0u);
    // Of the trigrams asked for, "150" occurs in this one meeting's text alone, so the index gives
    // a single candidate. It is also the oldest of the 500, which checks that the bound itself is
    // included.
    EXPECT_EQ(hit_ids(both(kAlice, "budget item 150")), std::vector<std::string>{"m150"});
    EXPECT_EQ(counter.take(), 1u);
    // Bob has 50 meetings, fewer than 500, so all of them are among his newest, although their
    // index rows were written before Alice's.
    EXPECT_EQ(hit_ids(both(kBob, "heron")).size(), 50u);
}

TEST_F(SearchIndexTest, TheBoundOfTheNewestRowsFollowsEveryChangeOfOrder) {
    // m0..m649 (newest 500: m150..m649, "heron" in m0..m99); b0..b9 of
    // another account, "heron" in each. Each change is searched after the
    // bound of the one before was kept.
    save_numbered(store(), kAlice, "m", 0, 650, 100);
    save_numbered(store(), kBob, "b", 0, 10, 10);
    const std::string alice = quoted(kAlice);
    // The cases build on each other: each change starts from the file the one before left, so
    // moving or removing a case changes the expected ids of those after it.
    struct Case {
        const char* change;
        std::function<void()> make;
        std::optional<std::vector<std::string>> heron;  // nullopt: a tie decides
    };
    const std::vector<std::string> none;
    const Case cases[] = {
        {"another writer moves an old meeting in",
         [&] { sql(db_path(), "UPDATE meetings SET started_at = 10000 WHERE id = 'm5'"); },
         std::vector<std::string>{"m5"}},
        {"another writer moves it out again",
         [&] { sql(db_path(), "UPDATE meetings SET started_at = 5 WHERE id = 'm5'"); }, none},
        {"another writer removes newest rows",
         [&] {
             // Removes 51 of the 650 meetings. The 599 left run from m598 down to m0, so the
             // newest 500 now end at m99, the newest with "heron".
             sql(db_path(), "DELETE FROM meetings WHERE account = " + alice +
                                " AND started_at BETWEEN 599 AND 649");
         },
         std::vector<std::string>{"m99"}},
        {"the store removes one", [&] { ASSERT_TRUE(store().remove(kAlice, "m598")); },
         std::vector<std::string>{"m99", "m98"}},
        {"another writer replaces a row (no delete is counted)",
         [&] {
             // SQLite does not fire delete triggers for rows that REPLACE removes unless recursive
             // triggers are on, so the change must be noticed through the insert. m597 falls to
             // the end, m97 moves in, and its old text is gone from the index.
             sql(db_path(),
                 "INSERT OR REPLACE INTO meetings (account, id, title, started_at, duration_ms, "
                 "summary, data_json, updated_at) VALUES (" +
                     alice + ", 'm597', 'Sync', -100, 0, '', '{}', 0)");
         },
         std::vector<std::string>{"m99", "m98", "m97"}},
        {"the store saves an old meeting as a new one",
         [&] {
             // The new start time puts m30 first and pushes m97 out as the 501st.
             ASSERT_TRUE(store().save(
                 kAlice, MeetingRecord{"m30", "Sync", 20000, 0, "",
                                       Json{{"notes", {{{"text", "budget item 30 heron"}}}}}}));
         },
         std::vector<std::string>{"m30", "m99", "m98"}},
        {"another writer moves a meeting of another account in",
         [&] {
             // The row changes account as well as start time, so it must enter Alice's order as a
             // new row; m98 drops out to make room.
             sql(db_path(),
                 "UPDATE meetings SET account = " + alice + ", started_at = 30000 WHERE id = 'b3'");
         },
         std::vector<std::string>{"b3", "m30", "m99"}},
        {"another writer moves a newest meeting out",
         [&] { sql(db_path(), "UPDATE meetings SET started_at = -5 WHERE id = 'm596'"); },
         std::vector<std::string>{"b3", "m30", "m99", "m98"}},
        {"an old meeting starts with the 500th",
         [&] {
             // OFFSET 499 picks the 500th newest, m98 at this point. m10 gets the same start time,
             // so the two tie for the last place. No list is expected here; both searches must
             // still choose the same one.
             sql(db_path(),
                 "UPDATE meetings SET started_at = (SELECT started_at FROM meetings "
                 "WHERE account = " +
                     alice + " ORDER BY started_at DESC LIMIT 1 OFFSET 499) WHERE id = 'm10'");
         },
         std::nullopt},
        {"the count's row removed by hand",
         [&] {
             // The start time changes after the count's row is gone, so the change cannot be
             // noticed by comparing counts.
             sql(db_path(),
                 "DELETE FROM meeting_search_order; UPDATE meetings SET started_at = 40000 "
                 "WHERE id = 'm20'");
         },
         std::nullopt},
        {"the store opened again",
         [&] {
             // The store is closed before the file changes, so a bound it had in memory is gone
             // and the next search has to find it anew in the opened file.
             store_.reset();
             sql(db_path(), "UPDATE meetings SET started_at = 50000 WHERE id = 'm21'");
         },
         std::nullopt},
    };
    // Searches once before the first change, so that even the first case meets a bound that was
    // already kept.
    EXPECT_EQ(both(kAlice, "heron").size(), 0u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        c.make();
        // The first search after each change, so it is the one that has to notice that the kept
        // bound no longer holds.
        const auto heron = hit_ids(both(kAlice, "heron"));
        if (c.heron) {
            EXPECT_EQ(heron, *c.heron);
        }
        // These two run with the bound that the search above left: one with an answer cut at 300,
        // one with a narrower query.
        both(kAlice, "budget");
        both(kAlice, "budget item 9");
    }
    // The last two: a search without the count, then with a count made
    // again.
    const auto heron = hit_ids(both(kAlice, "heron"));
    ASSERT_GE(heron.size(), 2u);
    EXPECT_EQ(heron[0], "m21");
    EXPECT_EQ(heron[1], "m20");
    // The row deleted by hand above is there again, and just once.
    EXPECT_EQ(scalar("SELECT count(*) FROM meeting_search_order"), "1");
}

TEST_F(SearchIndexTest, IndexRowsFollowEveryWriterOfTheFile) {
    const Json data = {{"lines", {{{"name", "Ann"}, {"text", "the roadmap is late"}}}}};
    ASSERT_TRUE(store().save(kAlice, MeetingRecord{"m1", "Sync", 1, 0, "", data}));
    ASSERT_TRUE(store().save(kAlice, MeetingRecord{"m2", "Sync", 2, 0, "", data}));
    EXPECT_EQ(scalar("SELECT count(*) FROM meeting_search_docs"), "2");
    // The store indexes a meeting as part of saving it, so its own writes leave nothing in the
    // queue.
    EXPECT_EQ(scalar("SELECT count(*) FROM meeting_search_pending"), "0");
    EXPECT_EQ(both(kAlice, "roadmap").size(), 2u);

    // Another program changes the data: the key is queued and indexed again
    // before the next search reads the index.
    sql(db_path(),
        "UPDATE meetings SET data_json = '{\"lines\":[{\"text\":\"budget only\"}]}' "
        "WHERE id = 'm1'");
    EXPECT_EQ(scalar("SELECT count(*) FROM meeting_search_pending WHERE id = 'm1'"), "1");
    EXPECT_EQ(both(kAlice, "roadmap").size(), 1u);
    EXPECT_EQ(both(kAlice, "budget").size(), 1u);
    EXPECT_EQ(scalar("SELECT count(*) FROM meeting_search_pending"), "0");
    // A title changed elsewhere is found by its new words only.
    sql(db_path(), "UPDATE meetings SET title = 'Quarterly planning' WHERE id = 'm2'");
    EXPECT_EQ(both(kAlice, "quarterly").size(), 1u);
    // Both meetings were titled Sync; m1 still is, and m2 must no longer be found by its old
    // title.
    EXPECT_EQ(both(kAlice, "sync").size(), 1u);
    // An upsert as an older version of the store writes it, and a replace.
    sql(db_path(),
        "INSERT INTO meetings (account, id, title, started_at, duration_ms, summary, data_json, "
        "updated_at) VALUES (" +
            quoted(kAlice) +
            ", 'm2', 'Sync', 2, 0, '', '{\"notes\":[{\"text\":\"roadmap note\"}]}', 5) "
            "ON CONFLICT (account, id) DO UPDATE SET data_json = excluded.data_json;"
            "INSERT OR REPLACE INTO meetings (account, id, title, started_at, duration_ms, "
            "summary, data_json, updated_at) VALUES (" +
            quoted(kAlice) +
            ", 'm1', 'Sync', 1, 0, '', '{\"screen\":[{\"note\":\"a roadmap\"}]}', 6)");
    // The two statements reach the index by different triggers: the upsert on m2 fires the update
    // one, while the replace of m1 counts as an insert. Both meetings must be found by their new
    // text.
    auto hits = both(kAlice, "roadmap");
    ASSERT_EQ(hits.size(), 2u);
    // m2 starts later than m1, so its note comes first.
    EXPECT_EQ(hits[0]["kind"], "note");
    EXPECT_EQ(hits[1]["kind"], "screen");
    // Deleted rows take their index with them.
    ASSERT_TRUE(store().remove(kAlice, "m1"));
    // The store's own remove clears the index row at once; m2's row is the one left.
    EXPECT_EQ(scalar("SELECT count(*) FROM meeting_search_docs"), "1");
    sql(db_path(), "DELETE FROM meetings WHERE id = 'm2'");
    EXPECT_EQ(both(kAlice, "roadmap").size(), 0u);
    EXPECT_EQ(scalar("SELECT count(*) FROM meeting_search_docs"), "0");
    EXPECT_EQ(scalar("SELECT count(*) FROM meeting_search_pending"), "0");
}

TEST_F(SearchIndexTest, DamagedIndexRowsAreReplacedNotTrusted) {
    // The word stands in one line and in the summary, so each meeting gives two hits.
    const Json data = {{"lines", {{{"text", "the roadmap is late"}, {"start_ms", 5}}}},
                       {"report", {{"summary", "roadmap summary"}}}};
    for (const char* id : {"a", "b", "c", "d", "e"})
        ASSERT_TRUE(store().save(kAlice, MeetingRecord{id, "Sync", 1, 0, "", data}));
    // Each statement damages an index row in another way: places that do not decode, places cut
    // short, an unknown state and no places at all. The last adds a row for an id that has no
    // meeting. None of them touches the meetings table.
    sql(db_path(),
        "UPDATE meeting_search_docs SET places = x'01020000' WHERE id = 'a';"
        "UPDATE meeting_search_docs SET places = x'02' WHERE id = 'b';"
        "UPDATE meeting_search_docs SET state = 999 WHERE id = 'c';"
        "UPDATE meeting_search_docs SET places = NULL WHERE id = 'd';"
        "INSERT INTO meeting_search_docs (account, id, state, title, places) VALUES (" +
            quoted(kAlice) + ", 'gone', 1, 'roadmap', NULL);");
    auto hits = both(kAlice, "roadmap");
    // Five meetings with two hits each. A sixth title match would mean that the stray row was
    // believed.
    EXPECT_EQ(hits.size(), 10u);
    hits = both(kAlice, "ROADMAP IS");
    // Only the line holds the two words together, so each meeting gives one hit. The query also
    // differs from the text in case.
    EXPECT_EQ(hits.size(), 5u);
    // The damaged rows were indexed again; the stray one (no meeting of
    // that id) never gives a hit.
    EXPECT_EQ(scalar("SELECT count(*) FROM meeting_search_docs WHERE state = 1 AND places IS NOT "
                     "NULL AND length(places) > 4"),
              "5");
}

TEST_F(SearchIndexTest, OlderFilesKeepEveryRowAndAreIndexedWhenOpened) {
    fs::create_directories(data_dir());
    // The file is filled before store() is first called, so the store meets rows it never wrote.
    // Every fourth row is Bob's, which gives Alice 30 and Bob 10; start times of i % 7 make many
    // ties.
    std::string rows;
    for (int i = 0; i < 40; ++i)
        rows += "INSERT INTO meetings VALUES (" + quoted(i % 4 ? kAlice : kBob) + ", 'old" +
                std::to_string(i) + "', 'Old " + std::to_string(i) + "', " + std::to_string(i % 7) +
                ", 1, 's', " +
                quoted(Json{
                    {"participants", {"Ann"}},
                    {"lines", {{{"name", "Ann"}, {"text", "budget line " + std::to_string(i)}}}},
                    {"report", {{"points", {"Budget point"}}}}}
                           .dump()) +
                ", 0);";
    sql(db_path(),
        "CREATE TABLE meetings (account TEXT NOT NULL, id TEXT NOT NULL, title TEXT NOT NULL, "
        "started_at INTEGER NOT NULL, duration_ms INTEGER NOT NULL, summary TEXT NOT NULL, "
        "data_json TEXT NOT NULL, updated_at INTEGER NOT NULL, PRIMARY KEY (account, id));"
        "CREATE INDEX meetings_by_start ON meetings (account, started_at DESC);" +
            rows);
    // Kept to compare ids and data after the store has opened the file, so that a change to any
    // row would show.
    const std::string before = scalar("SELECT group_concat(id || data_json, '|') FROM meetings");

    EXPECT_EQ(scalar("SELECT count(*) FROM meeting_search_docs"), "<none>");
    auto hits = both(kAlice, "budget");
    EXPECT_EQ(hits.size(), 60u);  // a line and a point in each of 30 meetings
    EXPECT_EQ(both(kBob, "budget line 12").size(), 1u);
    // Every row is kept as it was, and every one gained an index row.
    EXPECT_EQ(scalar("SELECT count(*) FROM meetings"), "40");
    EXPECT_EQ(scalar("SELECT group_concat(id || data_json, '|') FROM meetings"), before);
    EXPECT_EQ(scalar("SELECT count(*) FROM meeting_search_docs"), "40");
    EXPECT_EQ(store().list(kAlice)->size(), 30u);
    EXPECT_EQ((*store().get(kAlice, "old1"))["lines"][0]["text"], "budget line 1");
    EXPECT_EQ(both(kAlice, "budget").dump(), hits.dump());

    // A later start of the program opens the file as it is now.
    store_.reset();
    EXPECT_EQ(both(kAlice, "budget").dump(), hits.dump());
    ASSERT_TRUE(store().save(kAlice, MeetingRecord{"new", "Budget", 100, 0, "", Json::object()}));
    // One more than the 60 before: the new meeting has empty data and is found by its title alone.
    EXPECT_EQ(both(kAlice, "budget").size(), 61u);
    EXPECT_EQ(scalar("SELECT count(*) FROM meetings"), "41");
}

TEST_F(SearchIndexTest, FilesWithoutTheOrderCountGainItAndSearchTheSame) {
    // A file as the previous version left it: the text index without the
    // count of order changes, its rows numbered up from 1, whose writers
    // move rows uncounted. Newest 500: m60..m559; "heron" in m0..m50.
    ASSERT_TRUE(store().list(kAlice));
    // Without the count's row, the saves below number their index rows upward from 1, as the check
    // on min and max confirms.
    sql(db_path(), "DELETE FROM meeting_search_order");
    save_numbered(store(), kAlice, "m", 0, 560, 51);
    EXPECT_EQ(scalar("SELECT min(doc) || ' ' || max(doc) FROM meeting_search_docs"), "1 560");
    EXPECT_EQ(both(kAlice, "heron").size(), 0u);
    store_.reset();
    // Removes the count and its triggers while the store is closed, then moves and deletes rows,
    // so nothing in the file records that the order changed.
    sql(db_path(),
        "DROP TRIGGER meetings_order_on_insert; DROP TRIGGER meetings_order_on_update; "
        "DROP TRIGGER meetings_order_on_delete; DROP TABLE meeting_search_order;"
        "UPDATE meetings SET started_at = 10000 WHERE id = 'm7';"
        "DELETE FROM meetings WHERE started_at BETWEEN 549 AND 559;");
    // Deleting m549 to m559 leaves 549 meetings. The newest 500 are m7 and the 499 from m548 to
    // m50, so m50 is just inside.
    EXPECT_EQ(hit_ids(both(kAlice, "heron")), (std::vector<std::string>{"m7", "m50"}));
    EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name LIKE 'meetings_order_on_%'"),
              "3");
    // Its writers are counted from now on, this program's or not.
    sql(db_path(), "UPDATE meetings SET started_at = 20000 WHERE id = 'm3'");
    // m3 moving to the front pushes m50 out again; the change came from another writer, so the
    // restored triggers must have counted it.
    EXPECT_EQ(hit_ids(both(kAlice, "heron")), (std::vector<std::string>{"m3", "m7"}));
    sql(db_path(), "DELETE FROM meetings WHERE id = 'm548'");
    // With m548 gone one place opens at the end, and m50 is back.
    EXPECT_EQ(hit_ids(both(kAlice, "heron")), (std::vector<std::string>{"m3", "m7", "m50"}));
    EXPECT_EQ(both(kAlice, "budget").size(), 300u);
    // Rows indexed from now on are numbered below the older ones.
    ASSERT_TRUE(
        store().save(kAlice, MeetingRecord{"m4", "Sync", 30000, 0, "",
                                           Json{{"notes", {{{"text", "budget item 4 heron"}}}}}}));
    // Saving m4 again replaced its index row, which had a positive number, by one numbered below
    // all of the older rows.
    EXPECT_EQ(scalar("SELECT doc FROM meeting_search_docs WHERE id = 'm4'"), "-1");
    EXPECT_EQ(hit_ids(both(kAlice, "heron")), (std::vector<std::string>{"m4", "m3", "m7"}));
}

TEST_F(SearchIndexTest, TheNGramTablesOfEarlierVersionsGiveWayToTheTextIndex) {
    // A file as the previous version left it: its side tables and triggers.
    fs::create_directories(data_dir());
    // The old delete trigger names one of the side tables, so dropping that table but not the
    // trigger would make each later delete on meetings fail.
    sql(db_path(),
        "CREATE TABLE meetings (account TEXT NOT NULL, id TEXT NOT NULL, title TEXT NOT NULL, "
        "started_at INTEGER NOT NULL, duration_ms INTEGER NOT NULL, summary TEXT NOT NULL, "
        "data_json TEXT NOT NULL, updated_at INTEGER NOT NULL, meta_json TEXT, "
        "PRIMARY KEY (account, id));"
        "CREATE TABLE meeting_search_filters (account TEXT NOT NULL, id TEXT NOT NULL, "
        "state INTEGER NOT NULL, filter BLOB NOT NULL, PRIMARY KEY (account, id));"
        "CREATE TABLE meeting_search_places (account TEXT NOT NULL, id TEXT NOT NULL, "
        "places BLOB NOT NULL, PRIMARY KEY (account, id));"
        "CREATE TRIGGER meetings_search_on_delete AFTER DELETE ON meetings BEGIN "
        "DELETE FROM meeting_search_filters WHERE account = OLD.account AND id = OLD.id; END;"
        "INSERT INTO meetings VALUES (" +
            quoted(kAlice) +
            ", 'm1', 'Old', 1, 0, '', '{\"notes\":[{\"text\":\"roadmap\"}]}', 0, NULL);");
    // The first call opens the store, which must both remove the old tables and index the row that
    // was there.
    EXPECT_EQ(both(kAlice, "roadmap").size(), 1u);
    EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name LIKE 'meeting_search_filters' "
                     "OR name LIKE 'meeting_search_places' OR name LIKE 'meetings_search_on_%'"),
              "0");
    // Shows that deleting works without the old trigger and that the index row goes with the
    // meeting.
    ASSERT_TRUE(store().remove(kAlice, "m1"));
    EXPECT_EQ(both(kAlice, "roadmap").size(), 0u);
}

// The index may offer too many candidates but never too few: a text missing here would be a
// meeting that the indexed search cannot find.
TEST(SearchIndexParts, TheIndexTextHoldsEveryLowerCasedPlace) {
    std::mt19937 rng(5);
    for (int round = 0; round < 100; ++round) {
        detail::Places places;
        places.summary = sentence(rng, 10);
        places.lines.push_back({sentence(rng, 2), sentence(rng, 10), std::nullopt});
        places.notes.push_back({sentence(rng, 5), 7});
        places.report_lists[2].push_back(sentence(rng, 4));
        const std::string title = sentence(rng, 3);
        const auto text = detail::index_text(title, detail::encode_places(places));
        ASSERT_TRUE(text);
        for (const auto& part : {title, places.summary, places.lines[0].text, places.notes[0].text,
                                 places.report_lists[2][0]}) {
            // Control characters count as line breaks in the index text, so the tab in "tab\there"
            // is expected there as a newline.
            std::string lowered = search_lower(part);
            for (auto& c : lowered)
                if (static_cast<unsigned char>(c) < 0x20) c = '\n';
            EXPECT_NE(text->find(lowered), std::string::npos) << part;
        }
    }
    // Damaged places give no value instead of a shorter text, so a caller can tell damage from a
    // meeting with little text.
    EXPECT_FALSE(detail::index_text("t", "\x01\x05"));  // damaged places
}

// The query is cut into pieces of three characters, and a rest of one or two is covered by the
// last three characters: "abcdefg" gives abc, def and then efg. Repeated pieces are asked for
// once, and fewer than three characters give no query. Characters count, not bytes: two letters of
// two bytes each are still too short.
TEST(SearchIndexParts, TrigramQueries) {
    struct Case {
        const char* query;
        const char* match;
    } cases[] = {
        {"ab", ""},
        {"abc", R"("abc")"},
        {"abcd", R"("abc" AND "bcd")"},
        {"abcdef", R"("abc" AND "def")"},
        {"abcdefg", R"("abc" AND "def" AND "efg")"},
        {"aaaaaa", R"("aaa")"},
        {"gr\xC3\xB6\xC3\x9F", "\"gr\xC3\xB6\" AND \"r\xC3\xB6\xC3\x9F\""},
        {"\xC3\xB6\xC3\x9F", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::trigram_query(c.query), c.match) << c.query;
    // A long query asks for a bounded number of its trigrams.
    std::string longest;
    // Makes a0b1c2 and so on, 690 characters whose pieces are far more than the limit.
    for (int i = 0; i < 200; ++i) longest += static_cast<char>('a' + i % 26) + std::to_string(i);
    const auto match = detail::trigram_query(longest);
    std::size_t ands = 0;
    for (std::size_t at = match.find(" AND "); at != std::string::npos;
         at = match.find(" AND ", at + 1))
        ++ands;
    // Terms are joined by " AND ", so there is one more term than there are joins. No
    // three-character term can hold the five-character join itself.
    EXPECT_EQ(ands + 1, 8u);
}

// The choice is made among the terms of the query, not among all its trigrams: "the jazz" asks for
// "the", " ja" and "azz", so "jaz" is never a candidate, and "azz" wins as the rarest.
TEST(SearchIndexParts, TheProbedTrigramIsTheRarestOfTheQueryTerms) {
    struct Case {
        const char* query;
        const char* probe;
    } cases[] = {
        {"ab", ""},
        {"abc", ""},  // one term: nothing to look up first
        {"aaaaaa", ""},
        {"xylophone", R"("xyl")"},
        {"quarterly zebra", R"("qua")"},
        {"the jazz", R"("azz")"},
        {"gr\xC3\xB6\xC3\x9F", "\"r\xC3\xB6\xC3\x9F\""},
    };
    for (const auto& c : cases) {
        const auto probe = detail::probe_trigram(c.query);
        EXPECT_EQ(probe, c.probe) << c.query;
        // A probe is always one of the terms every candidate must hold.
        EXPECT_NE(detail::trigram_query(c.query).find(probe), std::string::npos) << c.query;
    }
    std::string longest;
    for (int i = 0; i < 200; ++i) longest += static_cast<char>('a' + i % 26) + std::to_string(i);
    EXPECT_NE(detail::trigram_query(longest).find(detail::probe_trigram(longest)),
              std::string::npos);
}

TEST(SearchIndexParts, EscapesAndQueriesThatNeedTheRawText) {
    EXPECT_TRUE(detail::only_store_escapes(R"({"a":"x\"y\\z\n\t\u001f"})"));
    EXPECT_FALSE(detail::only_store_escapes(R"({"a":"caf\u00e9"})"));
    EXPECT_FALSE(detail::only_store_escapes(R"({"a":"a\/b"})"));
    EXPECT_FALSE(detail::only_store_escapes("\\"));
    // The queries that answer true hold a quote, a backslash or a control character, which JSON
    // must escape. Letters outside ASCII need no escape and answer false.
    EXPECT_TRUE(detail::query_needs_raw_text("say \"hi"));
    EXPECT_TRUE(detail::query_needs_raw_text("a\\b"));
    EXPECT_TRUE(detail::query_needs_raw_text("a\nb"));
    EXPECT_FALSE(detail::query_needs_raw_text("caf\xC3\xA9 budget"));
    // A damaged encoding is reported, never read past its end.
    detail::Places places;
    places.lines.push_back({"Ann", "budget", 5});
    const std::string encoded = detail::encode_places(places);
    // Tries every shorter length from 0 on, then the full text, then the text with one byte too
    // many. Only the full length may end with 0; each other one must end with -1, after however
    // many places could still be read.
    for (std::size_t cut = 0; cut <= encoded.size() + 1; ++cut) {
        std::string text = encoded.substr(0, cut);
        if (cut > encoded.size()) text += '\x01';
        detail::PlaceDecoder decoder(text);
        detail::Place place;
        int got = 1;
        int read = 0;
        while ((got = decoder.next(place)) == 1) ++read;
        // next gives 1 for each place read, 0 at a proper end and -1 for damage, so got holds the
        // way the loop ended.
        EXPECT_EQ(got, cut == encoded.size() ? 0 : -1) << cut;
        if (cut == encoded.size()) {
            // The summary is given as a place even though it is empty here.
            EXPECT_EQ(read, 2);  // the summary and the line
        }
    }
}

}  // namespace
}  // namespace quillmorne::meeting::store::indexed_search_test

// The dispatcher and the argument readers, on a table of test rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <numeric>
#include <thread>

#include "commands/table.h"
#include "support/json.h"
#include "test_runtime.h"
#include "util/json.h"

namespace quillmorne::commands {
namespace {

using testing::FakeApp;
using testing::make_call;
using testing::RecordingResponder;

using testing::parse;

// The value the three record readers build in these tests. One text, one u64 and one optional
// boolean cover a required field of each kind and a field that may be left out.
struct Point {
    std::string name;
    std::uint64_t x = 0;
    std::optional<bool> flag;
};

// Writes all three members each time, so an unset flag becomes an explicit null. That is why the
// expected texts below hold "flag":null even when the arguments never named the member.
Json to_json(const Point& p) {
    return Json{{"name", p.name}, {"x", p.x}, {"flag", p.flag ? Json(*p.flag) : Json()}};
}

// The order of the field list is also the order of the array form: ["p",3,true] fills name, x and
// flag by position. The text "Point" comes back in reasons such as "expected struct Point".
const RecordSpec<Point> kPoint{
    "Point", {"name", "x", "flag"}, [](const Fields& f) {
        // The braces fill Point by position, so this order must match the members' declaration
        // order. Braced initialisers are evaluated left to right, so name is read before x, and x
        // before flag.
        return Point{f.text("name"), f.unsigned_integer("x"), f.optional_boolean("flag")};
    }};

// Turns an empty optional into JSON null, so a missing key and an explicit null give the same
// answer from the optional rows.
template <class T>
Json opt(const std::optional<T>& v) {
    return v ? Json(*v) : Json();
}

// One echo row per argument kind, all reading the key "v".
CommandTable kinds_table() {
    // Each handler answers with exactly what its reader returned, so a case can judge the reader
    // by the reply alone. The row names double as the command names in the expected error texts.
    CommandTable t;
    t.add("text", Mode::Sync, [](Call& c) { return Answer::success(c.text("v")); });
    t.add("optional_text", Mode::Sync,
          [](Call& c) { return Answer::success(opt(c.optional_text("v"))); });
    t.add("boolean", Mode::Sync, [](Call& c) { return Answer::success(c.boolean("v")); });
    t.add("optional_boolean", Mode::Sync,
          [](Call& c) { return Answer::success(opt(c.optional_boolean("v"))); });
    // This reader is bounded to u32, whereas unsigned_integer below takes the full u64 range. The
    // cases probe each one at its own upper edge.
    t.add("optional_integer", Mode::Sync,
          [](Call& c) { return Answer::success(opt(c.optional_integer("v"))); });
    t.add("unsigned_integer", Mode::Sync,
          [](Call& c) { return Answer::success(c.unsigned_integer("v")); });
    t.add("any", Mode::Sync, [](Call& c) { return Answer::success(c.any("v")); });
    t.add("texts", Mode::Sync, [](Call& c) { return Answer::success(c.texts("v")); });
    t.add("record", Mode::Sync,
          [](Call& c) { return Answer::success(to_json(c.record("v", kPoint))); });
    t.add("records", Mode::Sync, [](Call& c) {
        // Starts as an array rather than a default Json, which is null, so an empty list would
        // still be answered as [].
        Json out = Json::array();
        for (const auto& p : c.records("v", kPoint)) out.push_back(to_json(p));
        return Answer::success(out);
    });
    // Collapses an empty optional to null as opt() does, but by hand, because a Point has to go
    // through to_json first.
    t.add("optional_record", Mode::Sync, [](Call& c) {
        auto p = c.optional_record("v", kPoint);
        return Answer::success(p ? to_json(*p) : Json());
    });
    return t;
}

// One row of the table. The meaning of expected depends on ok: it is parsed as JSON for a success,
// and taken as plain text for a failure.
struct KindCase {
    std::string command;
    std::string args;  // JSON text of the arguments object
    bool ok;
    std::string expected;  // JSON text of the answer, or the failure's reason
};

// Builds the full message around a reason. For example, invalid("text", "invalid type: null,
// expected a string") gives "invalid args `v` for command `text`: invalid type: null, expected a
// string".
std::string invalid(const std::string& command, const std::string& reason) {
    return "invalid args `v` for command `" + command + "`: " + reason;
}

// Sends every row through the real dispatcher instead of calling the readers directly, so the
// wording of the complete answer is pinned as well as the accept or reject decision.
TEST(ArgumentKinds, EachKindAcceptsItsValuesAndRejectsTheRest) {
    // A missing key has a message of its own shape, not an "invalid args" one, so it cannot go
    // through invalid(). The marker works because no real reason in the table is this bare word.
    const std::string missing = "missing";  // marker: the missing-key failure
    // The edges matter most here. 4294967295 is the largest u32 and passes, one more is an invalid
    // value. 2.0 and 1e3 are refused although whole, since their notation makes them floating
    // point. 18446744073709551616 is one past the largest u64, so it arrives as a float and is
    // reported as a wrong type. A record written as an object may omit flag, but one written as an
    // array needs all three elements, so ["p",3] fails with length 2.
    const std::vector<KindCase> cases = {
        {"text", R"({"v":"héllo"})", true, R"("héllo")"},
        {"text", R"({"v":""})", true, R"("")"},
        {"text", R"({})", false, missing},
        {"text", R"({"v":null})", false, "invalid type: null, expected a string"},
        {"text", R"({"v":5})", false, "invalid type: integer `5`, expected a string"},
        {"text", R"({"v":["a"]})", false, "invalid type: sequence, expected a string"},
        {"optional_text", R"({"v":"a"})", true, R"("a")"},
        {"optional_text", R"({})", true, "null"},
        {"optional_text", R"({"v":null})", true, "null"},
        {"optional_text", R"({"v":false})", false,
         "invalid type: boolean `false`, expected a string"},
        {"boolean", R"({"v":true})", true, "true"},
        {"boolean", R"({})", false, missing},
        {"boolean", R"({"v":null})", false, "invalid type: null, expected a boolean"},
        {"boolean", R"({"v":"true"})", false, R"(invalid type: string "true", expected a boolean)"},
        {"boolean", R"({"v":1})", false, "invalid type: integer `1`, expected a boolean"},
        {"optional_boolean", R"({"v":false})", true, "false"},
        {"optional_boolean", R"({"v":null})", true, "null"},
        {"optional_boolean", R"({})", true, "null"},
        {"optional_boolean", R"({"v":0})", false, "invalid type: integer `0`, expected a boolean"},
        {"optional_integer", R"({"v":0})", true, "0"},
        {"optional_integer", R"({"v":4294967295})", true, "4294967295"},
        {"optional_integer", R"({})", true, "null"},
        {"optional_integer", R"({"v":null})", true, "null"},
        {"optional_integer", R"({"v":4294967296})", false,
         "invalid value: integer `4294967296`, expected u32"},
        {"optional_integer", R"({"v":-1})", false, "invalid value: integer `-1`, expected u32"},
        {"optional_integer", R"({"v":1.5})", false,
         "invalid type: floating point `1.5`, expected u32"},
        {"optional_integer", R"({"v":2.0})", false,
         "invalid type: floating point `2.0`, expected u32"},
        {"optional_integer", R"({"v":1e3})", false,
         "invalid type: floating point `1000.0`, expected u32"},
        {"optional_integer", R"({"v":"7"})", false, R"(invalid type: string "7", expected u32)"},
        {"unsigned_integer", R"({"v":18446744073709551615})", true, "18446744073709551615"},
        {"unsigned_integer", R"({"v":0})", true, "0"},
        {"unsigned_integer", R"({})", false, missing},
        {"unsigned_integer", R"({"v":null})", false, "invalid type: null, expected u64"},
        {"unsigned_integer", R"({"v":-1})", false, "invalid value: integer `-1`, expected u64"},
        {"unsigned_integer", R"({"v":1.5})", false,
         "invalid type: floating point `1.5`, expected u64"},
        {"unsigned_integer", R"({"v":18446744073709551616})", false,
         "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        {"any", R"({"v":null})", true, "null"},
        {"any", R"({"v":{"a":[1,{"b":null}]}})", true, R"({"a":[1,{"b":null}]})"},
        {"any", R"({})", false, missing},
        {"texts", R"({"v":[]})", true, "[]"},
        {"texts", R"({"v":["a","b"]})", true, R"(["a","b"])"},
        {"texts", R"({"v":["a",1]})", false, "invalid type: integer `1`, expected a string"},
        {"texts", R"({"v":"a"})", false, R"(invalid type: string "a", expected a sequence)"},
        {"texts", R"({"v":null})", false, "invalid type: null, expected a sequence"},
        {"record", R"({"v":{"name":"p","x":3}})", true, R"({"name":"p","x":3,"flag":null})"},
        {"record", R"({"v":{"name":"p","x":3,"extra":1}})", true,
         R"({"name":"p","x":3,"flag":null})"},
        {"record", R"({"v":["p",3,true]})", true, R"({"name":"p","x":3,"flag":true})"},
        {"record", R"({"v":["p",3]})", false,
         "invalid length 2, expected struct Point with 3 elements"},
        {"record", R"({"v":["p",3,true,4]})", false,
         "invalid length 4, expected fewer elements in array"},
        {"record", R"({"v":{"name":"p"}})", false, "missing field `x`"},
        {"record", R"({"v":{"name":"p","x":-1}})", false,
         "invalid value: integer `-1`, expected u64"},
        {"record", R"({"v":"p"})", false, R"(invalid type: string "p", expected struct Point)"},
        {"record", R"({"v":null})", false, "invalid type: null, expected struct Point"},
        {"records", R"({"v":[{"name":"a","x":1},["b",2,false]]})", true,
         R"([{"name":"a","x":1,"flag":null},{"name":"b","x":2,"flag":false}])"},
        {"records", R"({"v":[{"name":"a","x":1},5]})", false,
         "invalid type: integer `5`, expected struct Point"},
        {"optional_record", R"({"v":null})", true, "null"},
        {"optional_record", R"({})", true, "null"},
        {"optional_record", R"({"v":["q",0,null]})", true, R"({"name":"q","x":0,"flag":null})"},
        {"optional_record", R"({"v":true})", false,
         "invalid type: boolean `true`, expected struct Point"},
    };

    // The app and the table are shared by all rows; the echo handlers keep no state, so one row
    // cannot influence the next. Only the responder is made afresh.
    FakeApp app;
    const auto table = kinds_table();
    for (const auto& c : cases) {
        // Names the failing row in the test output, since all rows share the same assertions.
        SCOPED_TRACE(c.command + " " + c.args);
        auto responder = std::make_shared<RecordingResponder>();
        ASSERT_TRUE(invoke_handler(app, table, testing::test_runtime(),
                                   make_call(c.command, parse(c.args), responder)));
        // Read without waiting: the rows of this table are all Mode::Sync, so the answer is there
        // once invoke_handler returns.
        auto reply = responder->reply();
        ASSERT_TRUE(reply.has_value());
        // Guards against a call that is answered twice, for example once by the failed reader and
        // again by the dispatcher.
        EXPECT_EQ(responder->answers(), 1);
        EXPECT_EQ(reply->ok, c.ok) << reply->value.dump();
        if (c.ok) {
            // Both sides are compared as JSON values, so spacing in the expected text does not
            // matter.
            EXPECT_EQ(reply->value, parse(c.expected));
        } else if (c.expected == missing) {
            EXPECT_EQ(reply->value, Json("command " + c.command + " missing required key v"));
        } else {
            EXPECT_EQ(reply->value, Json(invalid(c.command, c.expected)));
        }
    }
}

// Checks that broken text is refused wherever it sits: as the value itself, as a list element,
// deep inside a free-form value, as a member name, and as a record field given by position.
TEST(ArgumentKinds, InvalidUtf8InsideAnyStringIsTheWrongKind) {
    FakeApp app;
    const auto table = kinds_table();
    // The byte C3 opens a two-byte UTF-8 sequence and needs a continuation byte from 80 to BF
    // after it. 28 is an ordinary "(", so the sequence is broken in the middle of the string.
    const std::string bad = "a\xC3\x28z";
    // The arguments are built as JSON values rather than parsed from text, so the bad bytes reach
    // the argument readers without passing a text parser first.
    const std::vector<std::pair<std::string, Json>> cases = {
        {"text", Json{{"v", bad}}},
        {"optional_text", Json{{"v", bad}}},
        {"texts", Json{{"v", Json::array({"ok", bad})}}},
        {"any", Json{{"v", Json{{"deep", Json::array({Json{{"k", bad}}})}}}}},
        {"any", Json{{"v", Json{{bad, 1}}}}},  // in a member name
        {"record", Json{{"v", Json::array({bad, 1, nullptr})}}},
    };
    for (const auto& [command, args] : cases) {
        SCOPED_TRACE(command);
        auto responder = std::make_shared<RecordingResponder>();
        ASSERT_TRUE(invoke_handler(app, table, testing::test_runtime(),
                                   make_call(command, args, responder)));
        auto reply = responder->reply();
        ASSERT_TRUE(reply.has_value());
        EXPECT_FALSE(reply->ok);
        // The reason is the same at any depth and blames the argument `v` as a whole; the path to
        // the bad string is not part of the message.
        EXPECT_EQ(reply->value, Json(invalid(command, "invalid UTF-8 in string")));
    }
}

// {"v": value} without copying the value (a deep copy recurses).
Json one_arg(Json value) {
    // Takes the value by value and moves it into place, so a temporary from nested() changes hands
    // without its levels being walked.
    Json args = Json::object();
    args["v"] = std::move(value);
    return args;
}

// Pins the limit from both sides: exactly kMaxNesting levels are accepted, one more is refused.
// The value 10000 levels deep shows that a far deeper one also ends in an ordinary answer instead
// of exhausting the stack.
TEST(ArgumentKinds, AnyJsonValueIsRefusedPastTheNestingLimit) {
    FakeApp app;
    const auto table = kinds_table();
    // Built by moving outwards: the strict reader refuses such depths itself.
    auto nested = [](std::size_t levels, bool objects) {
        // Starts from the innermost 0 and wraps it once per round. Two levels give [[0]] for
        // arrays and {"a":{"a":0}} for objects; zero levels would give the bare 0.
        Json value = 0;
        for (std::size_t i = 0; i < levels; ++i) {
            Json outer = objects ? Json::object() : Json::array();
            if (objects) {
                outer["a"] = std::move(value);
            } else {
                outer.push_back(std::move(value));
            }
            // The inner value was moved out above, so value must be given the new outer container
            // before the next round moves from it again.
            value = std::move(outer);
        }
        return value;
    };
    // Arrays and objects are tried separately, since a check that counted levels in only one of
    // them would pass half of this test.
    for (bool objects : {false, true}) {
        SCOPED_TRACE(objects ? "objects" : "arrays");
        auto at_limit = std::make_shared<RecordingResponder>();
        ASSERT_TRUE(invoke_handler(
            app, table, testing::test_runtime(),
            make_call("any", one_arg(nested(detail::kMaxNesting, objects)), at_limit)));
        EXPECT_TRUE(at_limit->reply()->ok);
        // Both list elements need the same type for the loop's list to be deduced, hence the
        // explicit std::size_t on the second.
        for (std::size_t levels : {detail::kMaxNesting + 1, std::size_t{10000}}) {
            auto past = std::make_shared<RecordingResponder>();
            ASSERT_TRUE(invoke_handler(app, table, testing::test_runtime(),
                                       make_call("any", one_arg(nested(levels, objects)), past)));
            EXPECT_EQ(past->reply()->value, Json(invalid("any", "recursion limit exceeded")));
        }
    }
}

// Null, an array and a string all count as having no keys, even when they contain the text "v". A
// required reader then reports the key as missing and an optional one sees it as absent; neither
// complains about the shape of the arguments.
TEST(ArgumentKinds, ArgumentsThatAreNotAnObjectHaveNoKeys) {
    FakeApp app;
    const auto table = kinds_table();
    for (const Json& args : {Json(nullptr), Json::array({"v"}), Json("v")}) {
        auto responder = std::make_shared<RecordingResponder>();
        ASSERT_TRUE(invoke_handler(app, table, testing::test_runtime(),
                                   make_call("text", args, responder)));
        EXPECT_EQ(responder->reply()->value, Json("command text missing required key v"));
        auto opt_responder = std::make_shared<RecordingResponder>();
        ASSERT_TRUE(invoke_handler(app, table, testing::test_runtime(),
                                   make_call("optional_text", args, opt_responder)));
        EXPECT_TRUE(opt_responder->reply()->ok);
    }
}

// No test here hands an object of this type to app.manage, which is what makes the
// "needs_unmanaged" row fail.
struct Unmanaged {};
// The 41 comes back as "m" in the "ordered" answer, which shows that the handler reached the
// managed object.
struct Managed {
    int value = 41;
};

// Reads "a" (text), "b" (boolean) and then a state, in that order.
CommandTable ordered_table(std::atomic<int>& ran) {
    // The handlers hold a reference to the caller's counter, so ran must outlive the table. It is
    // raised only after all reads of a handler, so a count of 0 proves that a failed read ended
    // the handler early.
    CommandTable t;
    t.add("ordered", Mode::Sync, [&ran](Call& c) {
        auto a = c.text("a");
        auto b = c.boolean("b");
        auto& m = c.state<Managed>("managed");
        ran++;
        return Answer::success(Json{{"a", a}, {"b", b}, {"m", m.value}});
    });
    t.add("needs_unmanaged", Mode::Sync, [&ran](Call& c) {
        // The result is dropped on purpose; only the lookup and its failure matter.
        c.state<Unmanaged>("thing");
        ran++;
        return Answer::success();
    });
    // Reads nothing from the call, which lets a test show that the payload's form is not checked
    // for such a command.
    t.add("no_args", Mode::Sync, [&ran](Call&) {
        ran++;
        return Answer::success("ran");
    });
    return t;
}

// Feeds "ordered" payloads with one or more bad arguments and expects the error of the first read
// that fails. With {"a":1,"b":"x"} both are wrong, yet only `a` is reported.
TEST(Dispatch, TheFirstArgumentThatFailsIsAnsweredAndTheHandlerDoesNotRun) {
    FakeApp app;
    // The state is provided so that only the two keyed arguments can be at fault in these cases.
    app.manage(std::make_shared<Managed>());
    std::atomic<int> ran{0};
    const auto table = ordered_table(ran);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({})", "command ordered missing required key a"},
        {R"({"b":"x"})", "command ordered missing required key a"},  // a is read first
        {R"({"a":1,"b":"x"})",
         "invalid args `a` for command `ordered`: invalid type: integer `1`, expected a string"},
        {R"({"a":"x"})", "command ordered missing required key b"},
        {R"({"a":"x","b":null})",
         "invalid args `b` for command `ordered`: invalid type: null, expected a boolean"},
    };
    for (const auto& [args, error] : cases) {
        SCOPED_TRACE(args);
        auto responder = std::make_shared<RecordingResponder>();
        ASSERT_TRUE(invoke_handler(app, table, testing::test_runtime(),
                                   make_call("ordered", parse(args), responder)));
        EXPECT_EQ(responder->reply()->value, Json(error));
        EXPECT_FALSE(responder->reply()->ok);
    }
    // One counter covers all the failing cases, so a single handler body that ran to its end would
    // show up here.
    EXPECT_EQ(ran, 0);

    // The counterpart with good arguments. "b" stands before "a" in the payload, so success here
    // shows that the handler's reads set the order, not the position of the members.
    auto responder = std::make_shared<RecordingResponder>();
    ASSERT_TRUE(invoke_handler(app, table, testing::test_runtime(),
                               make_call("ordered", parse(R"({"b":true,"a":"x"})"), responder)));
    EXPECT_EQ(responder->reply()->value, parse(R"({"a":"x","b":true,"m":41})"));
    EXPECT_EQ(ran, 1);
}

// A missing state is answered like a bad argument, through the responder, while invoke_handler
// still returns true because the command itself was found. The message carries the field name
// passed to state(), "thing", not the C++ type.
TEST(Dispatch, StateNotManagedIsAnArgumentFailure) {
    FakeApp app;
    std::atomic<int> ran{0};
    const auto table = ordered_table(ran);
    auto responder = std::make_shared<RecordingResponder>();
    ASSERT_TRUE(invoke_handler(app, table, testing::test_runtime(),
                               make_call("needs_unmanaged", Json::object(), responder)));
    EXPECT_FALSE(responder->reply()->ok);
    EXPECT_EQ(responder->reply()->value,
              Json("state not managed for field `thing` on command `needs_unmanaged`"));
    EXPECT_EQ(ran, 0);
}

// A raw payload changes the error of a keyed read: the arguments are an empty object, yet the
// answer speaks of raw bytes instead of a missing key.
TEST(Dispatch, RawBytesPayloadFailsTheFirstKeyedRead) {
    FakeApp app;
    app.manage(std::make_shared<Managed>());
    std::atomic<int> ran{0};
    const auto table = ordered_table(ran);

    auto call = make_call("ordered", Json::object());
    call.raw_payload = true;
    // make_call was given no responder, so the one it put into the call is fetched here. This has
    // to come before the call is moved into invoke_handler.
    auto responder = std::static_pointer_cast<RecordingResponder>(call.responder);
    ASSERT_TRUE(invoke_handler(app, table, testing::test_runtime(), std::move(call)));
    EXPECT_EQ(responder->reply()->value,
              Json("command ordered expected a keyed value for a but got raw bytes"));
    EXPECT_EQ(ran, 0);

    // A command without page arguments does not look at the payload.
    auto plain = make_call("no_args");
    plain.raw_payload = true;
    auto plain_responder = std::static_pointer_cast<RecordingResponder>(plain.responder);
    ASSERT_TRUE(invoke_handler(app, table, testing::test_runtime(), std::move(plain)));
    EXPECT_TRUE(plain_responder->reply()->ok);
    EXPECT_EQ(ran, 1);
}

// Names must match exactly, byte for byte: wrong case, added spaces, a prefix, a longer name and
// the empty name all miss. A miss returns false and leaves the responder unanswered, so the caller
// is the one left to deal with it.
TEST(Dispatch, UnknownNamesAreNotHandledAndRunNothing) {
    FakeApp app;
    std::atomic<int> ran{0};
    CommandTable table;
    table.add("store_get", Mode::Sync, [&ran](Call&) {
        ran++;
        return Answer::success();
    });
    table.add("slow_async", Mode::Async, [&ran](Call&) {
        ran++;
        return Answer::success();
    });
    // The last entry is 10 bytes long: the 9 of "store_get" and a NUL. The explicit length keeps
    // the NUL, so a lookup that compared C strings would wrongly find the row.
    for (std::string name : std::vector<std::string>{
             "Store_get", "STORE_GET", "store_get ", " store_get", "store_ge", "store_get_",
             "store", "", "slow_Async", std::string("store_get\0", 10)}) {
        SCOPED_TRACE(name);
        auto responder = std::make_shared<RecordingResponder>();
        EXPECT_FALSE(invoke_handler(app, table, testing::test_runtime(),
                                    make_call(name, Json::object(), responder)));
        EXPECT_EQ(responder->answers(), 0);
    }
    EXPECT_EQ(ran, 0);
    // Asks the table directly too, so a miss is shown to come from the lookup itself; the line
    // after proves that the exact name is present.
    EXPECT_EQ(table.find("store_get "), nullptr);
    ASSERT_NE(table.find("store_get"), nullptr);
}

// The handler notes the thread it runs on, and the test compares that with its own. A plain thread
// id is enough, because writer and reader are the same thread.
TEST(Dispatch, SyncRunsOnTheCallingThreadAndAnswersBeforeReturning) {
    FakeApp app;
    CommandTable table;
    std::thread::id ran_on;
    table.add("sync", Mode::Sync, [&ran_on](Call&) {
        ran_on = std::this_thread::get_id();
        return Answer::success("done");
    });
    auto responder = std::make_shared<RecordingResponder>();
    ASSERT_TRUE(invoke_handler(app, table, testing::test_runtime(),
                               make_call("sync", Json::object(), responder)));
    ASSERT_EQ(responder->answers(), 1);  // already answered: no waiting
    EXPECT_EQ(responder->reply()->value, Json("done"));
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// Covers the four ways a handler can fail: a text, a structured value, a standard exception and a
// thrown value of another type. The first two reach the page unchanged.
TEST(Dispatch, HandlerFailuresCarryTheirErrorValue) {
    FakeApp app;
    CommandTable table;
    table.add("fails", Mode::Sync,
              [](Call&) { return Answer::failure("quillmorne_error:area:code"); });
    table.add("fails_with_record", Mode::Sync, [](Call&) {
        return Answer::failure(Json{{"outcome", "denied"}});
    });
    // The text of a std::exception is appended to a fixed prefix, so "boom" becomes
    // "quillmorne_error:internal:boom". The thrown int below carries no text and becomes
    // "unknown".
    table.add("throws", Mode::Sync, [](Call&) -> Answer { throw std::runtime_error("boom"); });
    table.add("throws_async", Mode::Async, [](Call&) -> Answer { throw 42; });

    // Waits for the reply instead of reading it at once, because "throws_async" answers from
    // another thread. It uses EXPECT throughout, since ASSERT returns without a value and would
    // not compile in a lambda that returns one.
    auto answer_of = [&](const std::string& name) {
        auto responder = std::make_shared<RecordingResponder>();
        EXPECT_TRUE(invoke_handler(app, table, testing::test_runtime(),
                                   make_call(name, Json::object(), responder)));
        auto reply = responder->wait();
        EXPECT_TRUE(reply.has_value());
        EXPECT_FALSE(reply->ok);
        return reply->value;
    };
    EXPECT_EQ(answer_of("fails"), Json("quillmorne_error:area:code"));
    EXPECT_EQ(answer_of("fails_with_record"), parse(R"({"outcome":"denied"})"));
    EXPECT_EQ(answer_of("throws"), Json("quillmorne_error:internal:boom"));
    EXPECT_EQ(answer_of("throws_async"), Json("quillmorne_error:internal:unknown"));
}

// Holds the handler on a future that is released only after invoke_handler has returned. If the
// dispatcher ran the row on the calling thread, the test would hang in released.wait() rather than
// pass.
TEST(Dispatch, AsyncReturnsAtOnceAndAnswersFromTheTask) {
    FakeApp app;
    CommandTable table;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> started{false};
    // Not atomic: the handler writes it before it answers, and the test reads it only after wait()
    // has delivered that answer.
    std::thread::id ran_on;
    table.add("slow", Mode::Async, [&, released](Call& c) {
        auto n = c.unsigned_integer("n");
        started = true;
        released.wait();
        ran_on = std::this_thread::get_id();
        return Answer::success(n + 1);
    });

    auto responder = std::make_shared<RecordingResponder>();
    ASSERT_TRUE(invoke_handler(app, table, testing::test_runtime(),
                               make_call("slow", Json{{"n", 1}}, responder)));
    // invoke_handler returned while the handler is still held.
    EXPECT_EQ(responder->answers(), 0);
    // Only now can the handler go on; it answers n + 1, so 1 becomes 2.
    release.set_value();
    auto reply = responder->wait();
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->ok);
    EXPECT_EQ(reply->value, Json(2));
    EXPECT_NE(ran_on, std::this_thread::get_id());
}

// Counts handlers that have begun, for a test to wait on without sleeping.
struct Begun {
    // Guards the three counters. The tests read most without it, but only once every call has
    // answered, and each handler calls leave() before it answers.
    std::mutex mutex;
    std::condition_variable cv;
    // Only grows, so a waiter cannot miss a handler that has already left.
    int count = 0;
    int most = 0;  // the most running at once
    int running = 0;
    // Counts the start and updates the peak in one locked step. With two overlapping handlers
    // running goes 1, 2 and most becomes 2, where it stays after both have left.
    void enter() {
        std::lock_guard lock(mutex);
        ++count;
        most = std::max(most, ++running);
        cv.notify_all();
    }
    // Lowers running but not count or most, so no waiter's condition can change and no
    // notification is needed.
    void leave() {
        std::lock_guard lock(mutex);
        --running;
    }
    // Returns at once if n handlers have already begun. It gives up after 30 seconds and returns
    // false, so a dispatcher that starts too few fails the test instead of hanging it.
    bool wait_for(int n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return count >= n; });
    }
};

// Blocking rows hold the blocking pool, never a command worker: with as many
// long blocking calls in flight as there are workers, an async call still
// answers at once.
TEST(Dispatch, LongBlockingCallsLeaveTheCommandWorkersFree) {
    FakeApp app;
    CommandTable table;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Begun begun;
    // Two kinds, each within its share of the pool.
    for (const char* name : {"long_wait", "other_wait"})
        table.add(name, Mode::Blocking, [&begun, released](Call&) {
            // Called before the wait, so a counted handler is one that occupies its thread and
            // stays there until the release.
            begun.enter();
            released.wait();
            begun.leave();
            return Answer::success(true);
        });
    table.add("quick", Mode::Async, [](Call&) { return Answer::success(1); });

    // A runtime of its own, so the parked calls do not hold threads of the shared test runtime. It
    // is declared after the table and the counters, which the handlers use, and so is destroyed
    // before them.
    runtime::AsyncRuntime rt(runtime::AsyncRuntime::kCommandWorkers,
                             runtime::AsyncRuntime::kBlockingThreads);
    std::vector<std::shared_ptr<RecordingResponder>> slow;
    // As many calls as there are command workers: if blocking rows ran on those, none would be
    // left for "quick". Even i goes to "other_wait" and odd i to "long_wait", which splits the
    // load over two rows.
    for (std::size_t i = 0; i < runtime::AsyncRuntime::kCommandWorkers; ++i) {
        slow.push_back(std::make_shared<RecordingResponder>());
        ASSERT_TRUE(invoke_handler(
            app, table, rt,
            make_call(i % 2 ? "long_wait" : "other_wait", Json::object(), slow.back())));
    }
    // Makes sure blocking handlers are really parked before "quick" is sent; without it, a quick
    // answer could merely mean that they had not started yet.
    ASSERT_TRUE(begun.wait_for(4));

    auto quick = std::make_shared<RecordingResponder>();
    ASSERT_TRUE(invoke_handler(app, table, rt, make_call("quick", Json::object(), quick)));
    auto reply = quick->wait();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->value, Json(1));
    // Confirms that "quick" was answered while all the slow calls were still held, not after they
    // had finished.
    for (auto& r : slow) EXPECT_EQ(r->answers(), 0);

    // One call frees all the handlers, since each holds a copy of the same shared future.
    release.set_value();
    for (auto& r : slow) {
        auto done = r->wait();
        ASSERT_TRUE(done.has_value());
        EXPECT_EQ(done->value, Json(true));
    }
    rt.shutdown();
}

// A flood of one blocking row (deliveries waiting for a target) holds only its
// share of the blocking pool: another blocking row (the stored sign-in) still
// answers at once, and the flood's calls all answer once they can.
TEST(Dispatch, OneBlockingRowHoldsOnlyItsShareOfThePool) {
    FakeApp app;
    CommandTable table;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Begun begun;
    table.add("flood", Mode::Blocking, [&begun, released](Call&) {
        begun.enter();
        released.wait();
        begun.leave();
        return Answer::success(true);
    });
    table.add("auth_get_session", Mode::Blocking, [](Call&) { return Answer::success(7); });

    runtime::AsyncRuntime rt(runtime::AsyncRuntime::kCommandWorkers,
                             runtime::AsyncRuntime::kBlockingThreads);
    std::vector<std::shared_ptr<RecordingResponder>> flood;
    // The flood has to be larger than kBlockingRowShare, or the limit would never be reached and
    // the peak checked at the end would fall short.
    for (int i = 0; i < 300; ++i) {
        flood.push_back(std::make_shared<RecordingResponder>());
        ASSERT_TRUE(
            invoke_handler(app, table, rt, make_call("flood", Json::object(), flood.back())));
    }
    // Waits until the flood has filled its share, so the sign-in call meets the pool at its worst
    // moment.
    ASSERT_TRUE(begun.wait_for(static_cast<int>(kBlockingRowShare)));

    auto session = std::make_shared<RecordingResponder>();
    ASSERT_TRUE(
        invoke_handler(app, table, rt, make_call("auth_get_session", Json::object(), session)));
    auto answered = session->wait();
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(answered->value, Json(7));

    release.set_value();
    // This includes calls that had not begun at the release. They start as earlier ones finish and
    // pass straight through, since the future is already set.
    for (auto& r : flood) ASSERT_TRUE(r->wait().has_value());
    // The equality checks both directions: at least the share, because that many were held
    // together before the release, and no more, even while the remaining calls were let through.
    EXPECT_EQ(begun.most, static_cast<int>(kBlockingRowShare));
    rt.shutdown();
}

// Service rows of many kinds, stalled together, hold only the service share
// of the blocking pool and no command worker: a local async row and a local
// blocking row still answer at once.
TEST(Dispatch, StalledServiceRowsHoldOnlyTheirShare) {
    FakeApp app;
    CommandTable table;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Begun begun;
    // Four different names, so a limit kept only per row could not explain the result; the share
    // has to be counted over all service rows together.
    const std::vector<std::string> service_rows = {"library_get", "brain_overview",
                                                   "meeting_access", "auth_list_devices"};
    for (const auto& name : service_rows)
        table.add(
            name, Mode::Blocking,
            [&begun, released](Call&) {
                // All four rows report to the same counter, which makes the peak a figure for the
                // whole group.
                begun.enter();
                released.wait();
                begun.leave();
                return Answer::success(true);
            },
            service_row());
    table.add("meeting_store_list", Mode::Async, [](Call&) { return Answer::success(1); });
    table.add("get_macos_permissions", Mode::Blocking, [](Call&) { return Answer::success(2); });

    runtime::AsyncRuntime rt(runtime::AsyncRuntime::kCommandWorkers,
                             runtime::AsyncRuntime::kBlockingThreads);
    std::vector<std::shared_ptr<RecordingResponder>> stalled;
    // Goes round the four names, which gives each of them 10 of the 40 calls.
    for (int i = 0; i < 40; ++i) {
        stalled.push_back(std::make_shared<RecordingResponder>());
        ASSERT_TRUE(invoke_handler(
            app, table, rt,
            make_call(service_rows[i % service_rows.size()], Json::object(), stalled.back())));
    }
    // The service share must be fully taken before the local rows are tried, otherwise their quick
    // answers would prove nothing.
    ASSERT_TRUE(begun.wait_for(static_cast<int>(kServiceShare)));

    for (const auto& [local, value] :
         {std::pair{"meeting_store_list", 1}, std::pair{"get_macos_permissions", 2}}) {
        SCOPED_TRACE(local);
        auto answer = std::make_shared<RecordingResponder>();
        ASSERT_TRUE(invoke_handler(app, table, rt, make_call(local, Json::object(), answer)));
        auto reply = answer->wait();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->value, Json(value));
    }
    // No service call has answered yet, so both local rows got through while the stall lasted.
    for (auto& r : stalled) EXPECT_EQ(r->answers(), 0);

    release.set_value();
    for (auto& r : stalled) ASSERT_TRUE(r->wait().has_value());
    // Holds for the four rows combined; a separate allowance for each would have let the peak go
    // higher.
    EXPECT_EQ(begun.most, static_cast<int>(kServiceShare));
    rt.shutdown();
}

// Rows of one lane run one call at a time, in the order the calls were made;
// calls still waiting when the app goes are dropped, not run.
TEST(Dispatch, ALaneRunsItsCallsOneAtATimeInCallOrder) {
    // Sends 200 numbered calls over three rows that share a lane and checks two things: that no
    // two handlers overlapped, and that the numbers were recorded in sending order.
    FakeApp app;
    CommandTable table;
    std::mutex mutex;
    std::vector<int> order;
    Begun begun;
    auto body = [&](Call& c) {
        begun.enter();
        {
            // A lane that works makes this lock unnecessary, but if two handlers did overlap,
            // unguarded pushes would be a data race instead of a clean test failure.
            std::lock_guard lock(mutex);
            order.push_back(static_cast<int>(c.unsigned_integer("n")));
        }
        begun.leave();
        return Answer::success();
    };
    // The three rows are tied together only by the equal lane text "bubble". "hide" runs in
    // another mode, so the order must hold across async and blocking rows too.
    table.add("show", Mode::Async, body, RowOptions{"bubble"});
    table.add("update", Mode::Async, body, RowOptions{"bubble"});
    table.add("hide", Mode::Blocking, body, RowOptions{"bubble"});

    runtime::AsyncRuntime rt(runtime::AsyncRuntime::kCommandWorkers, 2);
    std::vector<std::shared_ptr<RecordingResponder>> answers;
    const char* names[] = {"show", "update", "update", "hide"};
    // All calls come from this one thread, so i is both the call order and the number sent. i % 4
    // picks show, update, update, hide in turn.
    for (int i = 0; i < 200; ++i) {
        answers.push_back(std::make_shared<RecordingResponder>());
        ASSERT_TRUE(invoke_handler(app, table, rt,
                                   make_call(names[i % 4], Json{{"n", i}}, answers.back())));
    }
    for (auto& r : answers) ASSERT_TRUE(r->wait().has_value());
    EXPECT_EQ(begun.most, 1);
    // Filled with 0 to 199. order is read without its lock here, since every handler has answered
    // by now and none writes to it any more.
    std::vector<int> expected(200);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
    rt.shutdown();
}

// invoke_handler returns true although the arguments are bad, as the row exists; the error arrives
// later through the responder, in the same wording as for a sync row.
TEST(Dispatch, AsyncBadArgumentsAreAnsweredFromTheTask) {
    FakeApp app;
    CommandTable table;
    std::atomic<int> ran{0};
    table.add("set_pack", Mode::Async, [&ran](Call& c) {
        // The values are not used; the reads are there to be checked. "p" passes as packId, then
        // the text "true" is refused for enabled, because a string is not converted to a boolean.
        c.text("packId");
        c.boolean("enabled");
        ran++;
        return Answer::success();
    });
    auto responder = std::make_shared<RecordingResponder>();
    EXPECT_TRUE(invoke_handler(
        app, table, testing::test_runtime(),
        make_call("set_pack", parse(R"({"packId":"p","enabled":"true"})"), responder)));
    auto reply = responder->wait();
    ASSERT_TRUE(reply.has_value());
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(
        reply->value,
        Json(
            R"(invalid args `enabled` for command `set_pack`: invalid type: string "true", expected a boolean)"));
    EXPECT_EQ(ran, 0);
}

// Each call carries its own number and its own responder. Reply i must hold i, so answers that
// were swapped, lost or doubled between concurrent tasks would show.
TEST(Dispatch, ManyAsyncCallsAreEachAnsweredOnce) {
    FakeApp app;
    CommandTable table;
    table.add("echo", Mode::Async,
              [](Call& c) { return Answer::success(c.unsigned_integer("n")); });
    std::vector<std::shared_ptr<RecordingResponder>> responders;
    for (int i = 0; i < 200; ++i) {
        responders.push_back(std::make_shared<RecordingResponder>());
        ASSERT_TRUE(invoke_handler(app, table, testing::test_runtime(),
                                   make_call("echo", Json{{"n", i}}, responders.back())));
    }
    for (int i = 0; i < 200; ++i) {
        auto reply = responders[i]->wait();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->value, Json(i));
    }
    // Counted only after every call has been waited for.
    for (const auto& r : responders) EXPECT_EQ(r->answers(), 1);
}

// Stands in for a page's channel and keeps each message in sending order, so a test can see what a
// handler sent and how often.
class FakeChannel : public shell::Channel {
  public:
    util::Status send(const Json& message) override {
        sent.push_back(message);
        return {};
    }
    std::vector<Json> sent;
};

// A channel argument is turned into a channel object by the call's own channel_for function. The
// test covers a reference that resolves, a missing key and a value that does not resolve.
TEST(Dispatch, ChannelArgumentsResolveThroughTheShell) {
    FakeApp app;
    CommandTable table;
    table.add("with_channel", Mode::Sync, [](Call& c) {
        auto channel = c.channel("onReady");
        (void)channel->send(Json("ready"));
        return Answer::success();
    });
    auto channel = std::make_shared<FakeChannel>();
    auto run = [&](Json args) {
        auto call = make_call("with_channel", std::move(args));
        // Knows a single reference and returns null for anything else, which the reader turns into
        // the "expected a channel reference" failure. It refers to the local channel, which is
        // fine as the row is sync and finishes before run() returns.
        call.channel_for = [&](const Json& v) -> std::shared_ptr<shell::Channel> {
            if (v == Json("__CHANNEL__:7")) return channel;
            return nullptr;
        };
        // Taken out before the call is moved away; afterwards it is the only way this function has
        // to reach the reply.
        auto responder = std::static_pointer_cast<RecordingResponder>(call.responder);
        EXPECT_TRUE(invoke_handler(app, table, testing::test_runtime(), std::move(call)));
        return *responder->reply();
    };
    auto ok = run(Json{{"onReady", "__CHANNEL__:7"}});
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(channel->sent, std::vector<Json>{Json("ready")});
    EXPECT_EQ(run(Json::object()).value, Json("command with_channel missing required key onReady"));
    // The bare number 7 is not the text "__CHANNEL__:7", so it does not resolve even though the
    // digits agree.
    auto bad = run(Json{{"onReady", 7}});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.value, Json("invalid args `onReady` for command `with_channel`: invalid type: "
                              "integer `7`, expected a channel reference"));
    // Still the one message from the first run: neither failing call got as far as send().
    EXPECT_EQ(channel->sent.size(), 1u);
}

// A command's plain failure text stays its answer, word for word; the code a
// page branches on travels beside it. Texts that are codes already, values
// that are not texts and texts no page tells apart travel alone.
TEST(CommandTable, PlainFailureTextsCarryTheirCodeBeside) {
    // One command with the failure its handler returns and the code expected next to it. The
    // command matters because the same text can carry a code for one command and none for another.
    struct Case {
        std::string command;
        Json failure;
        std::string code;  // empty: none beside
    };
    // "recording" has a code from updates_install_now but not from meeting_post_consent. The code
    // is not always a copy of the text's ending: "email_sign_in:grant" becomes
    // "sign_in:unavailable". Some rows end in variable detail, such as "connection refused". The
    // last three expect no code: a text that is one already, an unlisted text, and an object, even
    // though it contains "nothing_staged".
    const std::vector<Case> cases = {
        {"updates_install_now", "nothing_staged", "quillmorne_error:updates:nothing_staged"},
        {"updates_install_now", "recording", "quillmorne_error:updates:recording"},
        // A short text means this only from its own command.
        {"meeting_post_consent", "recording", ""},
        {"meeting_post_consent", "failed:field", "quillmorne_error:consent:field"},
        {"auth_sign_in_email", "email_sign_in:credentials", "quillmorne_error:sign_in:credentials"},
        {"auth_sign_in_email", "email_sign_in:grant", "quillmorne_error:sign_in:unavailable"},
        {"set_auto_launch", "login item register: Operation not permitted",
         "quillmorne_error:login_item:failed"},
        {"set_auto_launch", "login item requires approval in System Settings",
         "quillmorne_error:login_item:approval"},
        {"create_websocket_session",
         "Die Anmeldung hat sich ge\xC3\xA4ndert. Bitte die Aufnahme neu starten.",
         "quillmorne_error:transcription:account_changed"},
        {"create_websocket_session", "quillmorne server unavailable: connection refused",
         "quillmorne_error:server_unreachable:unavailable"},
        {"auth_get_session", "Could not read the system credential store",
         "quillmorne_error:keychain:failed"},
        {"meeting_recording_finish", "recording folder: cannot clear the old folder",
         "quillmorne_error:storage:failed"},
        {"meeting_store_save", "quillmorne_error:meeting:storage", ""},
        {"store_set", "database is locked", ""},
        {"store_set", Json{{"code", "nothing_staged"}}, ""},
    };
    FakeApp app;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.failure.dump());
        // A new table for each row, because several rows use the same command and adding a name
        // twice to one table aborts.
        CommandTable table;
        table.add(c.command, Mode::Sync,
                  [failure = c.failure](Call&) { return Answer::failure(failure); });
        auto responder = std::make_shared<RecordingResponder>();
        ASSERT_TRUE(invoke_handler(app, table, testing::test_runtime(),
                                   make_call(c.command, Json::object(), responder)));
        const auto reply = responder->reply();
        ASSERT_TRUE(reply.has_value());
        EXPECT_FALSE(reply->ok);
        // The answer must equal the handler's failure exactly; the code is an addition and does
        // not replace or rewrite it.
        EXPECT_EQ(reply->value, c.failure);
        EXPECT_EQ(reply->code, c.code);
    }
}

// Adds "b" before "a", so the expected list can only come from sorting. The mode check then shows
// that sorting did not mix up which row belongs to which name.
TEST(CommandTable, NamesAreListedSorted) {
    CommandTable table;
    table.add("b", Mode::Sync, [](Call&) { return Answer::success(); });
    table.add("a", Mode::Async, [](Call&) { return Answer::success(); });
    EXPECT_EQ(table.names(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(table.find("a")->mode, Mode::Async);
}

// A duplicate name ends the process instead of replacing the first row. EXPECT_DEATH runs the
// block in a child process, so the abort does not take the test run down, and matches the message
// against what the child wrote to stderr.
TEST(CommandTableDeathTest, RegisteringANameTwiceAborts) {
    EXPECT_DEATH(
        {
            CommandTable table;
            table.add("x", Mode::Sync, [](Call&) { return Answer::success(); });
            table.add("x", Mode::Sync, [](Call&) { return Answer::success(); });
        },
        "command registered twice: x");
}

// The check is made on registration: the block never calls the command, and add() alone aborts
// when service_row() is combined with a mode other than Blocking, here Async.
TEST(CommandTableDeathTest, AServiceRowThatIsNotBlockingAborts) {
    EXPECT_DEATH(
        {
            CommandTable table;
            table.add(
                "x", Mode::Async, [](Call&) { return Answer::success(); }, service_row());
        },
        "service row that is not blocking: x");
}

}  // namespace
}  // namespace quillmorne::commands

// The shared runner of the per-command tables.
#include "library/command_table.h"

#include <set>

namespace quillmorne::testing {
namespace {

using standin::Fault;
using util::Json;

// For a failure, value holds the error text as a JSON string, the form in which Driver::Reply
// carries it too, so successes and failures go through the same two comparisons.
struct Expect {
    bool ok;
    Json value;
};
Expect ok(Json v) { return Expect{true, std::move(v)}; }
Expect err(std::string text) { return Expect{false, Json(std::move(text))}; }
// The library's answer to a 404 without a passed-through code.
const Expect kLibrary404 = err("404");

// A body that is valid JSON only when whole (the cut-off case sends half).
std::string pad_json_text() { return standin::pad_json("{\"a\":1}", 4096); }

// One scripted answer of the service and what each kind of command must make of it. The same
// response is read by three sets of rules: a 404 with unknown_entry is the row's own 404 meaning
// for Library, a passed-on code for Brain and a plain false for Access.
struct AnswerCase {
    std::string name;
    Fault fault;
    Expect library, brain, access;
    bool short_timeouts;  // with the held answer: time out, then let it go
};

// The classes every row's table holds; the full table adds the other
// passed-through codes and the variants of each class.
const std::set<std::string> kEveryRow = {
    "204",
    "200 object",
    "200 array",
    "200 enabled",
    "200 HTML",
    "200 invalid JSON",
    "200 duplicate members",
    "200 cut off",
    "200 after a short stall",
    "401 with a listed code",
    "403 without a code",
    "404 without a code",
    "404 vocabulary_pack_not_found",
    "404 unknown_entry",
    "409 library_content_duplicate",
    "409 code in other case",
    "500 listed code",
    "503 without a code",
    "no answer within the time-out",
};

// In the access column a row gives a successful false, with three exceptions: the two rows "200
// enabled" and "200 enabled, Latin-1" give true, and the 401 gives the expired text. The name is
// also the key by which run_answers picks the short set.
std::vector<AnswerCase> answer_cases() {
    const Json doc = Json{{"items", Json::array({1, 2})}, {"name", "x"}};
    const Expect lib_unavailable = err(library_text("unavailable"));
    const Expect brain_unavailable = err(brain_text("unavailable"));
    const Expect no = ok(false);
    // The dump does the quoting, so code("pack_limit") gives {"error":"pack_limit"}. Bodies that a
    // dump cannot produce, such as repeated members, are written as raw text in their rows.
    auto code = [](const std::string& c) { return Json{{"error", c}}.dump(); };
    // Both kinds must notice the missing half, but they report it differently: unavailable for the
    // library, offline for the knowledge pages.
    Fault truncated = Fault::answer(pad_json_text(), 200);
    truncated.delivery = Fault::Delivery::Truncated;
    Fault chunked = Fault::answer(doc.dump(), 200);
    chunked.delivery = Fault::Delivery::Chunked;
    // The row runs with the driver's ordinary time-outs, so a pause of 50 ms must still end in the
    // full document.
    Fault stalled = Fault::answer(doc.dump(), 200);
    stalled.stall = std::chrono::milliseconds(50);
    // \xFC is the single Latin-1 byte for ü and no valid UTF-8; the escape ends there because the
    // l after it is no hex digit. Library and Brain refuse the body in spite of the declared
    // charset, while Access still finds enabled set to true.
    Fault latin1 = Fault::answer("{\"enabled\":true,\"name\":\"M\xFCller\"}", 200,
                                 "application/json; charset=ISO-8859-1");
    // The fields run name, fault, library, brain, access, short_timeouts. For Brain a 404 without
    // a readable code means not_supported, but a 404 with a code it does not list means
    // unavailable; Library falls back to kLibrary404 in both cases. A repeated error member counts
    // as no code, even when both values are equal. A 401 gives the expired text to all three
    // kinds, although its body holds a code that Library passes on with a 409 or a 500.
    return {
        {"204", Fault::fail(204, ""), ok(nullptr), brain_unavailable, no, false},
        {"200 object", Fault::answer(doc.dump()), ok(doc), ok(doc), no, false},
        {"200 array", Fault::answer("[1,\"x\",null]"), ok(Json::array({1, "x", nullptr})),
         ok(Json::array({1, "x", nullptr})), no, false},
        {"200 string", Fault::answer("\"text\""), ok("text"), ok("text"), no, false},
        {"200 number", Fault::answer(" 42 "), ok(42), ok(42), no, false},
        {"200 enabled", Fault::answer(R"({"enabled":true,"other":1})"),
         ok(Json{{"enabled", true}, {"other", 1}}), ok(Json{{"enabled", true}, {"other", 1}}),
         ok(true), false},
        {"200 enabled not a boolean", Fault::answer(R"({"enabled":"yes"})"),
         ok(Json{{"enabled", "yes"}}), ok(Json{{"enabled", "yes"}}), no, false},
        {"200 enabled, Latin-1", latin1, lib_unavailable, brain_unavailable, ok(true), false},
        {"200 empty", Fault::answer(""), lib_unavailable, brain_unavailable, no, false},
        {"200 HTML", Fault::answer("<html><body>hi</body></html>", 200, "text/html"),
         lib_unavailable, brain_unavailable, no, false},
        {"200 invalid JSON", Fault::answer("{\"a\":"), lib_unavailable, brain_unavailable, no,
         false},
        {"200 duplicate members", Fault::answer(R"({"enabled":true,"enabled":false})"),
         lib_unavailable, brain_unavailable, no, false},
        {"200 nested duplicate", Fault::answer(R"({"a":{"b":1,"b":2}})"), lib_unavailable,
         brain_unavailable, no, false},
        {"200 trailing text", Fault::answer(R"({"a":1} x)"), lib_unavailable, brain_unavailable, no,
         false},
        {"200 chunked", chunked, ok(doc), ok(doc), no, false},
        {"200 cut off", truncated, lib_unavailable, err(brain_text("offline")), no, false},
        {"200 after a short stall", stalled, ok(doc), ok(doc), no, false},
        {"302", Fault::redirect("https://elsewhere.example/"), lib_unavailable, brain_unavailable,
         no, false},
        {"400 listed code", Fault::fail(400, code("invalid_library_content")),
         err(library_text("invalid_library_content")), brain_unavailable, no, false},
        {"401 with a listed code", Fault::fail(401, code("library_content_duplicate")),
         err(kExpired), err(kExpired), err(kExpired), false},
        {"403 without a code", Fault::fail(403, "{}"), lib_unavailable, brain_unavailable, no,
         false},
        {"403 organization_access_denied", Fault::fail(403, code("organization_access_denied")),
         err(library_text("organization_access_denied")), brain_unavailable, no, false},
        {"403 team_content_locked", Fault::fail(403, code("team_content_locked")),
         err(library_text("team_content_locked")), brain_unavailable, no, false},
        {"403 brain_not_enabled", Fault::fail(403, code("brain_not_enabled")), lib_unavailable,
         err(brain_text("brain_not_enabled")), no, false},
        {"404 without a code", Fault::fail(404, "{}"), kLibrary404,
         err(brain_text("not_supported")), no, false},
        {"404 empty", Fault::fail(404, ""), kLibrary404, err(brain_text("not_supported")), no,
         false},
        {"404 HTML", Fault::answer("<html>not here</html>", 404, "text/html"), kLibrary404,
         err(brain_text("not_supported")), no, false},
        {"404 error null", Fault::fail(404, R"({"error":null})"), kLibrary404,
         err(brain_text("not_supported")), no, false},
        {"404 unlisted code", Fault::fail(404, code("no_such_thing")), kLibrary404,
         brain_unavailable, no, false},
        {"404 vocabulary_pack_not_found", Fault::fail(404, code("vocabulary_pack_not_found")),
         err(library_text("vocabulary_pack_not_found")), brain_unavailable, no, false},
        {"404 library_content_not_found", Fault::fail(404, code("library_content_not_found")),
         err(library_text("library_content_not_found")), brain_unavailable, no, false},
        {"404 unknown_entry", Fault::fail(404, code("unknown_entry")), kLibrary404,
         err(brain_text("unknown_entry")), no, false},
        {"404 duplicate error members",
         Fault::fail(404, R"({"error":"unknown_entry","error":"x"})"), kLibrary404,
         err(brain_text("not_supported")), no, false},
        {"409 library_content_duplicate", Fault::fail(409, code("library_content_duplicate")),
         err(library_text("library_content_duplicate")), brain_unavailable, no, false},
        {"409 library_content_limit_reached",
         Fault::fail(409, code("library_content_limit_reached")),
         err(library_text("library_content_limit_reached")), brain_unavailable, no, false},
        {"409 vocabulary_pack_limit_reached",
         Fault::fail(409, code("vocabulary_pack_limit_reached")),
         err(library_text("vocabulary_pack_limit_reached")), brain_unavailable, no, false},
        {"409 pack_limit", Fault::fail(409, code("pack_limit")), err(library_text("pack_limit")),
         brain_unavailable, no, false},
        {"409 error null", Fault::fail(409, R"({"error":null})"), lib_unavailable,
         brain_unavailable, no, false},
        {"409 code in other case", Fault::fail(409, code("Library_Content_Duplicate")),
         lib_unavailable, brain_unavailable, no, false},
        {"409 code followed by text", Fault::fail(409, code("library_content_duplicate") + "x"),
         lib_unavailable, brain_unavailable, no, false},
        {"409 duplicate error members",
         Fault::fail(409, R"({"error":"pack_limit","error":"pack_limit"})"), lib_unavailable,
         brain_unavailable, no, false},
        {"409 error not a string", Fault::fail(409, R"({"error":["pack_limit"]})"), lib_unavailable,
         brain_unavailable, no, false},
        {"409 HTML", Fault::answer("<html>conflict</html>", 409, "text/html"), lib_unavailable,
         brain_unavailable, no, false},
        {"500 listed code", Fault::fail(500, code("library_content_duplicate")),
         err(library_text("library_content_duplicate")), brain_unavailable, no, false},
        {"503 without a code", Fault::fail(503, "{}"), lib_unavailable, brain_unavailable, no,
         false},
        {"503 brain_unavailable", Fault::fail(503, code("brain_unavailable")), lib_unavailable,
         err(brain_text("brain_unavailable")), no, false},
        {"no answer within the time-out", Fault::held(), err(library_text("offline")),
         err(brain_text("offline")), no, true},
    };
}

}  // namespace

namespace {

// The requests of the library and knowledge paths (a real program may also
// sign in, revoke or look for updates meanwhile).
std::vector<standin::RecordedRequest> feature_requests(const standin::Server& server) {
    std::vector<standin::RecordedRequest> out;
    // With start position 0, rfind can match only at the beginning, which makes each of these a
    // prefix test.
    for (auto& r : server.requests())
        if (r.path.rfind("/api/v1/library", 0) == 0 || r.path.rfind("/api/v1/brain", 0) == 0 ||
            r.path.rfind("/api/v1/organizations/", 0) == 0)
            out.push_back(std::move(r));
    return out;
}

// Path, query and body are passed in because an argument case may replace the shape's own; method,
// kind and organisation come from the shape. A body that does not parse ends this function only,
// not the caller's loop.
void check_request(Driver& driver, const CommandShape& shape, const standin::RecordedRequest& r,
                   const std::string& token, const std::optional<util::Json>& body,
                   const std::string& path, const std::string& query) {
    EXPECT_EQ(r.method, shape.method);
    EXPECT_EQ(r.path, path);
    EXPECT_EQ(r.query, query);
    EXPECT_EQ(r.header_count("authorization"), 1u);
    const auto bearer = r.header("authorization").value_or("");
    // The driver does not know its token, so only the form is checked: "Bearer " has 7 characters,
    // and a longer value means that some token follows.
    if (token.empty())
        EXPECT_TRUE(bearer.rfind("Bearer ", 0) == 0 && bearer.size() > 7) << bearer;
    else
        EXPECT_EQ(bearer, "Bearer " + token);
    if (shape.kind == Kind::Library) {
        EXPECT_EQ(r.header("accept"), "application/json");
    } else {
        EXPECT_NE(r.header("accept"), "application/json");  // no Accept of its own
    }
    // Stays empty for Org::None, and the comparison below then demands that the header is absent.
    // An explicit id is read from the shape's arguments, so an argument case that is sent must
    // name the same organisation.
    std::optional<std::string> org;
    if (shape.org == Org::Selected) org = driver.selected_organization();
    if (shape.org == Org::Explicit) org = shape.args["organizationId"].get<std::string>();
    EXPECT_EQ(r.header("x-quillmorne-organization"), org);
    // header() gives one value at most; the count catches a header that was sent twice.
    EXPECT_LE(r.header_count("x-quillmorne-organization"), 1u);
    if (body) {
        EXPECT_EQ(r.header("content-type"), "application/json");
        // Parsing first and comparing the dumps lets the spacing of the sent text differ while its
        // members and values must agree.
        auto parsed = util::parse_strict(r.body);
        ASSERT_TRUE(parsed) << r.body;
        EXPECT_EQ(parsed->dump(), body->dump());
    } else {
        EXPECT_EQ(r.body, "");
    }
}

// One sign-in serves all cases, so each request must carry this same token. An ASSERT that fails
// here ends the whole function, and the cases after it do not run.
void run_arguments(Driver& driver, const CommandCases& table) {
    const CommandShape& shape = table.shape;
    auto& server = driver.service();
    const std::string token = driver.sign_in();
    for (const auto& c : table.cases) {
        SCOPED_TRACE(shape.name + ": " + c.name);
        server.clear_requests();
        server.clear_faults();
        const std::string path = c.path.empty() ? shape.path : c.path;
        // A refused case gets no script because nothing may be sent. For a sent case only reply.ok
        // is checked, so one small object serves commands of every kind.
        if (c.error.empty()) server.script(path, Fault::answer(R"({"sent":true})"));
        auto reply = driver.call(shape.name, c.args, false);
        if (!c.error.empty()) {
            EXPECT_FALSE(reply.ok) << reply.value;
            ASSERT_TRUE(reply.value.is_string()) << reply.value;
            if (c.error_is_prefix)
                EXPECT_EQ(reply.value.get<std::string>().rfind(c.error, 0), 0u) << reply.value;
            else
                EXPECT_EQ(reply.value, c.error);
            auto requests = feature_requests(server);
            // The streamed text is evaluated only when the expectation fails, that is, when there
            // is a first request to name.
            EXPECT_TRUE(requests.empty()) << "sent " << requests[0].target;
            continue;
        }
        EXPECT_TRUE(reply.ok) << reply.value;
        auto requests = feature_requests(server);
        ASSERT_EQ(requests.size(), 1u);
        // The shape's query applies only when the case sets neither a query nor a path. A case
        // with its own path and an empty query therefore expects a request without one.
        check_request(driver, shape, requests[0], token, c.body, path,
                      c.query.empty() && c.path.empty() ? shape.query : c.query);
    }
}

// Plays the service answers against the command's valid call. The order within a round matters:
// old requests and faults are cleared before the new fault is scripted, so the count of requests
// below belongs to this round alone.
void run_answers(Driver& driver, const CommandShape& shape, bool every_class) {
    auto& server = driver.service();
    std::string token = driver.sign_in();
    for (const auto& c : answer_cases()) {
        if (c.short_timeouts && !driver.has_short_timeouts()) continue;
        // The match is by exact text. A name in kEveryRow that no row carries would select nothing
        // and raise no failure.
        if (!every_class && !kEveryRow.count(c.name)) continue;
        SCOPED_TRACE(shape.name + ": " + c.name);
        server.clear_requests();
        server.clear_faults();
        server.script(shape.path, c.fault);
        // The driver's count runs on across rounds, so a 401 is judged by the difference.
        const int expired_before = driver.expired_events();
        auto reply = driver.call(shape.name, shape.args, c.short_timeouts);
        Expect expect = shape.kind == Kind::Library ? c.library
                        : shape.kind == Kind::Brain ? c.brain
                                                    : c.access;
        // "404" is only a marker for the row's own meaning, resolved here because the table is
        // shared by rows with different meanings. It cannot be mistaken for a real text, since
        // those start with "quillmorne_error:".
        if (!expect.ok && expect.value == "404")
            expect = err(library_text(shape.unsupported_on_404 ? "not_supported"
                                                               : "library_content_not_found"));
        EXPECT_EQ(reply.ok, expect.ok) << reply.value;
        EXPECT_EQ(reply.value.dump(), expect.value.dump());
        auto requests = feature_requests(server);
        if (c.short_timeouts) {
            // Timed out: let the held answer go (it may not even have arrived
            // under a heavy load).
            server.release(shape.path);
            EXPECT_LE(requests.size(), 1u);
        } else {
            EXPECT_EQ(requests.size(), 1u);
        }
        // After a time-out the list may be empty; if the request did arrive, it must still be well
        // formed.
        if (!requests.empty())
            check_request(driver, shape, requests[0], token, shape.body, shape.path, shape.query);
        if (c.fault.status == 401) {
            // The session is gone and the pages were told; sign in again.
            EXPECT_EQ(driver.expired_events(), expired_before + 1);
            EXPECT_FALSE(driver.signed_in());
            // The next rounds compare the header with this token; the old one ended with the
            // session.
            token = driver.sign_in();
        }
    }
    // Leaves no scripted fault behind for the call that the caller makes next.
    server.clear_faults();
}

}  // namespace

// The signed-out call comes last because both runs before it sign in for themselves. The driver is
// left signed out.
void run_command_table(Driver& driver, const CommandCases& table) {
    run_arguments(driver, table);
    run_answers(driver, table.shape, false);

    // Without a session: no request, the expired text.
    SCOPED_TRACE(table.shape.name + ": signed out");
    driver.sign_out();
    // Cleared after the sign-out, so that only requests of the call below can be counted.
    driver.service().clear_requests();
    auto reply = driver.call(table.shape.name, table.shape.args, false);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, kExpired);
    EXPECT_TRUE(feature_requests(driver.service()).empty());
}

// Skips the argument cases and the signed-out call; the driver is still signed in afterwards.
void run_every_answer(Driver& driver, const CommandCases& table) {
    run_answers(driver, table.shape, true);
}

}  // namespace quillmorne::testing

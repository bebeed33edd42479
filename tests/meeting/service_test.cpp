// The meeting session with the service and the calendar feed, against the
// stand-in over HTTPS: every class of answer mapped to its text, time-outs
// with short limits, and the rows as the pages call them.

#include <gtest/gtest.h>

#include "auth/auth_state.h"
#include "commands/commands.h"
#include "commands/reference.h"
#include "logging/log.h"
#include "meeting/calendar/calendar.h"
#include "meeting/meeting_core.h"
#include "meeting/service_access.h"
#include "runtime/runtime.h"
#include "standin/calendar_area.h"
#include "standin/meetings_area.h"
#include "standin/profile.h"
#include "standin/standin.h"
#include "support/fake_app.h"
#include "support/sim_clock.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace quillmorne::meeting {
namespace {

using namespace std::chrono_literals;
using standin::Fault;
using util::Json;

constexpr const char* kAccess = "/api/v1/meetings/access";
constexpr const char* kSessions = "/api/v1/meetings/sessions";

class ServiceFixture : public ::testing::Test {
  protected:
    ServiceFixture() {
        meetings = standin::install_meetings_area(server);
        calendars = standin::install_calendar_area(server);
        // The areas are installed before the server starts, and the profile and client options are
        // derived from it once it runs.
        server.start();
        // AuthState reads the simulated clock, so it is set to the real time before any token is
        // issued.
        sim.clock->set_unix_ms(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
        profile = standin::profile_for(server);
        auth::AuthDeps deps;
        deps.clock = sim.clock;
        deps.keychain = sim.keychain;
        clients = std::make_shared<net::ClientFactory>(standin::client_options_for(server));
        deps.clients = clients;
        // The function reads the member on each call instead of keeping a copy, so a later change
        // to profile would reach AuthState.
        deps.profile = [this] { return profile; };
        deps.process = sim.services.process;
        auth = std::make_shared<auth::AuthState>(std::move(deps));
    }
    void sign_in() {
        auto t = server.issue_tokens(standin::Server::default_account().subject);
        auth::BrowserTokens tokens{t.access_token, t.refresh_token, "Bearer", t.expires_in};
        auto status = auth->commit_sign_in(profile, tokens, auth->begin_sign_in());
        ASSERT_TRUE(status) << status.error();
        token = t.access_token;
    }
    // Counts from the start of the test, across every sign-in made in it.
    int expired_events() const {
        int n = 0;
        for (const auto& [name, payload] : app.events())
            if (name == "auth-session-expired") ++n;
        return n;
    }
    // A success becomes its JSON text and a failure its bare error text. A JSON true therefore
    // reads "true" without quotes, while a JSON string would keep its quotes.
    static std::string text(const util::Result<Json>& r) { return r ? r->dump() : r.error(); }
    // The default is the lowest system version that asks the service, so tests that leave it out
    // get past the version check.
    std::string access(platform::OsVersion os = {14, 2, 0}, ServiceTimeouts t = {}) {
        return text(meeting_access(*auth, app, os, t));
    }
    std::string session(ServiceTimeouts t = {}) {
        return text(meeting_create_session(*auth, app, t));
    }

    // Members are built in this order and destroyed in reverse, so the temporary home exists
    // before the others and outlasts them.
    quillmorne::testing::TempHome home;
    standin::Server server{standin::make_test_authority()};
    std::shared_ptr<standin::MeetingsArea> meetings;
    std::shared_ptr<standin::CalendarArea> calendars;
    platform::sim::SimPlatform sim = quillmorne::testing::make_sim();
    quillmorne::testing::FakeApp app;
    environment::PublicEnvironment profile;
    std::shared_ptr<net::ClientFactory> clients;
    std::shared_ptr<auth::AuthState> auth;
    std::string token;
};

// ---- access ----

using MeetingAccess = ServiceFixture;

TEST_F(MeetingAccess, OlderSystemsAnswerFalseWithoutAsking) {
    // The version is checked before the session. 14.1.9 is below 14.2.0 despite its higher last
    // number, so the answer is false and not a sign-in error.
    EXPECT_EQ(access({14, 1, 9}), "false");  // signed out, still false
    sign_in();
    EXPECT_EQ(access({13, 9, 0}), "false");
    EXPECT_TRUE(server.requests_to(kAccess).empty());
    EXPECT_EQ(access({14, 2, 0}), "true");
    EXPECT_EQ(access({15, 0, 0}), "true");
    const auto sent = server.requests_to(kAccess);
    // One request for each of the two supported versions: the two older ones sent nothing, signed
    // in or not.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + token);
    EXPECT_NE(sent[0].header("Accept"), "application/json");
    EXPECT_FALSE(sent[0].header("X-Quillmorne-Organization"));
}

// Only a readable answer with a successful status and a boolean true under "enabled" gives true.
// The string "true", the number 1, a missing key and a repeated key all give false. A 403 gives
// false even when its body says true. None of these cases becomes an error or ends the session.
TEST_F(MeetingAccess, EveryAnswerClass) {
    sign_in();
    meetings->set_enabled(standin::Server::default_account().subject, false);
    EXPECT_EQ(access(), "false");
    const std::vector<std::pair<Fault, std::string>> cases = {
        {Fault::answer(R"({"enabled":true,"plan":"team"})"), "true"},
        {Fault::answer(R"({"enabled":"true"})"), "false"},
        {Fault::answer(R"({"enabled":1})"), "false"},
        {Fault::answer(R"({})"), "false"},
        {Fault::answer(""), "false"},
        {Fault::answer("<html>hi</html>", 200, "text/html"), "false"},
        {Fault::answer(R"({"enabled":true,"enabled":true})"), "false"},
        // Nested deeper than 128 levels: unreadable, no crash.
        {Fault::answer(R"({"enabled":true,"x":)" + std::string(100000, '[') +
                       std::string(100000, ']') + "}"),
         "false"},
        {Fault::fail(403, R"({"enabled":true})"), "false"},
        {Fault::fail(404), "false"},
        {Fault::redirect("https://example.com/"), "false"},
        {Fault::fail(500), "false"},
    };
    for (const auto& [fault, want] : cases) {
        // Each fault is set just before the one request meant to receive it, so the cases do not
        // affect each other.
        server.script(kAccess, fault);
        EXPECT_EQ(access(), want) << (fault.body ? *fault.body : "") << " "
                                  << fault.status.value_or(0);
    }
    EXPECT_EQ(expired_events(), 0);
}

TEST_F(MeetingAccess, RejectedSessionOfflineAndTimeOut) {
    sign_in();
    server.script(kAccess, Fault::stalled(2s));
    EXPECT_EQ(access({14, 2, 0}, {300ms, 300ms}), "quillmorne_error:meeting:offline");
    server.invalidate_access_token(token);
    EXPECT_EQ(access(), "quillmorne_error:sign_in_required:expired");
    // Counted before the next call, because that call returns the same text for a different
    // reason: there is no session left to reject.
    EXPECT_EQ(expired_events(), 1);
    EXPECT_FALSE(auth->subject());                                     // the session is gone
    EXPECT_EQ(access(), "quillmorne_error:sign_in_required:expired");  // signed out now

    // A new session is needed here. Without one the call would end as sign_in_required and never
    // try the stopped server.
    sign_in();
    server.stop();  // nothing listens any more
    EXPECT_EQ(access(), "quillmorne_error:meeting:offline");
}

// ---- sessions ----

using MeetingSession = ServiceFixture;

TEST_F(MeetingSession, ATicketAndTheWebSocketAddress) {
    sign_in();
    // The escaped space and the query must arrive unchanged: decoding or escaping "a%20b" again
    // would alter the address.
    meetings->set_websocket_path("/api/v1/meetings/stream?room=a%20b&x=1");
    auto r = meeting_create_session(*auth, app);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(meetings->tickets().size(), 1u);
    const std::string host = server.origin().substr(8);  // 127.0.0.1:PORT
    // Comparing the dumped text also fixes the order of the keys: url, ticket, protocol.
    EXPECT_EQ(r->dump(), Json({{"url", "wss://" + host + "/api/v1/meetings/stream?room=a%20b&x=1"},
                               {"ticket", meetings->tickets()[0]},
                               {"protocol", "quillmorne-meeting"}})
                             .dump());
    const auto sent = server.requests_to(kSessions);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    // The POST carries nothing: an empty body and, below, no Content-Type.
    EXPECT_EQ(sent[0].body, "");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + token);
    EXPECT_FALSE(sent[0].header("Content-Type"));
    EXPECT_FALSE(sent[0].header("X-Quillmorne-Organization"));
}

// Unlike the access check, failures here are errors: 403 means not_enabled, and the other failures
// in the table mean unavailable. The path must begin with a slash, so "ws" and an empty path are
// refused. The ticket must be a string but may be empty, and unknown keys such as "more" are
// ignored.
TEST_F(MeetingSession, EveryAnswerClass) {
    sign_in();
    const std::string unavailable = "quillmorne_error:meeting:unavailable";
    const std::vector<std::pair<Fault, std::string>> cases = {
        {Fault::fail(403), "quillmorne_error:meeting:not_enabled"},
        {Fault::fail(404), unavailable},
        {Fault::fail(500), unavailable},
        {Fault::redirect("https://example.com/"), unavailable},
        {Fault::answer(R"({"ticket":"t","websocket_path":"ws"})"), unavailable},
        {Fault::answer(R"({"ticket":"t","websocket_path":""})"), unavailable},
        {Fault::answer(R"({"websocket_path":"/ws"})"), unavailable},
        {Fault::answer(R"({"ticket":1,"websocket_path":"/ws"})"), unavailable},
        {Fault::answer(R"({"ticket":"a","ticket":"b","websocket_path":"/ws"})"), unavailable},
        {Fault::answer("not json"), unavailable},
        {Fault::answer(R"({"ticket":"t","websocket_path":"/ws","x":)" + std::string(100000, '[') +
                       std::string(100000, ']') + "}"),
         unavailable},
        {Fault::answer(""), unavailable},
        {Fault::answer(R"({"ticket":"","websocket_path":"/ws","more":[]})"),
         R"({"url":"wss://)" + server.origin().substr(8) +
             R"(/ws","ticket":"","protocol":"quillmorne-meeting"})"},
    };
    for (const auto& [fault, want] : cases) {
        server.script(kSessions, fault);
        EXPECT_EQ(session(), want)
            << (fault.body ? *fault.body : "") << " " << fault.status.value_or(0);
    }
    meetings->set_enabled(standin::Server::default_account().subject, false);
    EXPECT_EQ(session(), "quillmorne_error:meeting:not_enabled");
}

TEST_F(MeetingSession, SignedOutRejectedAndOffline) {
    EXPECT_EQ(session(), "quillmorne_error:sign_in_required:expired");
    // A signed-out caller is refused locally and no request leaves.
    EXPECT_TRUE(server.requests_to(kSessions).empty());
    sign_in();
    server.script(kSessions, Fault::stalled(2s));
    EXPECT_EQ(session({300ms, 300ms}), "quillmorne_error:meeting:offline");
    server.invalidate_access_token(token);
    EXPECT_EQ(session(), "quillmorne_error:sign_in_required:expired");
    EXPECT_GE(expired_events(), 1);
}

// ---- calendar ----

class Calendar : public ServiceFixture {
  protected:
    std::string fetch(const std::string& url, calendar::FetchOptions options = {}) {
        auto r = calendar::fetch_calendar(*clients, url, options);
        return r ? *r : r.error();
    }
    std::string at(const std::string& path) { return server.origin() + path; }
    static std::string code(const std::string& c) { return "quillmorne_error:calendar:" + c; }
};

// White space around the address is trimmed, and webcal or webcals in any case becomes https.
// Plain http, other schemes, an address without a host and one with a user name are refused.
TEST_F(Calendar, AddressesAreNormalisedAndChecked) {
    const std::string host = server.origin().substr(8);
    const std::string feed = standin::CalendarArea::kFeed;
    EXPECT_EQ(fetch(at("/calendar/feed.ics")), feed);
    EXPECT_EQ(fetch(" \n webcal://" + host + "/calendar/feed.ics\t"), feed);
    EXPECT_EQ(fetch("WebCalS://" + host + "/calendar/feed.ics"), feed);
    // Only the scheme is rewritten; the capitals in the host and path stay as typed.
    EXPECT_EQ(calendar::normalize_feed_url("WEBCAL://Host/Path/X.ics"), "https://Host/Path/X.ics");
    for (const std::string& bad :
         {"http://" + host + "/calendar/feed.ics", "https://user:pw@" + host + "/calendar/feed.ics",
          "webcal://user@" + host + "/calendar/feed.ics", std::string("https://"),
          std::string("not a url"), std::string(""), std::string("   "),
          std::string("ftp://example.com/x.ics")})
        EXPECT_EQ(fetch(bad), code("invalid_url")) << bad;
    // Three requests match the three good addresses above, so no refused address reached the feed.
    EXPECT_EQ(server.requests_to("/calendar/feed.ics").size(), 3u);
    const auto sent = server.requests_to("/calendar/feed.ics")[0];
    EXPECT_EQ(sent.header("User-Agent"), "quillmorne/0.9.0");
    EXPECT_EQ(sent.header("Accept"), "text/calendar, text/plain;q=0.8, */*;q=0.5");
    EXPECT_FALSE(sent.header("Authorization"));
    EXPECT_FALSE(sent.header("Cookie"));
}

// Four redirects are followed and a fifth is refused. Too many hops and a hop to plain http share
// the code "insecure"; only the policy's own texts tell them apart.
TEST_F(Calendar, RedirectsFollowedOnlyToHttpsAndAtMostFour) {
    EXPECT_EQ(fetch(at("/calendar/hop/4")), standin::CalendarArea::kFeed);
    // Shows that the chain from hop/4 ran to its end. The count must still be 1 after the longer
    // chain from hop/5.
    EXPECT_EQ(server.requests_to("/calendar/hop/0").size(), 1u);
    EXPECT_EQ(fetch(at("/calendar/hop/5")), code("insecure"));
    EXPECT_EQ(server.requests_to("/calendar/hop/0").size(), 1u);  // never reached
    EXPECT_EQ(fetch(at("/calendar/to-http")), code("insecure"));
    EXPECT_TRUE(server.requests_to("/calendar/feed.ics").empty());
    // A 3xx without an address to go to is an answer like any other.
    server.script("/calendar/feed.ics", Fault::fail(302, ""));
    EXPECT_EQ(fetch(at("/calendar/feed.ics")), code("http"));
    // The list's length is what decides here: four entries pass and five fail, although the target
    // is https both times.
    EXPECT_TRUE(calendar::calendar_redirect_policy("https://a/x", {"1", "2", "3", "4"}));
    EXPECT_EQ(calendar::calendar_redirect_policy("https://a/x", {"1", "2", "3", "4", "5"}).error(),
              "too many redirects");
    EXPECT_EQ(calendar::calendar_redirect_policy("http://a/x", {"1"}).error(),
              "redirect to an insecure address");
}

// 401 and 403 mean denied, 404 and 410 mean not_found, and every other status in the table becomes
// "http", including 304, which is not a failure in HTTP itself.
TEST_F(Calendar, StatusesMapToTheirCodes) {
    const std::vector<std::pair<int, std::string>> cases = {
        {401, "denied"}, {403, "denied"}, {404, "not_found"}, {410, "not_found"}, {402, "http"},
        {400, "http"},   {500, "http"},   {304, "http"},      {503, "http"}};
    for (const auto& [status, want] : cases)
        EXPECT_EQ(fetch(at("/calendar/status/" + std::to_string(status))), code(want)) << status;
}

TEST_F(Calendar, BodiesAreBoundedAndMustBeCalendars) {
    const std::size_t limit = calendar::kFeedLimit;
    // The limit is inclusive: a body of exactly kFeedLimit bytes is returned whole and one byte
    // more is refused.
    EXPECT_EQ(fetch(at("/calendar/size/" + std::to_string(limit))).size(), limit);
    EXPECT_EQ(fetch(at("/calendar/size/" + std::to_string(limit + 1))), code("too_large"));
    const std::string chunked = "/calendar/size/" + std::to_string(limit + 1);
    // A chunked answer does not declare its length in advance, so the limit has to hold while the
    // body is being read, not only against a header.
    server.script(chunked, Fault::delivered(Fault::Delivery::Chunked));
    EXPECT_EQ(fetch(at(chunked)), code("too_large"));
    const std::string exact = "/calendar/size/" + std::to_string(limit);
    server.script(exact, Fault::delivered(Fault::Delivery::Chunked));
    EXPECT_EQ(fetch(at(exact)).size(), limit);

    // The check for a calendar looks past the byte order mark, blank lines, spaces and letter
    // case, but none of that may alter the text that is returned.
    const std::string bom_feed = "\xEF\xBB\xBF\r\n\r\n  begin:vcalendar\r\nEND:VCALENDAR\r\n";
    calendars->set_body("/calendar/bom.ics", bom_feed);
    EXPECT_EQ(fetch(at("/calendar/bom.ics")), bom_feed);  // whole, mark and blank lines kept
    // Invalid UTF-8 is replaced, not refused: FF and FE each become one U+FFFD, the three bytes EF
    // BF BD.
    calendars->set_body("/calendar/bad-bytes.ics", "BEGIN:VCALENDAR\r\nX:\xFF\xFE\r\n");
    EXPECT_EQ(fetch(at("/calendar/bad-bytes.ics")),
              "BEGIN:VCALENDAR\r\nX:\xEF\xBF\xBD\xEF\xBF\xBD\r\n");
    // None of these bodies starts with the calendar's opening line; "BEGIN:VCALENDA" is one letter
    // short of it.
    for (const std::string& body :
         {std::string("<html><body>Sign in</body></html>"), std::string(""),
          std::string(R"({"events":[]})"), std::string("BEGIN:VCALENDA"),
          std::string(100000, '[') + std::string(100000, ']')}) {
        calendars->set_body("/calendar/other", body);
        EXPECT_EQ(fetch(at("/calendar/other")), code("not_calendar")) << body.substr(0, 40);
    }
    server.script("/calendar/feed.ics", Fault::delivered(Fault::Delivery::Truncated));
    // A body cut off in transit counts as a failed connection, so a partial feed is never returned
    // as a whole one.
    EXPECT_EQ(fetch(at("/calendar/feed.ics")), code("offline"));
}

TEST_F(Calendar, TimeOutsRefusedConnectionsAndUntrustedHosts) {
    server.script("/calendar/feed.ics", Fault::stalled(2s));
    calendar::FetchOptions quick;
    // Both limits are far below the 2 s stall. A calendar time-out has its own code, while the
    // meeting calls report the same stall as offline.
    quick.connect_timeout = 300ms;
    quick.total_timeout = 300ms;
    EXPECT_EQ(fetch(at("/calendar/feed.ics"), quick), code("timeout"));
    // A client that trusts the system alone refuses the stand-in's certificate.
    auto r = calendar::fetch_calendar(net::ClientFactory{}, at("/calendar/feed.ics"));
    EXPECT_EQ(r.error(), code("offline"));
    // The origin is copied while the server still runs, because at() would ask for it after the
    // stop.
    const std::string origin = server.origin();
    server.stop();
    EXPECT_EQ(fetch(origin + "/calendar/feed.ics"), code("offline"));
}

// Four fetches fail but only three lines are logged: a page that is not a calendar leaves none. A
// failing status is logged by its number, and a fetch that ends without a usable answer by its
// code.
TEST_F(Calendar, OnlyUnansweredFetchesAndFailingStatusesAreLoggedWithoutTheAddress) {
    logging::init_facade_with("info");
    EXPECT_EQ(fetch(at("/calendar/status/404")), code("not_found"));
    EXPECT_EQ(fetch(at("/calendar/status/503")), code("http"));
    EXPECT_EQ(fetch(at("/calendar/to-http")), code("insecure"));
    calendars->set_body("/calendar/page", "<html></html>");
    EXPECT_EQ(fetch(at("/calendar/page")), code("not_calendar"));
    const std::string log = quillmorne::testing::read_file(logging::log_file_path());
    const std::string prefix =
        "level=INFO target=quillmorne::meeting::calendar [meeting-calendar] ";
    EXPECT_EQ(quillmorne::testing::count_of(log, prefix + "feed answered 404\n"), 1u);
    EXPECT_EQ(quillmorne::testing::count_of(log, prefix + "feed answered 503\n"), 1u);
    EXPECT_EQ(quillmorne::testing::count_of(log, prefix + "fetch failed: insecure\n"), 1u);
    // The total catches any extra line that the three exact matches above would miss.
    EXPECT_EQ(quillmorne::testing::count_of(log, "[meeting-calendar]"), 3u);
    // Every address fetched here contains this piece of path, so its absence shows that no address
    // was written.
    EXPECT_EQ(log.find("/calendar/"), std::string::npos);
    // Logging is switched off again so that the level set here does not carry over into later
    // tests.
    logging::init_facade_with("off");
}

// ---- the rows ----

class MeetingServiceRows : public ServiceFixture {
  protected:
    MeetingServiceRows() {
        app.manage(auth);
        app.manage(
            std::make_shared<MeetingCore>(home.path() / "meetings.db", sim.ports->machine_info));
    }
    // Sends one command and waits up to 30 s for its reply. A missing reply comes back as a
    // failure with the text "no answer", so the test reports a mismatch instead of hanging.
    std::pair<bool, Json> call(const std::string& command, Json args = Json::object()) {
        auto responder = std::make_shared<quillmorne::testing::RecordingResponder>();
        auto inv = quillmorne::testing::make_call(command, std::move(args), responder, "meeting");
        EXPECT_TRUE(commands::invoke_handler(app, table, runtime, std::move(inv)));
        auto reply = responder->take(30s);
        if (!reply) return {false, "no answer"};
        return {reply->ok, reply->value};
    }
    commands::CommandTable table = commands::build_command_table();
    runtime::AsyncRuntime runtime{2, 2};
};

TEST_F(MeetingServiceRows, AsThePagesSeeThem) {
    // Compares only the text; the pairs used further down also check whether the row succeeded.
    EXPECT_EQ(call("meeting_access").second, "quillmorne_error:sign_in_required:expired");
    sign_in();
    EXPECT_EQ(call("meeting_access"), (std::pair<bool, Json>{true, true}));  // macOS 14.5
    auto s = call("meeting_create_session");
    ASSERT_TRUE(s.first) << s.second.dump();
    EXPECT_EQ(s.second["protocol"], "quillmorne-meeting");
    // The command reference's shapes.
    auto shape_of = [](std::string_view name) {
        for (const auto& d : commands::command_docs())
            if (d.name == name) return d.shape;
        // A name missing from the reference yields this text in place of a shape.
        return std::string_view("(no row)");
    };
    // shape_mismatch yields a value only when the reply differs from the documented shape, so
    // false means that they agree.
    EXPECT_FALSE(commands::shape_mismatch(shape_of("meeting_create_session"), s.second));
    EXPECT_FALSE(
        commands::shape_mismatch(shape_of("meeting_access"), call("meeting_access").second));
    EXPECT_FALSE(commands::shape_mismatch(
        shape_of("meeting_calendar_fetch"),
        call("meeting_calendar_fetch", {{"url", server.origin() + "/calendar/feed.ics"}}).second));
    // Scripted after the successful session above, so the same row is seen both succeeding and
    // failing.
    server.script(kSessions, Fault::fail(403));
    EXPECT_EQ(call("meeting_create_session"),
              (std::pair<bool, Json>{false, "quillmorne_error:meeting:not_enabled"}));

    EXPECT_EQ(call("meeting_calendar_fetch", {{"url", server.origin() + "/calendar/feed.ics"}}),
              (std::pair<bool, Json>{true, standin::CalendarArea::kFeed}));
    EXPECT_EQ(call("meeting_calendar_fetch", {{"url", "http://x"}}),
              (std::pair<bool, Json>{false, "quillmorne_error:calendar:invalid_url"}));
    for (const Json& bad : {Json::object(), Json{{"url", 7}}, Json{{"url", nullptr}}}) {
        auto r = call("meeting_calendar_fetch", bad);
        EXPECT_FALSE(r.first);
        ASSERT_TRUE(r.second.is_string());
        // Searching backwards from position 0 can match only at the very start, so npos means that
        // the text does not begin with the calendar prefix.
        EXPECT_EQ(r.second.get<std::string>().rfind("quillmorne_error:calendar:", 0),
                  std::string::npos);
    }
}

}  // namespace
}  // namespace quillmorne::meeting

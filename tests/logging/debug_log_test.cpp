/*
 * Pins how a JSON debug report turns into one log line. The two table tests parse JSON text and
 * compare what debug_log_line returns, so they need neither a file nor a clock. The token test
 * calls the sanitiser directly with Json values, and the last test sends a report through
 * append_debug_log into a real file under a temporary home. The tables mostly fix the fallbacks:
 * an unusable report or value still gives a line, with a default word, a zero or the field left
 * out.
 */
#include "logging/debug_log.h"

#include <gtest/gtest.h>

#include "logging/log.h"
#include "support/sim_clock.h"
#include "support/temp_home.h"

using namespace quillmorne;
using util::Json;

namespace {

// Text that does not parse records a failure and yields a default Json, so the table loops carry
// on with their remaining cases.
Json parse(const char* text) {
    auto v = util::parse_strict(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? *v : Json();
}

TEST(DebugLogLine, Table) {
    // Twelve characters over the limit of 48, so the row using it expects the kind cut to its
    // first 48.
    const std::string long_kind(60, 'k');
    struct Case {
        std::string report;  // JSON text
        std::string line;
    };
    // Timing counts take only non-negative integers: 12.5, -4, "12", 2.0 and 1e3 all print as 0,
    // while 18446744073709551615 is kept whole. Runtime fields are stricter about names and types:
    // the unknown zzz, asrMs given as "12" and hasText given as 1 are left out rather than zeroed.
    // The fields that remain come out in alphabetical order, whatever their order in the report.
    const Case cases[] = {
        // Reports that are not objects, or lack a kind.
        {"null", "[EVENT] kind=event"},
        {"[1, 2]", "[EVENT] kind=event"},
        {R"("timing")", "[EVENT] kind=event"},
        {"{}", "[EVENT] kind=event"},
        {R"({"kind": 5})", "[EVENT] kind=event"},
        {R"({"kind": "!!"})", "[EVENT] kind=event"},
        // Kind names are compared after sanitising, case-sensitively.
        {R"({"kind": "session_start", "durationMs": 5})", "[SESSION] start"},
        {R"({"kind": "session start"})", "[EVENT] kind=sessionstart"},
        {R"({"kind": "timing!"})",
         "[TIMING] stage=unknown elapsed_ms=0 asr_ms=0 llm_ms=0 stop_to_final_ms=0 "
         "final_to_paste_ms=0 paste_exec_ms=0"},
        {R"({"kind": "Timing"})", "[EVENT] kind=Timing"},
        {"{\"kind\": \"" + long_kind + "\"}", "[EVENT] kind=" + long_kind.substr(0, 48)},
        {R"({"kind": "custom-thing.v2"})", "[EVENT] kind=custom-thing.v2"},
        // Counts.
        {R"({"kind": "session_end", "durationMs": 900, "messageCount": 3})",
         "[SESSION] end duration_ms=900 messages=3"},
        {R"({"kind": "session_end"})", "[SESSION] end duration_ms=0 messages=0"},
        {R"({"kind": "timing", "stage": "paste done", "elapsedMs": 12.5, "asrMs": -4, "llmMs": "12",
            "stopToFinalMs": 18446744073709551615, "finalToPasteMs": 2.0, "pasteExecMs": 1e3})",
         "[TIMING] stage=pastedone elapsed_ms=0 asr_ms=0 llm_ms=0 "
         "stop_to_final_ms=18446744073709551615 "
         "final_to_paste_ms=0 paste_exec_ms=0"},
        {R"({"kind": "timing", "stage": "final", "elapsedMs": 1, "asrMs": 2, "llmMs": 3,
            "stopToFinalMs": 4, "finalToPasteMs": 5, "pasteExecMs": 6})",
         "[TIMING] stage=final elapsed_ms=1 asr_ms=2 llm_ms=3 stop_to_final_ms=4 "
         "final_to_paste_ms=5 paste_exec_ms=6"},
        // Tokens.
        {R"({"kind": "ws_message", "direction": "in bound", "type": "\u00e4\u00f6\u00fc"})",
         "[WS] direction=inbound type=unknown"},
        {R"({"kind": "ws_message", "direction": "out\nx=1", "type": "transcript.final"})",
         "[WS] direction=outx1 type=transcript.final"},
        // Runtime events.
        {R"({"kind": "runtime"})", "[RUNTIME] level=info source=app event=event"},
        {R"({"kind": "runtime", "level": "", "source": 3, "event": "..."})",
         "[RUNTIME] level=info source=app event=..."},
        {R"({"kind": "runtime", "level": "?!", "fields": [1]})",
         "[RUNTIME] level=info source=app event=event"},
        {R"({"kind": "runtime", "fields": "reason=x"})",
         "[RUNTIME] level=info source=app event=event"},
        {R"({"kind": "runtime", "level": "warn", "source": "overlay", "event": "render_timeout",
            "fields": {"zzz": 1, "reason": "two words", "attempt": 2, "asr": true, "delayMs": 1500.4,
                       "code": "E_7", "asrMs": "12"}})",
         "[RUNTIME] level=warn source=overlay event=render_timeout asr=true attempt=2 code=E_7 "
         "delayMs=1500.4 "
         "reason=twowords"},
        {R"({"kind": "runtime", "fields": {"code": 404, "source": "page", "state": " ", "locked": false,
            "hasText": 1, "mode": null, "to": {"a": 1}, "runId": [1]}})",
         "[RUNTIME] level=info source=app event=event code=404 locked=false source=page"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        EXPECT_EQ(logging::debug_log_line(parse(c.report.c_str())), c.line);
    }
}

// Uses delayMs of a runtime report because that field keeps fractions, which the timing counts do
// not.
TEST(DebugLogLine, NumberText) {
    struct Case {
        const char* number;
        const char* text;
    };
    // At most three decimals remain, with halves rounded away from zero: 1.23456 gives 1.235 and
    // -0.0005 gives -0.001, but -0.0004 gives 0 without a minus sign. Values beyond the signed
    // 64-bit range stop at its ends. 1e300 times 1000 still fits a double and 1e308 times 1000
    // does not, so the two rows cover both sides of that overflow.
    const Case cases[] = {
        {"2.0", "2"},
        {"0.0004", "0"},
        {"1.23456", "1.235"},
        {"-0.5", "-0.5"},
        {"12.5", "12.5"},
        {"0.001", "0.001"},
        {"1500.4", "1500.4"},
        {"0.0005", "0.001"},
        {"-0.0005", "-0.001"},
        {"-0.0004", "0"},
        {"-0", "0"},
        {"7", "7"},
        {"-3", "-3"},
        {"1e3", "1000"},
        {"1e20", "9223372036854775807"},
        {"-1e20", "-9223372036854775808"},
        {"18446744073709551615", "9223372036854775807"},
        {"1e300", "9223372036854775807"},
        {"1e308", "9223372036854775807"},
        {"123456789.123", "123456789.123"},
        {"0.1", "0.1"},
        {"1e-7", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        // The number is spliced in as text so that spellings such as 2.0, -0 and 1e3 reach the
        // parser as written.
        Json report = parse(
            (std::string(R"({"kind":"runtime","fields":{"delayMs":)") + c.number + "}}").c_str());
        EXPECT_EQ(logging::debug_log_line(report),
                  std::string("[RUNTIME] level=info source=app event=event delayMs=") + c.text);
    }
}

TEST(SanitizeLogToken, KeepsOnlySafeCharactersUpTo48) {
    const Json text = "a b\tc\u00e9-_.Z9";
    EXPECT_EQ(logging::sanitize_log_token(&text, "fb"), "abc-_.Z9");
    const Json blanks = "   ";
    EXPECT_EQ(logging::sanitize_log_token(&blanks, "fb"), "fb");
    const Json number = 5;
    EXPECT_EQ(logging::sanitize_log_token(&number, "fb"), "fb");
    EXPECT_EQ(logging::sanitize_log_token(nullptr, "fb"), "fb");
    // The limit counts kept characters.
    const Json spaced = std::string(100, ' ') + std::string(50, 'x');
    // If the limit were applied to the input first, the 100 spaces would use it up and the empty
    // fallback would come back.
    EXPECT_EQ(logging::sanitize_log_token(&spaced, ""), std::string(48, 'x'));
    EXPECT_EQ(logging::log_runtime_event(nullptr), "[RUNTIME] level=info source=app event=event");
}

TEST(AppendDebugLog, WritesOneLineToTheLog) {
    quillmorne::testing::TempHome home;
    auto sim = quillmorne::testing::make_sim();
    // The expected stamp is the epoch itself, which also needs the simulated clock's default
    // offset from UTC to be zero.
    sim.clock->set_unix_ms(0);
    logging::init_log_file({home.path() / "logs", sim.clock});

    logging::append_debug_log(parse(R"({"kind": "session_start"})"));
    EXPECT_EQ(quillmorne::testing::read_file(logging::log_file_path()),
              "[1970-01-01 00:00:00.000] [SESSION] start\n");
}

}  // namespace

// The pages' further reach, walked as a person walks it: the sign-in
// providers the service offers, a team chosen on the Account page and its
// library (one team term switched off for this person), a pack's snippets
// edited, a knowledge entry opened from its page, and a dictation that goes
// over HTTPS when the service refuses the WebSocket.

#include <algorithm>

#include "road.h"

namespace quillmorne::testing::roads {
namespace {

// Each road drives the program from outside: it prepares the test service, library or simulated
// Mac, acts through page clicks and typing, then checks the result both in the page and behind it,
// by a command, the service's own records or the log. Roads wait for a visible state before the
// next step, because pages are redrawn and saves finish later. Where a road changes faults,
// accounts, the chosen team or library contents, an AtRoadEnd block puts them back, so a road that
// stops early at an ASSERT does not spoil the next one.
constexpr const char* kTeamOrg = "4f1c2a9e-7b3d-4e8a-9c21-0a6b5d3e7f10";

TEST_F(Roads, TheSignInProvidersTheServiceOffers) {
    AtRoadEnd cleanup([&] {
        // An empty set withdraws both providers again. The cancel after it matters when the road
        // stops between the click on Microsoft and its own click on Cancel, which would leave a
        // browser sign-in pending.
        r().service->set_providers({});
        r().command("auth_cancel_browser");
    });
    // The offer is in place before the signed-out Account page is opened, so the buttons it draws
    // can follow it.
    r().service->set_providers({.apple = true, .microsoft = true});
    ASSERT_NO_FATAL_FAILURE(start_signed_out());
    go("account");
    ASSERT_TRUE(r().page_until("main", "document.querySelector('[data-provider=microsoft]')"))
        << r().text("main", "#account");
    EXPECT_EQ(r().text("main", "[data-provider=apple]"), "Sign in with Apple");
    EXPECT_EQ(r().text("main", "[data-provider=microsoft]"), "Sign in with Microsoft");
    r().shot("main", "account-providers");
    // Microsoft's button starts the browser sign-in for Microsoft.
    ASSERT_TRUE(r().click("main", "[data-provider=microsoft]"));
    ASSERT_TRUE(r().page_until("main", "document.getElementById('browser-url-text')"))
        << r().text("main", "#account");
    // The hint in the address is what ties the flow to the button clicked; a browser flow opening
    // at all would not show that it is Microsoft's.
    EXPECT_NE(r().text("main", "#browser-url-text").find("login_hint=quillmorne-microsoft"),
              std::string::npos);
    ASSERT_TRUE(r().click("main", "#browser-cancel"));
    ASSERT_TRUE(r().page_until("main", "document.getElementById('browser-flow').hidden"));
}

TEST_F(Roads, ATeamChosenOnTheAccountPageAndItsLibrary) {
    auto member = standin::Server::default_account();
    // Only the membership differs from the default account, so adding the default account again at
    // the end takes it away.
    member.organizations = {kTeamOrg};
    AtRoadEnd cleanup([&] {
        r().eval("main", "document.querySelector('[data-tab=terms]')?.click(); return true;");
        // A null ID goes back to the personal library. This comes before the account is put back,
        // while the person is still a member of the team being left.
        r().command("auth_select_organization", {{"organizationId", nullptr}});
        r().service->add_account(standin::Server::default_account());
    });
    r().service->add_account(member);
    r().service->set_organization_defaults(kTeamOrg, R"({"name":"Northwind Studio"})");
    // The role is needed because the road itself adds terms to the team's library further down.
    r().library.set_role(kTeamOrg, subject(), standin::LibraryArea::Role::Admin);
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    go("account");
    ASSERT_TRUE(r().page_until("main", "document.getElementById('team-use')"));
    EXPECT_EQ(r().text("main", "#team-current"), "You work with your personal library only.");
    // A mistyped ID is refused in words.
    ASSERT_TRUE(r().type("main", "#team-id", "4f1c2a9e-7b3d"));
    // The ID typed is the first two groups of kTeamOrg, so this also shows that the beginning of a
    // real team's ID is not enough.
    ASSERT_TRUE(r().click("main", "#team-use"));
    ASSERT_TRUE(
        r().page_until("main", "document.getElementById('team-status').dataset.kind === 'error'"));
    EXPECT_EQ(r().text("main", "#team-status"),
              "No team has this ID. Check it with your team admin and try again.");
    ASSERT_TRUE(r().type("main", "#team-id", kTeamOrg));
    ASSERT_TRUE(r().click("main", "#team-use"));
    ASSERT_TRUE(
        r().page_until("main", "document.getElementById('team-status').dataset.kind === 'ok'"))
        << r().text("main", "#team");
    EXPECT_EQ(r().text("main", "#team-current"),
              "You work with the library and settings of Northwind Studio.");
    // The page's words alone would not show that the choice reached dictation; the transcription
    // context has to name the team too.
    EXPECT_EQ(r().command("get_transcription_context")["value"]["organizationId"], kTeamOrg);
    r().shot("main", "account-team-chosen");

    // The library's Team tab: two team terms added, one switched off.
    go("library");
    ASSERT_TRUE(r().page_until("main", "document.querySelector('[data-tab=team]')"));
    ASSERT_TRUE(r().click("main", "[data-tab=team]"));
    ASSERT_TRUE(r().page_until("main", "document.querySelector('#team-library [data-add] input')"))
        << r().text("main", "#library");
    for (const char* term : {"Northwind", "Quillmorne Studio"}) {
        ASSERT_TRUE(r().type("main", "#team-library [data-add] input", term));
        ASSERT_TRUE(r().click("main", "#team-library [data-add] button"));
        // Waiting for each term before typing the next keeps the order fixed, which the comparison
        // with the service's list below relies on. The term goes between single quotes in the
        // script as it is, so a term with an apostrophe would break it.
        ASSERT_TRUE(r().page_until(
            "main", std::string("[...document.querySelectorAll('#team-library [data-entry] .text')]"
                                ".some((n) => n.textContent === '") +
                        term + "')"))
            << r().text("main", "#library");
    }
    EXPECT_EQ(r().library.team_terms(kTeamOrg),
              (std::vector<std::string>{"Northwind", "Quillmorne Studio"}));
    // Both switches must be drawn as on first: the click below flips whatever state it finds.
    ASSERT_TRUE(r().page_until(
        "main",
        "document.querySelectorAll('#team-library [data-team-switch]:checked').length >= 2"));
    // The ID is read from the first switch in the list, the same one the click below reaches,
    // since both selectors take the first match.
    const auto id = r().value("main",
                              "return document.querySelector('#team-library [data-entry] "
                              "[data-team-switch]').dataset.teamSwitch;");
    ASSERT_TRUE(id.is_string());
    ASSERT_TRUE(r().click("main", "#team-library [data-entry] [data-team-switch]"));
    // The preferences are asked for only after the row reports success; asked earlier, they could
    // still be the old ones.
    ASSERT_TRUE(r().page_until("main",
                               "document.querySelector('#team-library [data-entry] .check .status')"
                               "?.dataset.kind === 'ok'"))
        << r().text("main", "#library");
    const auto prefs = r().command("library_get_team_preferences");
    ASSERT_EQ(prefs["ok"], true) << prefs;
    // The list names what is off, so one flipped switch gives exactly one ID, while the team's
    // library as a whole stays on.
    EXPECT_EQ(prefs["value"]["disabled_term_ids"], Json::array({id}));
    EXPECT_EQ(prefs["value"]["team_enabled"], true);
    r().shot("main", "library-team-term-off");
    // Drawn again, the switch stays off.
    go("home");
    go("library");
    ASSERT_TRUE(r().click("main", "[data-tab=team]"));
    ASSERT_TRUE(r().page_until(
        "main", "document.querySelectorAll('#team-library [data-team-switch]').length === 2"));
    // The switch is looked up by its ID, so the check holds even if the rows are drawn in another
    // order.
    EXPECT_EQ(r().value("main", "return document.querySelector('[data-team-switch=\"" +
                                    id.get<std::string>() + "\"]').checked;"),
              false);
}

// Two team terms switched off one right after the other while the service is
// slow to answer the first: both stay off.
TEST_F(Roads, TwoTeamTermsSwitchedOffQuicklyBothStayOff) {
    // A team of its own: the road above leaves two terms in kTeamOrg, and with them the wait for
    // exactly 2 switches below would see 4.
    constexpr const char* kOrg = "9b2d4c6e-1a3f-4b5d-8e7f-2c4a6e8b0d12";
    const std::string path = "/api/v1/library/team-preferences";
    auto member = standin::Server::default_account();
    member.organizations = {kOrg};
    AtRoadEnd cleanup([&] {
        r().service->clear_faults();
        // Lets go of a request still held when the road stops before its own release.
        r().service->release(path);
        r().eval("main", "document.querySelector('[data-tab=terms]')?.click(); return true;");
        r().command("auth_select_organization", {{"organizationId", nullptr}});
        r().service->add_account(standin::Server::default_account());
    });
    r().service->add_account(member);
    r().library.set_role(kOrg, subject(), standin::LibraryArea::Role::Admin);
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    go("home");
    // The team and its terms are set by command while Home is shown, so the library is first drawn
    // with both in place.
    ASSERT_EQ(r().command("auth_select_organization", {{"organizationId", kOrg}})["ok"], true);
    for (const char* term : {"Alder", "Birch"})
        ASSERT_EQ(
            r().command("library_add_team_term", {{"organizationId", kOrg}, {"term", term}})["ok"],
            true);
    go("library");
    ASSERT_TRUE(r().page_until("main", "document.querySelector('[data-tab=team]')"));
    ASSERT_TRUE(r().click("main", "[data-tab=team]"));
    ASSERT_TRUE(r().page_until(
        "main",
        "document.querySelectorAll('#team-library [data-team-switch]:checked').length === 2"))
        << r().text("main", "#library");
    const auto ids = r().value("main",
                               "return [...document.querySelectorAll('#team-library "
                               "[data-team-switch]')].map((b) => b.dataset.teamSwitch);");
    ASSERT_EQ(ids.size(), 2u) << ids;

    // Opening the Team tab may already have asked this path, so the count is taken just before the
    // flips and only requests after it matter.
    const auto asked = r().service->requests_to(path).size();
    r().service->script(path, standin::Fault::held());
    const auto flip = [&](const Json& id) {
        return r().click("main", "[data-team-switch=\"" + id.get<std::string>() + "\"]");
    };
    ASSERT_TRUE(flip(ids[0]));
    // The first save must have reached the service before the second flip, or the two would not
    // overlap and the road would prove nothing.
    ASSERT_TRUE(r().service->wait_for_requests(path, asked + 1));
    ASSERT_TRUE(flip(ids[1]));
    // The second flip may be sent at once or wait its turn, so there is no state to wait for; the
    // pause gives it time to act while the first is unanswered.
    r().idle(std::chrono::milliseconds(300));
    r().service->release(path);
    ASSERT_TRUE(r().page_until("main",
                               "[...document.querySelectorAll('#team-library .check .status')]"
                               ".filter((n) => n.dataset.kind === 'ok').length === 2"))
        << r().text("main", "#library");
    const auto prefs = r().command("library_get_team_preferences");
    ASSERT_EQ(prefs["ok"], true) << prefs;
    // The order of the IDs is not part of the promise, so both lists are sorted before they are
    // compared. A second save built from the list as it stood before the first would leave only
    // ids[1] here.
    auto off = prefs["value"]["disabled_term_ids"];
    std::sort(off.begin(), off.end());
    auto both = ids;
    std::sort(both.begin(), both.end());
    EXPECT_EQ(off, both);
}

// Terms typed one after another on the keyboard: Enter adds each, and the
// cursor waits in the field drawn anew for the next one.
TEST_F(Roads, TermsAddedOneAfterAnotherWithEnter) {
    const std::vector<std::string> terms = {"Zeppelin", "Quokka"};
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    AtRoadEnd cleanup([&] {
        // The answer is kept in a named value because the loop walks its dictionary by reference;
        // a temporary would be gone by then. Every term is deleted, not just the two typed here.
        const auto library = r().command("library_get")["value"];
        for (const auto& e : library["dictionary"])
            r().command("library_delete_term", {{"entryId", e["id"]}});
    });
    go("library");
    const std::string field = "#library-body [data-add] input";
    ASSERT_TRUE(r().page_until("main", "document.querySelector('" + field + "')"));
    // The Return key goes to the window that has the keyboard, so main takes the focus first and
    // gets a moment to receive it.
    ASSERT_EQ(r().command("window:set-focus", {{"label", "main"}})["ok"], true);
    r().idle(300ms);
    // The road puts the cursor in the field only this once; for the second term the page has to do
    // it.
    ASSERT_TRUE(r().press("main", field));
    for (const auto& term : terms) {
        ASSERT_TRUE(r().type("main", field, term));
        ASSERT_TRUE(real_key("Return"));
        ASSERT_TRUE(r().page_until("main",
                                   "[...document.querySelectorAll('#library-body [data-entry] "
                                   ".text')].some((n) => n.textContent === " +
                                       Json(term).dump() + ")"))
            << term << ": " << r().text("main", "#library");
        // The field is looked up anew on each try, so the cursor must be in the one now on the
        // page, not in one a redraw has replaced.
        EXPECT_TRUE(r().page_until(
            "main", "document.activeElement === document.querySelector('" + field + "')"))
            << term;
    }
    // An exact comparison, order included: it also needs the account to have had no terms at the
    // start.
    EXPECT_EQ(r().library.terms(subject()), terms);
}

TEST_F(Roads, APacksSnippetsEdited) {
    AtRoadEnd cleanup([&] {
        // Covers a road that stops after the save but before its own reset, which would leave the
        // snippet in the pack.
        r().command("library_reset_pack", {{"packId", "it-terms"}});
        r().eval("main", "document.querySelector('[data-tab=terms]')?.click(); return true;");
    });
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    go("library");
    ASSERT_TRUE(r().page_until("main", "document.querySelector('[data-tab=packs]')"));
    ASSERT_TRUE(r().click("main", "[data-tab=packs]"));
    ASSERT_TRUE(r().page_until("main", "document.querySelector('[data-pack=it-terms]')"))
        << r().text("main", "#library");
    // Names, not ids; the reset button says what it does.
    EXPECT_NE(r().text("main", "[data-pack=it-terms] label").find("IT terms"), std::string::npos);
    EXPECT_EQ(r().text("main", "[data-pack=it-terms] [data-action=reset-pack]"),
              "Reset to original");
    ASSERT_TRUE(r().click("main", "[data-pack=it-terms] [data-action=edit-pack]"));
    ASSERT_TRUE(r().click("main", "[data-pack=it-terms] [data-action=add-snippet]"));
    // The last row is the one just added, so any snippet already in the pack would stay untouched.
    ASSERT_TRUE(
        r().type("main", "[data-pack=it-terms] [data-pack-snippet]:last-child input", "k8s"));
    ASSERT_TRUE(r().type("main", "[data-pack=it-terms] [data-pack-snippet]:last-child textarea",
                         "Kubernetes"));
    r().shot("main", "library-pack-editing");
    ASSERT_TRUE(r().click("main", "[data-pack=it-terms] [data-action=save]"));
    ASSERT_TRUE(r().page_until(
        "main",
        "document.querySelector('[data-pack=it-terms] .meta')?.textContent === 'Snippets: 1'"))
        << r().text("main", "#library");
    const auto library = r().command("library_get");
    ASSERT_EQ(library["ok"], true) << library;
    // Stays null when the library has no such pack, so the comparison below fails instead of
    // passing on nothing.
    Json saved;
    for (const auto& p : library["value"]["packs"])
        if (p["id"] == "it-terms") saved = p["snippets"];
    EXPECT_EQ(saved, Json::parse(R"([{"trigger":"k8s","expansion":"Kubernetes"}])"));
    r().shot("main", "library-pack-saved");
    ASSERT_TRUE(r().click("main", "[data-pack=it-terms] [data-action=reset-pack]"));
    ASSERT_TRUE(r().click("main", "[data-pack=it-terms] [data-action=confirm-reset]"));
    // Back to 0 from 1: the original pack has no snippets, which is also why the save above shows
    // exactly one.
    ASSERT_TRUE(r().page_until(
        "main",
        "document.querySelector('[data-pack=it-terms] .meta')?.textContent === 'Snippets: 0'"));
    r().eval("main", "document.querySelector('[data-tab=terms]').click(); return true;");
}

TEST_F(Roads, AKnowledgeEntryOpenedFromItsPage) {
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    // The article lists its entry by ID and title only; the entry's text is added separately under
    // the same ID, which has to match for the click to find it.
    r().library.add_brain_article(
        "kickoff_notes", R"({"id":"kickoff_notes","title":"Kick-off","content":"What we agreed.",)"
                         R"("entries":[{"id":"entry_0042","title":"Call with Dana"}]})");
    r().library.add_brain_entry(
        "entry_0042",
        R"({"id":"entry_0042","title":"Call with Dana","content":"Budget by Friday."})");
    // Going by Home makes the knowledge page be shown afresh after the article was added, even if
    // it was open before.
    go("home");
    go("knowledge");
    ASSERT_TRUE(r().page_until("main", "document.querySelector('[data-article=kickoff_notes]')"))
        << r().text("main", "#knowledge");
    ASSERT_TRUE(r().click("main", "[data-article=kickoff_notes]"));
    ASSERT_TRUE(r().page_until(
        "main", "document.querySelector('#knowledge-article [data-entry=entry_0042]')"))
        << r().text("main", "#knowledge");
    ASSERT_TRUE(r().click("main", "#knowledge-article [data-entry=entry_0042]"));
    ASSERT_TRUE(r().page_until("main", "document.getElementById('knowledge-entry')"))
        << r().text("main", "#knowledge");
    EXPECT_EQ(r().text("main", "#knowledge-entry-title"), "Call with Dana");
    // This text is in the entry alone, so seeing it shows that the entry itself was loaded; the
    // title could have come from the article's list.
    EXPECT_EQ(r().text("main", "#knowledge-entry"), "Budget by Friday.");
    r().shot("main", "knowledge-entry");
    ASSERT_TRUE(r().click("main", "#knowledge-back"));
    ASSERT_TRUE(r().page_until(
        "main", "document.querySelector('#knowledge-article h2')?.textContent === 'Kick-off'"));
}

// The service refuses the WebSocket: the dictation goes over HTTPS and the
// text still lands in the field.
TEST_F(Roads, ADictationOverHttpsWhenTheWebSocketIsRefused) {
    AtRoadEnd cleanup([&] { r().service->clear_faults(); });
    standin::Fault refused;
    // Refused every time, so a second try at the WebSocket cannot succeed and hide the change to
    // HTTPS.
    refused.times = standin::Fault::kAlways;
    refused.status = 503;
    refused.body = R"({"error":"unavailable"})";
    r().service->script("/api/v1/transcribe/stream", refused);
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    ASSERT_EQ(
        r().sim("apps.add_text_app",
                {{"pid", 517}, {"name", "Notes"}, {"focused", true}, {"pickUpDelayMs", 0}})["ok"],
        true);
    r().sim("workspace.set_frontmost", {{"pid", 517}});
    // Earlier dictations may have used HTTPS too, so the road compares with the count before it.
    // Exactly one more also shows the recording was not sent twice.
    const auto before = r().sessions->http_transcriptions();
    ASSERT_EQ(r().sim("keys.press", {{"code", 63}})["ok"], true);
    ASSERT_TRUE(r().page_until("overlay",
                               "document.getElementById('bubble').dataset.state === 'listening'"))
        << r().log();
    r().idle(1200ms);
    r().sim("keys.release", {{"code", 63}});
    ASSERT_TRUE(r().sim_until("apps.field_text", {{"pid", 517}},
                              [&](const Json& v) { return v == kTranscript; }))
        << r().sim("apps.field_text", {{"pid", 517}}) << "\n"
        << r().log();
    EXPECT_EQ(r().sessions->http_transcriptions(), before + 1);
    // The text in the field looks the same by either way; the log tells that the program itself
    // noted the change.
    EXPECT_TRUE(r().log_has("event=transport_fallback"));
    // The road ends only when the dictation is over, so the next one does not start in the middle
    // of it.
    ASSERT_TRUE(r().page_until("main", "window.__quillmorneDictation.state() === 'idle'"));
    r().idle(1200ms);  // the bubble has gone
}

}  // namespace
}  // namespace quillmorne::testing::roads

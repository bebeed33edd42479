// Speaker names: the name rules and the class matching on node lists, the
// Accessibility walk of simulated call pages, and the watch on the test
// clock (events only on change, web accessibility switched on once and
// switched off again however the watch ends).

#include "meeting/speakers/speakers.h"

#include <thread>

#include "fixture.h"

namespace quillmorne::meeting::test {
namespace {

using namespace std::chrono_literals;
using speakers::AxNode;
using speakers::SpeakerWatcher;

// ---- names ----

TEST(SpeakerNames, Cleaning) {
    // Exactly one value above the 80-character limit, so the result shows a plain cut with no
    // blank near it.
    const std::string hundred(100, 'n');
    // The 80 limit counts characters, not bytes: 60 x plus 21 accented letters is 81 characters,
    // and 20 of the two-byte letters survive, which makes 100 bytes in UTF-8. The cut comes before
    // the last trim: 79 a, a blank and b cut at 80 end in a blank, which then goes. Input with
    // nothing left gives nullopt, not an empty string.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"  Ada   Lovelace \n", "Ada Lovelace"},
        {"Grace\tMurray\r\nHopper", "Grace Murray Hopper"},
        {"\u00A0J\u2003K\u3000", "J K"},  // Unicode white space too
        {hundred, std::string(80, 'n')},
        {std::string(79, 'a') + " b", std::string(79, 'a')},  // no blank left at the cut
        {std::string(60, 'x') +
             "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
             "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
         std::string(60, 'x') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                                "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
        {"", std::nullopt},
        {" \n\t ", std::nullopt},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(speakers::clean_speaker_name(in), out) << in;

    std::vector<std::string> list;
    // i % 55 gives P0 to P54 and then P0 to P4 again. P50 to P54 meet a list that already holds
    // 50, and the last five are repeats, so neither group changes it.
    for (int i = 0; i < 60; ++i)
        speakers::push_unique_name(list, std::string("P").append(std::to_string(i % 55)));
    EXPECT_EQ(list.size(), 50u);
    EXPECT_EQ(list.front(), "P0");
    EXPECT_EQ(list.back(), "P49");
}

// A node list from (parent, classes, text) triples; -1: a window.
std::vector<AxNode> nodes(std::initializer_list<std::tuple<int, const char*, const char*>> list) {
    std::vector<AxNode> out;
    // A parent number is a position in this same list, so adding a row in the middle of a tree
    // shifts the numbers of the rows after it. In the trees here a parent stands before its
    // children.
    for (const auto& [parent, classes, text] : list)
        out.push_back(AxNode{parent < 0
                                 ? std::nullopt
                                 : std::optional<std::size_t>(static_cast<std::size_t>(parent)),
                             classes, text});
    return out;
}

// The third member is a list: one of its classes on a node below the tile is enough to make the
// person a speaker.
const speakers::MeetSelectors kMeet{"tile", "name", {"talk", "loud"}};
const speakers::TeamsSelectors kTeams{"person", "speaking"};

// Each case runs the matcher over a hand-made tree, and the expected lists are in tree order. A
// person speaks when a node strictly below the tile carries a speaking class.
TEST(SpeakerMatching, MeetTiles) {
    struct Case {
        const char* what;
        std::vector<AxNode> tree;
        std::vector<std::string> participants, speaking;
    };
    // In the first case node 1 is the tile, node 2 its name element without text, and node 3 gives
    // the name, cleaned to "Ada Lovelace". Node 4 hangs off the tile beside the name and its
    // "loud" marks her as speaking. In the case with Ada twice, the second tile adds no
    // participant but still adds the speaker.
    const std::vector<Case> cases = {
        {"a name element below the tile, a speaking class deeper",
         nodes({{-1, "", ""},
                {0, "x tile", ""},
                {1, "name", ""},
                {2, "", "  Ada \n Lovelace "},
                {1, "ring loud", ""}}),
         {"Ada Lovelace"},
         {"Ada Lovelace"}},
        {"no text in or below the tile: passed over, even with a speaking class",
         nodes({{-1, "", ""}, {0, "tile", ""}, {1, "talk", ""}}),
         {},
         {}},
        {"a tile without nodes below takes its own text and never speaks",
         nodes({{-1, "", ""}, {0, "tile talk", "Solo"}}),
         {"Solo"},
         {}},
        {"the name element gives nothing: the tile's subtree does",
         nodes({{-1, "", ""}, {0, "tile", ""}, {1, "name", ""}, {1, "", "Grace"}}),
         {"Grace"},
         {}},
        {"a name found twice is listed once",
         nodes({{-1, "", ""}, {0, "tile", "Ada"}, {0, "tile", "Ada"}, {2, "talk", ""}}),
         {"Ada"},
         {"Ada"}},
        {"a class entry holding a blank gives two tokens",
         nodes({{-1, "", ""}, {0, "a tile", "Bo"}, {1, "x  talk", ""}}),
         {"Bo"},
         {"Bo"}},
        {"the speaking class on the tile itself does not count",
         nodes({{-1, "", ""}, {0, "tile talk", "Cy"}, {1, "", ""}}),
         {"Cy"},
         {}},
    };
    for (const auto& c : cases) {
        auto r = speakers::match_meet(c.tree, kMeet);
        EXPECT_EQ(r.platform, "meet");
        EXPECT_EQ(r.participants, c.participants) << c.what;
        EXPECT_EQ(r.speaking, c.speaking) << c.what;
    }
    // Without speaking classes nobody speaks.
    auto quiet = speakers::match_meet(nodes({{-1, "", ""}, {0, "tile", "Ada"}, {1, "talk", ""}}),
                                      speakers::MeetSelectors{"tile", "name", {}});
    EXPECT_EQ(quiet.participants, std::vector<std::string>{"Ada"});
    EXPECT_TRUE(quiet.speaking.empty());
}

// A selector is compared with single class tokens, so one that is empty or holds white space can
// equal none of them.
TEST(SpeakerMatching, SelectorsThatAreEmptyOrHoldWhiteSpaceNeverMatch) {
    // Empty class lists and runs of blanks give no empty token to match.
    auto tree = nodes({{-1, "", "Window"}, {0, "  ", "Ada"}, {0, "a b", "Bo"}, {0, "tile", "Cy"}});
    // "a b" stays unmatched although the third node has both tokens a and b. The no-break space
    // counts as white space too, so "tile" with one behind it does not match the node with class
    // "tile".
    for (const std::string& tile :
         {std::string(""), std::string(" "), std::string("a b"), std::string("tile\u00A0")}) {
        auto r = speakers::match_meet(tree, speakers::MeetSelectors{tile, "name", {""}});
        EXPECT_TRUE(r.participants.empty()) << "selector [" << tile << "]";
    }
    auto teams = speakers::match_teams(tree, speakers::TeamsSelectors{"", " "});
    EXPECT_TRUE(teams.participants.empty());
    EXPECT_TRUE(teams.speaking.empty());
    // An empty entry in the speaking list never marks anybody.
    auto meet = speakers::match_meet(nodes({{-1, "", ""}, {0, "tile", "Ada"}, {1, "", ""}}),
                                     speakers::MeetSelectors{"tile", "n", {""}});
    EXPECT_EQ(meet.participants, std::vector<std::string>{"Ada"});
    EXPECT_TRUE(meet.speaking.empty());
}

// For Teams the two lists are collected independently: a speaker needs no entry among the
// participants, as "Indicator Text" shows.
TEST(SpeakerMatching, TeamsNamesAndSpeakers) {
    // Node 4 is a speaking element with text of its own, but node 6 below it is a name element,
    // whose text comes from node 7. So "Bo" wins over "Ignored" and is both participant and
    // speaker.
    auto tree = nodes({{-1, "", ""},
                       {0, "person", ""},
                       {1, "", " Ada "},
                       {0, "speaking", "Indicator Text"},  // no name element below: its own text
                       {0, "speaking", "Ignored"},
                       {4, "x", ""},
                       {5, "person", ""},
                       {6, "", "Bo"}});
    auto r = speakers::match_teams(tree, kTeams);
    EXPECT_EQ(r.platform, "teams");
    EXPECT_EQ(r.participants, (std::vector<std::string>{"Ada", "Bo"}));
    EXPECT_EQ(r.speaking, (std::vector<std::string>{"Indicator Text", "Bo"}));
}

TEST(SpeakerMatching, BelowReachesAt256Links) {
    // A chain: the tile at 0's child, names 256 and 257 links below it.
    std::vector<AxNode> chain{{std::nullopt, "", ""}, {0, "tile", ""}};
    // Each new node hangs off the one before it, so chain[1 + n] is n links below the tile at
    // index 1.
    for (int i = 0; i < 300; ++i) chain.push_back({chain.size() - 1, "", ""});
    chain[1 + 257].text = "Too Deep";
    auto far = speakers::match_meet(chain, kMeet);
    EXPECT_TRUE(far.participants.empty());
    // The text at 257 stays in place. The nodes between have no text, so the name can only come
    // from the last link still in reach.
    chain[1 + 256].text = "Deep";
    auto near = speakers::match_meet(chain, kMeet);
    EXPECT_EQ(near.participants, std::vector<std::string>{"Deep"});
    // The direct search from the tile has the same reach as the matcher.
    EXPECT_EQ(speakers::first_name_in_subtree(chain, 1), "Deep");
}

TEST(SpeakerMatching, SixtyTilesGiveTheFirstFifty) {
    std::vector<AxNode> tree{{std::nullopt, "", ""}};
    // The names differ, so the drop from 60 to 50 comes from the limit and not from removing
    // repeats. The first ones in tree order stay.
    for (int i = 0; i < 60; ++i) tree.push_back({0, "tile", "Person " + std::to_string(i)});
    auto r = speakers::match_meet(tree, kMeet);
    ASSERT_EQ(r.participants.size(), 50u);
    EXPECT_EQ(r.participants.back(), "Person 49");
}

// ---- the watch on the simulated Mac ----

Json node(Json classes, std::optional<std::string> text = std::nullopt,
          Json children = Json::array()) {
    // "value" is set only when there is a text: a node without one lacks the key instead of
    // holding an empty string.
    Json n{{"classes", std::move(classes)}, {"children", std::move(children)}};
    if (text) n["value"] = *text;
    return n;
}
Json tile(const std::string& name, bool speaking) {
    // The name sits two levels below the tile, in a child of the name element, so the watch has to
    // search the subtree to find it. The speaking mark is a sibling of the name element.
    Json kids = Json::array({node({"name-el"}, std::nullopt, Json::array({node({}, name)}))});
    if (speaking) kids.push_back(node({"talking"}));
    return node({"tile-el"}, std::nullopt, kids);
}

// The class names match those that tile() and the Teams pages below write. For meet "speaking" is
// a list, for teams a single string.
const Json kSources = {
    {"meet", {{"tile", "tile-el"}, {"name", "name-el"}, {"speaking", {"talking"}}}},
    {"teams", {{"name", "t-name"}, {"speaking", "t-voice"}}}};

// A test puts up a page, calls start() and then settle() to let the first pass finish, and changes
// the page between calls of pass(). The watch runs on its own thread but sleeps on the simulated
// clock, so passes happen when the test moves time.
class SpeakerWatch : public MeetingFixture {
  protected:
    static constexpr std::int32_t kChrome = 600, kTeamsPid = 520, kSafari = 610;

    void SetUp() override {
        MeetingFixture::SetUp();
        ASSERT_TRUE(sim_.world->handle("workspace.add_app",
                                       {{"pid", kChrome}, {"bundleId", "com.google.Chrome"}}));
        // Neither attribute is on at the start, so the watch has both to switch.
        flags(kChrome);
    }
    void TearDown() override {
        // The watcher goes before the base fixture, because its thread still uses the simulated
        // ports. A test may have made no watcher, and some have already shut it down, so a second
        // shut_down() has to do no harm.
        if (auto w = app_->try_state<SpeakerWatcher>()) w->shut_down();
        MeetingFixture::TearDown();
    }
    // Null stands for an attribute that has not been set, which the watch treats as not on. With
    // refuse the simulated application turns down the writes.
    void flags(std::int32_t pid, Json enhanced = nullptr, bool refuse = false) {
        ASSERT_TRUE(sim_.world->handle(
            "accessibility.set_web_flags",
            {{"pid", pid}, {"enhanced", enhanced}, {"manual", nullptr}, {"refuse", refuse}}));
    }
    Json web_flags(std::int32_t pid) {
        return sim_.world->handle("accessibility.web_flags", {{"pid", pid}}).value();
    }
    // Gives the application a single window with this title. Calling it again between passes
    // changes what the next pass reads.
    void page(std::int32_t pid, const std::string& title, Json body) {
        Json window{{"title", title}, {"children", std::move(body)}};
        ASSERT_TRUE(sim_.world->handle("accessibility.set_tree",
                                       {{"pid", pid}, {"windows", Json::array({window})}}));
    }
    // The default title is what makes the browser window count as a call page; with another title
    // the watch leaves the browser alone.
    void meet_page(std::vector<std::pair<std::string, bool>> people,
                   const std::string& title = "Standup - Google Meet") {
        Json tiles = Json::array();
        for (const auto& [name, talking] : people) tiles.push_back(tile(name, talking));
        page(kChrome, title, tiles);
    }
    // Returns the events since the test began, not just the new ones, so the tests compare running
    // totals.
    std::vector<Json> speaker_events() {
        std::vector<Json> out;
        for (auto& e : events("meeting://speakers")) {
            EXPECT_EQ(e.target, "meeting");
            out.push_back(e.payload);
        }
        return out;
    }
    // Switching an application on takes two writes, one for each attribute, so a result of 2 means
    // it was switched on once. The simulated application element has the number pid + 1000; for
    // Chrome that is 1600.
    int switches_to_true(std::int32_t pid) {
        int n = 0;
        for (const auto& w : services().accessibility->writes())
            if (w.element == static_cast<platform::AxElement>(pid) + 1000 && w.value &&
                (w.attribute == "AXEnhancedUserInterface" ||
                 w.attribute == "AXManualAccessibility"))
                ++n;
        return n;
    }
    // The watcher as the lead's wiring would make it, with the fixture's
    // logging and countable (failable) thread starts.
    void install(const std::function<void(SpeakerWatcher::Options&)>& tweak = {}) {
        SpeakerWatcher::Options options;
        options.ports = {sim_.ports->clock, sim_.ports->workspace, sim_.ports->accessibility};
        // The callbacks hold their own copy of the core_ pointer, so they don't reach back into
        // the fixture when called.
        options.log = [s = core_](logging::Level level, std::string_view target,
                                  std::string_view text) { s->log(level, target, text); };
        options.start_thread = [s = core_](const std::string& name,
                                           std::function<void(std::stop_token)> body) {
            return s->start_thread(name, std::move(body));
        };
        // Runs after the defaults are filled in, so a test can replace a port or add the capture
        // clock.
        if (tweak) tweak(options);
        ASSERT_TRUE(app_->manage(std::make_shared<SpeakerWatcher>(std::move(options))));
    }
    void start(const Json& sources = kSources) {
        // An existing watcher is kept: a test with its own options must call install() before
        // start(), and a second start() reaches the same watcher.
        if (!app_->try_state<SpeakerWatcher>()) install();
        auto r = call("meeting_speakers_start", {{"sources", sources}});
        ASSERT_TRUE(r.ok) << r.value.dump();
        // Null is the answer whether the watch is new, already running or could not start its
        // thread; callers check those outcomes separately.
        EXPECT_EQ(r.value, nullptr);
    }
    // 900 ms is the sleep between two passes, so one call gives one more pass, and settling waits
    // until it is over.
    void pass() { ASSERT_TRUE(clock().advance_and_settle(900ms)); }
    SpeakerWatcher& watcher() { return app_->state<SpeakerWatcher>(); }
};

TEST_F(SpeakerWatch, EventsOnlyWhenTheListsChange) {
    meet_page({{"Ada", false}, {"Bo", true}});
    start();
    settle();  // the watch has run a pass and sleeps
    auto first = speaker_events();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].dump(),
              R"({"atMs":0,"platform":"meet","participants":["Ada","Bo"],"speaking":["Bo"]})");

    pass();  // unchanged: nothing
    EXPECT_EQ(speaker_events().size(), 1u);
    meet_page({{"Bo", true}, {"Ada", false}});  // the same names in another order
    pass();
    ASSERT_EQ(speaker_events().size(), 2u);
    // The first pass ran at 0, the unchanged one at 900 and this one at 1800. Order is part of the
    // comparison, so the same two names swapped count as a change.
    EXPECT_EQ(speaker_events()[1]["atMs"], 1800);
    EXPECT_EQ(speaker_events()[1]["participants"], Json({"Bo", "Ada"}));

    // A pass that finds no participants sends nothing and leaves the last sent lists as they are.
    // That is why the same page coming back two lines on is no news.
    page(kChrome, "Standup - Google Meet", Json::array());  // the call page went away
    pass();
    EXPECT_EQ(speaker_events().size(), 2u);
    meet_page({{"Bo", true}, {"Ada", false}});  // back as it was last sent: nothing new
    pass();
    EXPECT_EQ(speaker_events().size(), 2u);
    // Web accessibility was switched on once for the whole watch.
    EXPECT_EQ(switches_to_true(kChrome), 2);
    EXPECT_EQ(web_flags(kChrome), (Json{{"enhanced", true}, {"manual", true}}));
}

TEST_F(SpeakerWatch, ASecondStartKeepsTheFirstSelectors) {
    meet_page({{"Ada", false}});
    start();
    settle();
    Json other = kSources;
    other["meet"]["tile"] = "nothing-matches";
    // The call succeeds but its selectors are dropped. Had they been taken, no tile would match
    // and the event with Cy would not come.
    start(other);
    EXPECT_EQ(starts_of("meeting-speakers"), 1);
    meet_page({{"Ada", false}, {"Cy", false}});
    pass();
    ASSERT_EQ(speaker_events().size(), 2u);
    EXPECT_EQ(speaker_events()[1]["participants"], Json({"Ada", "Cy"}));
}

TEST_F(SpeakerWatch, BrowsersWithoutAMeetTitleAreNeverTouched) {
    meet_page({{"Ada", false}}, "Inbox - Mail");
    start();
    settle();
    pass();
    EXPECT_TRUE(speaker_events().empty());
    // The title is checked before the attributes are written, so an ordinary browser page is not
    // switched either.
    EXPECT_EQ(switches_to_true(kChrome), 0);
}

TEST_F(SpeakerWatch, TeamsFirstWithoutParticipantsThenTheMeetPageInTheSamePass) {
    // Teams listed before the browser, its window without name elements.
    ASSERT_TRUE(sim_.world->handle("workspace.remove_app", {{"pid", kChrome}}));
    ASSERT_TRUE(sim_.world->handle("workspace.add_app",
                                   {{"pid", kTeamsPid}, {"bundleId", "com.microsoft.teams2"}}));
    ASSERT_TRUE(sim_.world->handle("workspace.add_app",
                                   {{"pid", kChrome}, {"bundleId", "com.google.Chrome"}}));
    flags(kTeamsPid);
    // No element here has the class "t-name", so Teams yields no participants and the pass goes on
    // to the browser.
    page(kTeamsPid, "Chat | Microsoft Teams", Json::array({node({"x"}, "Hello")}));
    meet_page({{"Ada", true}});
    start();
    settle();
    ASSERT_EQ(speaker_events().size(), 1u);
    EXPECT_EQ(speaker_events()[0]["platform"], "meet");
    // Teams is read (and switched) whether in a call or not.
    EXPECT_EQ(switches_to_true(kTeamsPid), 2);

    // Teams with people: it decides the pass; the platform alone changing
    // would not be news, the lists are.
    page(kTeamsPid, "Call | Microsoft Teams",
         Json::array({node({"t-name"}, "Ada"),
                      node({"t-voice"}, std::nullopt, Json::array({node({"t-name"}, "Ada")}))}));
    // Teams now gives Ada as participant and speaker, the same lists as the Meet event before.
    // Only the platform differs, and that alone sends nothing.
    pass();
    EXPECT_EQ(speaker_events().size(), 1u);  // same lists: no event although teams now
    // With the speaking element gone the speaking list turns empty, which is a change, and this
    // event carries the new platform.
    page(kTeamsPid, "Call | Microsoft Teams", Json::array({node({"t-name"}, "Ada")}));
    pass();
    ASSERT_EQ(speaker_events().size(), 2u);
    EXPECT_EQ(speaker_events()[1].dump(),
              R"({"atMs":1800,"platform":"teams","participants":["Ada"],"speaking":[]})");
}

TEST_F(SpeakerWatch, SwitchedAttributesAreResetWhenStoppedFromAnotherThread) {
    flags(kChrome, true);  // already on: left alone and never reset
    meet_page({{"Ada", false}});
    start();
    settle();
    EXPECT_EQ(web_flags(kChrome), (Json{{"enhanced", true}, {"manual", true}}));
    // stop() waits for the watch only when called off the main thread. The join therefore means
    // the reset is done and the flags can be read at once.
    std::thread([&] { watcher().stop(); }).join();  // waits for the thread
    EXPECT_FALSE(watcher().holds_watch());
    // The watch resets what it switched itself: "manual" goes back to false, while "enhanced" was
    // on before and stays on.
    EXPECT_EQ(web_flags(kChrome), (Json{{"enhanced", true}, {"manual", false}}));
    // A new start makes a new watch that switches again.
    start();
    settle();
    EXPECT_EQ(starts_of("meeting-speakers"), 2);
    EXPECT_EQ(web_flags(kChrome)["manual"], true);
}

TEST_F(SpeakerWatch, StoppingOnTheMainThreadReturnsAtOnceAndStillResets) {
    meet_page({{"Ada", false}});
    start();
    settle();
    watcher().stop();  // the test thread is the main thread
    // The slot is free at once, although the reset may still be running on the ending thread.
    // Reading the flags before shut_down() would race with it.
    EXPECT_FALSE(watcher().holds_watch());
    watcher().shut_down();  // waits for "meeting-speakers-end"
    EXPECT_EQ(web_flags(kChrome), (Json{{"enhanced", false}, {"manual", false}}));
}

TEST_F(SpeakerWatch, RefusedSwitchesAreNotRecordedNorReset) {
    flags(kChrome, nullptr, /*refuse=*/true);
    meet_page({{"Ada", false}});
    start();
    settle();
    // Refused switches don't stop the reading: the names that the tree offers are still sent.
    EXPECT_EQ(speaker_events().size(), 1u);
    // Taken after the first pass, so a write made while shutting down would raise the count.
    const auto before = services().accessibility->writes().size();
    watcher().shut_down();
    // Nothing was switched, so nothing is switched back.
    EXPECT_EQ(services().accessibility->writes().size(), before);
}

TEST_F(SpeakerWatch, WithoutAccessibilityItLogsOnceAndKeepsTheSlot) {
    services().accessibility->set_trusted(false);
    meet_page({{"Ada", false}});
    start();
    settle();  // the watch logs and ends
    const auto lines = logs();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "quillmorne::meeting::speakers [meeting] speaker names unavailable: "
                         "accessibility permission missing"),
              1);
    services().accessibility->set_trusted(true);
    start();  // the ended watch still holds the slot
    // The thread has ended, but its slot is still taken, so getting the permission later and
    // starting again brings no new thread and no events.
    EXPECT_EQ(starts_of("meeting-speakers"), 1);
    EXPECT_TRUE(speaker_events().empty());
}

TEST_F(SpeakerWatch, AThreadThatCannotStartIsLoggedAndTheCommandStillAnswersNull) {
    fail_start("meeting-speakers", true);
    start();
    // A failed start leaves the slot empty, unlike a watch that started and then ended.
    EXPECT_FALSE(watcher().holds_watch());
    bool logged = false;
    for (const auto& l : logs())
        logged = logged || l.rfind("quillmorne::meeting [meeting] speaker names failed: ", 0) == 0;
    EXPECT_TRUE(logged);
}

TEST_F(SpeakerWatch, TheCaptureClockIsTheOrigin) {
    const std::uint64_t started = sim_.clock->uptime_raw_ns() - 2'500'000'000;  // 2.5 s ago
    // Installed before start(), which would otherwise make a watcher without the capture clock.
    install([started](SpeakerWatcher::Options& o) {
        o.capture_start = [started] { return std::optional<std::uint64_t>(started); };
    });
    meet_page({{"Ada", false}});
    start();
    settle();
    ASSERT_EQ(speaker_events().size(), 1u);
    // 2,500,000,000 ns since the capture began are 2500 ms, although the watch itself has only
    // just started. Without a capture start the first pass in these tests reads 0.
    EXPECT_EQ(speaker_events()[0]["atMs"], 2500);
}

TEST_F(SpeakerWatch, ArgumentsAreCheckedBeforeAnything) {
    // The same sources by position: tile, name and speaking list for meet, then name and speaking
    // class for teams.
    const Json array_form = {Json::array({"tile-el", "name-el", Json::array({"talking"})}),
                             Json::array({"t-name", "t-voice"})};
    // In turn: no sources, no teams, a number as the tile, a plain string where meet needs a list,
    // and an array with one source instead of two.
    for (const Json& bad :
         {Json::object(), Json{{"sources", {{"meet", kSources["meet"]}}}},
          Json{{"sources",
                {{"meet", {{"tile", 1}, {"name", "n"}, {"speaking", Json::array()}}},
                 {"teams", kSources["teams"]}}}},
          Json{{"sources",
                {{"meet", {{"tile", "t"}, {"name", "n"}, {"speaking", "talking"}}},
                 {"teams", kSources["teams"]}}}},
          Json{{"sources", Json::array({kSources["meet"]})}}}) {
        auto r = call("meeting_speakers_start", bad);
        EXPECT_FALSE(r.ok) << bad.dump();
        EXPECT_TRUE(r.value.is_string());
    }
    // The bad calls failed before a thread was started, so they hold no slot and the good call
    // after them starts normally.
    EXPECT_EQ(starts_of("meeting-speakers"), 0);
    meet_page({{"Ada", true}});
    start(array_form);
    settle();
    ASSERT_EQ(speaker_events().size(), 1u);
    EXPECT_EQ(speaker_events()[0]["speaking"], Json({"Ada"}));
}

TEST_F(SpeakerWatch, TheFirstStartMakesTheWatcherFromCallDetectionsPorts) {
    meet_page({{"Ada", false}});
    // Uses call() directly, because start() would install the fixture's watcher first.
    auto r = call("meeting_speakers_start", {{"sources", kSources}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    ASSERT_NE(app_->try_state<SpeakerWatcher>(), nullptr);
    // This watcher starts its thread itself, out of the fixture's sight: the
    // one thread here, it has run its first pass once it sleeps.
    ASSERT_TRUE(clock().wait_for_sleepers(1));
    EXPECT_EQ(speaker_events().size(), 1u);
}

// The simulated Accessibility, failing on demand in the middle of a walk.
class FailingAccessibility : public platform::Accessibility {
  public:
    // Passes calls on to the wrapped port, so the writes land in the same simulated record that
    // web_flags() reads. Just the reading of value lists is tampered with.
    explicit FailingAccessibility(std::shared_ptr<platform::Accessibility> inner)
        : inner_(std::move(inner)) {}
    // Atomic because the test thread sets it while the watch thread may be reading.
    std::atomic<bool> fail{false};
    std::function<void()> on_class_list;  // set before the walk starts
    bool is_process_trusted() override { return inner_->is_process_trusted(); }
    bool is_process_trusted_with_prompt() override {
        return inner_->is_process_trusted_with_prompt();
    }
    std::optional<platform::AxElement> create_application_element(std::int32_t pid) override {
        return inner_->create_application_element(pid);
    }
    void set_messaging_timeout(platform::AxElement e, float s) override {
        inner_->set_messaging_timeout(e, s);
    }
    platform::AxCopyResult copy_attribute(platform::AxElement e, const std::string& a) override {
        return inner_->copy_attribute(e, a);
    }
    // Still works while fail is set, which is what lets a watch that broke off switch the
    // attributes back.
    std::int32_t set_bool_attribute(platform::AxElement e, const std::string& a, bool v) override {
        return inner_->set_bool_attribute(e, a, v);
    }
    void release(platform::AxElement e) override { inner_->release(e); }
    std::optional<std::vector<platform::AxElement>> copy_element_list(
        platform::AxElement e, const std::string& a) override {
        return inner_->copy_element_list(e, a);
    }
    platform::AxElementResult copy_element_attribute(platform::AxElement e,
                                                     const std::string& a) override {
        return inner_->copy_element_attribute(e, a);
    }
    platform::AxSettableResult is_attribute_settable(platform::AxElement e,
                                                     const std::string& a) override {
        return inner_->is_attribute_settable(e, a);
    }
    std::int32_t perform_action(platform::AxElement e, const std::string& a) override {
        return inner_->perform_action(e, a);
    }
    bool elements_equal(platform::AxElement a, platform::AxElement b) override {
        return inner_->elements_equal(a, b);
    }
    // The walk reads the class list of each element through here, so the hook runs once for an
    // element visited, and a throw lands in the middle of a pass.
    std::optional<std::vector<platform::CfValue>> copy_value_list(platform::AxElement e,
                                                                  const std::string& a) override {
        if (fail) throw std::runtime_error("element list out of memory");
        if (on_class_list) on_class_list();
        return inner_->copy_value_list(e, a);
    }

  private:
    std::shared_ptr<platform::Accessibility> inner_;
};

TEST_F(SpeakerWatch, AnErrorInsideTheWatchStillResetsTheSwitches) {
    auto failing = std::make_shared<FailingAccessibility>(sim_.ports->accessibility);
    // Capturing by reference is fine here, as install() runs the tweak before it returns.
    install([&](SpeakerWatcher::Options& o) { o.ports.accessibility = failing; });
    meet_page({{"Ada", false}});
    start();
    settle();
    EXPECT_EQ(web_flags(kChrome), (Json{{"enhanced", true}, {"manual", true}}));
    failing->fail = true;
    ASSERT_TRUE(clock().advance_and_settle(900ms));  // the pass fails, the thread ends
    // The exception ends the watch but not before the reset, and its text ends up in the log line
    // checked below.
    EXPECT_EQ(web_flags(kChrome), (Json{{"enhanced", false}, {"manual", false}}));
    bool logged = false;
    for (const auto& l : logs())
        logged = logged || l == "quillmorne::meeting::speakers [meeting] speaker names stopped: "
                                "element list out of memory";
    EXPECT_TRUE(logged);
}

TEST_F(SpeakerWatch, TheWalkStopsAt6000Nodes) {
    // 21 windows of 400 children each (and 10 more children left unread):
    // 20 windows read, 6000 nodes visited.
    Json windows = Json::array();
    // Both inner limits are exceeded by a little: 21 windows where 20 are read, and 410 children
    // where 400 are read.
    for (int w = 0; w < 21; ++w) {
        Json tiles = Json::array();
        for (int i = 0; i < 410; ++i)
            tiles.push_back(node({"tile-el"}, std::string("P").append(std::to_string(i))));
        windows.push_back(Json{{"title", "Google Meet"}, {"children", tiles}});
    }
    ASSERT_TRUE(
        sim_.world->handle("accessibility.set_tree", {{"pid", kChrome}, {"windows", windows}}));
    speakers::WatchPorts ports{sim_.ports->clock, sim_.ports->workspace, sim_.ports->accessibility};
    auto app = services().accessibility->create_application_element(kChrome);
    ASSERT_TRUE(app);
    // Walks on the test thread, with no watch running, so nothing else moves the clock or reads
    // the tree.
    const auto visited = speakers::walk_application(ports, *app);
    EXPECT_EQ(visited.size(), 6000u);
    std::size_t windows_seen = 0, first_window_children = 0;
    for (const auto& n : visited) {
        windows_seen += n.parent ? 0 : 1;
        first_window_children += n.parent == std::optional<std::size_t>(0) ? 1 : 0;
    }
    // The windows are visited before their children: 20 windows leave 5980 nodes, which is 14
    // windows with 400 children and 380 from the next. Going down window by window would reach
    // 6000 in the 15th.
    EXPECT_EQ(windows_seen, 20u);
    EXPECT_EQ(first_window_children, 400u);
}

TEST_F(SpeakerWatch, TheWalkStopsAfter400Milliseconds) {
    // Every element costs 1 ms of the (simulated) clock: 400 are visited.
    Json tiles = Json::array();
    // 399 children keep each window under the limit of 400, and the two windows hold 800 elements
    // together, so neither of the other limits can end this walk.
    for (int i = 0; i < 399; ++i)
        tiles.push_back(node({"tile-el"}, std::string("P").append(std::to_string(i))));
    Json windows = Json::array();
    for (int w = 0; w < 2; ++w)
        windows.push_back(Json{{"title", "Google Meet"}, {"children", tiles}});
    ASSERT_TRUE(
        sim_.world->handle("accessibility.set_tree", {{"pid", kChrome}, {"windows", windows}}));
    auto slow = std::make_shared<FailingAccessibility>(sim_.ports->accessibility);
    // Moves the clock that the walk measures its time on. The hook runs on the test thread, inside
    // the walk.
    slow->on_class_list = [this] { sim_.clock->advance(1ms); };
    speakers::WatchPorts ports{sim_.ports->clock, sim_.ports->workspace, slow};
    auto app = services().accessibility->create_application_element(kChrome);
    ASSERT_TRUE(app);
    // Two windows and 398 children at 1 ms each use up the 400 ms; what was read until then is
    // returned instead of being thrown away.
    EXPECT_EQ(speakers::walk_application(ports, *app).size(), 400u);
}

}  // namespace
}  // namespace quillmorne::meeting::test

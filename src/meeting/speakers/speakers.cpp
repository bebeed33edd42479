/*
 * Reads participant and speaker names out of a running call application's Accessibility tree and
 * emits them when they change. On the watch thread, read_call_speakers picks an application,
 * walk_application flattens its tree into a list of nodes with parent indexes, and match_teams or
 * match_meet finds names in that list by DOM class. The table of switched attributes lives as long
 * as one watch, so later passes know what is done and the end can undo it. The watch slot and the
 * helper threads have separate mutexes; shut_down empties the slot first and then joins the
 * helpers.
 */
#include "meeting/speakers/speakers.h"

#include <algorithm>
#include <array>
#include <deque>
#include <system_error>

#include "util/json.h"
#include "util/text.h"
#include "util/thread_annotations.h"
#include "util/thread_name.h"

namespace quillmorne::meeting::speakers {
namespace {

using platform::AxElement;
using namespace std::chrono_literals;

// The walk sets this on an element before each query, so an application that does not answer costs
// a short wait per query and not a long one.
constexpr float kRequestTimeout = 0.25f;
constexpr std::size_t kMaxWindows = 20;
constexpr std::size_t kMaxChildren = 400;
constexpr std::size_t kMaxClassEntries = 64;
constexpr std::size_t kMaxNodes = 6000;
// 400 ms. The walk looks at the clock between nodes, so it can run over by the queries of one
// node.
constexpr std::uint64_t kWalkBudgetNs = 400'000'000;
constexpr std::size_t kMaxDepth = 256;
constexpr auto kPassInterval = 900ms;
constexpr auto kMinPause = 200ms;

// Bundle ids are lowered before the lookup, so entries here must be lower case; one with a capital
// would never match.
constexpr std::array<const char*, 7> kBrowsers{
    "com.apple.safari",          "com.google.chrome",     "com.brave.browser",
    "com.vivaldi.vivaldi",       "com.microsoft.edgemac", "com.operasoftware.opera",
    "company.thebrowser.browser"};
constexpr std::array<const char*, 2> kTeams{"com.microsoft.teams", "com.microsoft.teams2"};
constexpr std::array<const char*, 2> kWebAccessibility{"AXEnhancedUserInterface",
                                                       "AXManualAccessibility"};

// Unicode White_Space.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Words separated by Unicode white space (invalid bytes stay inside words).
std::vector<std::string_view> split_words(std::string_view text) {
    // The words are views into the caller's text, which must outlive them. In "a  b" the first
    // blank closes "a" and moves start to 2; the second blank begins at start itself, so no empty
    // word is added.
    std::vector<std::string_view> words;
    std::size_t i = 0, start = 0;
    while (i < text.size()) {
        const std::size_t at = i;
        auto c = util::decode_utf8(text, i);
        if (c && is_white_space(*c)) {
            if (at > start) words.push_back(text.substr(start, at - start));
            start = i;
        }
    }
    if (text.size() > start) words.push_back(text.substr(start));
    return words;
}

// Class tokens come from split_words, so they are never empty and hold no white space. A selector
// such as "tile active" is therefore refused, not read as two classes.
bool usable_selector(std::string_view selector) {
    if (selector.empty()) return false;
    std::size_t i = 0;
    while (i < selector.size()) {
        auto c = util::decode_utf8(selector, i);
        if (c && is_white_space(*c)) return false;
    }
    return true;
}

// The nodes' class tokens and the tree's shape, computed once per pass.
class Tree {
  public:
    // Keeps a reference to the list, and tokens_ holds views into its class strings, so the list
    // must outlive the tree and stay unchanged.
    explicit Tree(const std::vector<AxNode>& nodes) : nodes_(nodes), children_(nodes.size()) {
        tokens_.reserve(nodes.size());
        names_.reserve(nodes.size());
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            tokens_.push_back(split_words(nodes[i].classes));
            names_.push_back(clean_speaker_name(nodes[i].text));
            // Only a parent earlier in the list is linked. This rules out cycles; a node with a
            // later or own index as parent stays in the list but is below nobody.
            if (auto p = nodes[i].parent; p && *p < i) children_[*p].push_back(i);
        }
    }
    std::size_t size() const { return nodes_.size(); }
    bool has_class(std::size_t i, std::string_view selector) const {
        if (!usable_selector(selector)) return false;
        const auto& t = tokens_[i];
        return std::find(t.begin(), t.end(), selector) != t.end();
    }
    // Nodes reached from i by at most 256 parent links, in list order.
    std::vector<std::size_t> below(std::size_t i) const {
        // Collects level by level; the node itself is not part of the result.
        std::vector<std::size_t> out;
        std::vector<std::size_t> level{i};
        for (std::size_t depth = 0; depth < kMaxDepth && !level.empty(); ++depth) {
            std::vector<std::size_t> next;
            for (auto n : level)
                for (auto c : children_[n]) next.push_back(c);
            out.insert(out.end(), next.begin(), next.end());
            level.swap(next);
        }
        // Levels need not follow list order. With 1 and 3 under 0, and 2 under 1, the levels give
        // 1, 3, 2; sorting makes it 1, 2, 3, so that callers taking the first hit get the earliest
        // node in the list.
        std::sort(out.begin(), out.end());
        return out;
    }
    const std::optional<std::string>& own_name(std::size_t i) const { return names_[i]; }
    std::optional<std::string> first_name(std::size_t i) const {
        if (names_[i]) return names_[i];
        for (auto j : below(i))
            if (names_[j]) return names_[j];
        return std::nullopt;
    }

  private:
    const std::vector<AxNode>& nodes_;
    std::vector<std::vector<std::size_t>> children_;
    std::vector<std::vector<std::string_view>> tokens_;
    std::vector<std::optional<std::string>> names_;
};

// Returns the text as it was read, untrimmed, but nothing when it is only white space, which lets
// the walk try the next attribute.
std::optional<std::string> text_of(const std::optional<platform::CfValue>& value) {
    auto text = macos::cfstring_to_string(value);
    if (!text) return std::nullopt;
    for (auto word : split_words(*text))
        if (!word.empty()) return text;
    return std::nullopt;
}

bool listed(const auto& table, const std::string& id) {
    return std::find(table.begin(), table.end(), id) != table.end();
}

// The non-empty titles of the application's first 40 windows.
std::vector<std::string> window_titles(const WatchPorts& ports, std::int32_t pid) {
    std::vector<std::string> titles;
    auto& ax = *ports.accessibility;
    if (!ax.is_process_trusted()) return titles;
    auto app = ax.create_application_element(pid);
    if (!app) return titles;
    if (auto windows = ax.copy_element_list(*app, "AXWindows")) {
        std::size_t n = 0;
        for (auto w : *windows) {
            // Windows beyond the limit are not read, but the release below still runs for them,
            // since the list handed out every one.
            if (n++ < 40) {
                auto value = ax.copy_attribute(w, "AXTitle");
                if (value.error == 0)
                    if (auto title = macos::cfstring_to_string(value.value);
                        title && !title->empty())
                        titles.push_back(std::move(*title));
            }
            ax.release(w);
        }
    }
    ax.release(*app);
    return titles;
}

void switch_on_web_accessibility(platform::Accessibility& ax, AxElement app, std::int32_t pid,
                                 SwitchedAttributes& switched) {
    // An entry, even an empty one, marks the process as handled, so its attributes are tried once
    // per watch and not on every pass.
    if (switched.count(pid)) return;
    std::vector<std::string> recorded;
    for (const char* attribute : kWebAccessibility) {
        ax.set_messaging_timeout(app, kRequestTimeout);
        auto value = ax.copy_attribute(app, attribute);
        // Already on before the watch came: leaving it out of the record keeps the reset from
        // switching off something the watch did not switch on.
        if (value.error == 0 && value.value &&
            value.value->type == platform::CfValue::Type::Boolean && value.value->boolean)
            continue;
        ax.set_messaging_timeout(app, kRequestTimeout);
        // Recorded only when the call reports success, so the table lists real changes.
        if (ax.set_bool_attribute(app, attribute, true) == 0) recorded.emplace_back(attribute);
    }
    switched.emplace(pid, std::move(recorded));
}

}  // namespace

// ---- names ----

std::optional<std::string> clean_speaker_name(std::string_view text) {
    std::string joined;
    for (auto word : split_words(text)) {
        if (!joined.empty()) joined.push_back(' ');
        joined.append(word);
    }
    std::string out;
    std::size_t count = 0, i = 0;
    // The limit counts characters, not bytes: 80 two-byte letters take 160 bytes and all fit.
    // Cutting between characters keeps the UTF-8 whole.
    while (i < joined.size() && count < kMaxNameChars) {
        const std::size_t at = i;
        auto c = util::decode_utf8(joined, i);
        if (c)
            out.append(joined, at, i - at);
        else
            util::append_utf8(out, 0xFFFD);
        // An undecodable piece, replaced by U+FFFD above, counts as one character too.
        ++count;
    }
    // Cutting at 80 characters may leave a blank at the end.
    while (!out.empty() && out.back() == ' ') out.pop_back();
    if (out.empty()) return std::nullopt;
    return out;
}

void push_unique_name(std::vector<std::string>& list, std::string name) {
    // Once the list is full, later names are dropped and the earliest ones stay.
    if (list.size() >= kMaxNames) return;
    if (std::find(list.begin(), list.end(), name) != list.end()) return;
    list.push_back(std::move(name));
}

std::optional<std::string> first_name_in_subtree(const std::vector<AxNode>& nodes, std::size_t i) {
    if (i >= nodes.size()) return std::nullopt;
    // Builds the whole tree for one lookup; code with many lookups on the same list should keep
    // one Tree, as the matchers do.
    return Tree(nodes).first_name(i);
}

SpeakerReading match_teams(const std::vector<AxNode>& nodes, const TeamsSelectors& selectors) {
    SpeakerReading reading;
    reading.platform = "teams";
    Tree tree(nodes);
    for (std::size_t v = 0; v < tree.size(); ++v) {
        // Teams has no tile selector: every node with the name class that yields a name is a
        // participant by itself.
        if (tree.has_class(v, selectors.name))
            if (auto name = tree.first_name(v)) push_unique_name(reading.participants, *name);
        if (tree.has_class(v, selectors.speaking)) {
            std::optional<std::string> name;
            for (auto c : tree.below(v)) {
                if (!tree.has_class(c, selectors.name)) continue;
                name = tree.first_name(c);
                // The first node with the name class settles the search even if it yields no name;
                // later ones are not tried.
                break;
            }
            // Falls back to the indicator's own text only, not to text deeper below it. The Meet
            // rules are wider and take the first name found anywhere in the tile.
            if (!name) name = tree.own_name(v);
            if (name) push_unique_name(reading.speaking, *name);
        }
    }
    return reading;
}

SpeakerReading match_meet(const std::vector<AxNode>& nodes, const MeetSelectors& selectors) {
    SpeakerReading reading;
    reading.platform = "meet";
    Tree tree(nodes);
    for (std::size_t t = 0; t < tree.size(); ++t) {
        if (!tree.has_class(t, selectors.tile)) continue;
        const auto d = tree.below(t);
        std::optional<std::string> name;
        for (auto n : d) {
            if (!tree.has_class(n, selectors.name)) continue;
            name = tree.first_name(n);
            break;
        }
        if (!name) name = tree.first_name(t);
        // A tile without any name is skipped whole, so it cannot count as speaking either.
        if (!name) continue;
        push_unique_name(reading.participants, *name);
        // The speaking mark is looked for below the tile, not among the tile's own classes, so a
        // tile with nothing below it is a silent participant.
        if (d.empty() || selectors.speaking.empty()) continue;
        const bool speaks = std::any_of(d.begin(), d.end(), [&](std::size_t n) {
            return std::any_of(selectors.speaking.begin(), selectors.speaking.end(),
                               [&](const std::string& s) { return tree.has_class(n, s); });
        });
        if (speaks) push_unique_name(reading.speaking, *name);
    }
    return reading;
}

// ---- the walk ----

std::vector<AxNode> walk_application(const WatchPorts& ports, AxElement application) {
    auto& ax = *ports.accessibility;
    auto& clock = *ports.clock;
    std::vector<AxNode> nodes;
    // Every element handed out during the walk is released when it ends, so
    // the queued ones stay valid until then.
    std::vector<AxElement> held;
    std::deque<std::pair<AxElement, std::optional<std::size_t>>> queue;
    auto take_list = [&](AxElement element, const char* attribute, std::size_t limit,
                         std::optional<std::size_t> parent) {
        ax.set_messaging_timeout(element, kRequestTimeout);
        auto list = ax.copy_element_list(element, attribute);
        if (!list) return;
        for (std::size_t k = 0; k < list->size(); ++k) {
            // Held before the limit is applied: of 450 children only 400 are queued, but all 450
            // must be released.
            held.push_back((*list)[k]);
            if (k < limit) queue.emplace_back((*list)[k], parent);
        }
    };

    const std::uint64_t t1 = clock.uptime_raw_ns();
    take_list(application, "AXWindows", kMaxWindows, std::nullopt);
    while (!queue.empty()) {
        // Copied out, because the pop destroys the queue's front entry.
        auto [element, parent] = queue.front();
        queue.pop_front();
        if (nodes.size() >= kMaxNodes) break;
        const std::uint64_t now = clock.uptime_raw_ns();
        // The first test keeps the unsigned subtraction from wrapping. Running out of time or
        // nodes is no failure: what was gathered so far is returned, and breadth first order means
        // the upper levels are in it.
        if (now >= t1 && now - t1 >= kWalkBudgetNs) break;

        AxNode node;
        node.parent = parent;
        ax.set_messaging_timeout(element, kRequestTimeout);
        if (auto classes = ax.copy_value_list(element, "AXDOMClassList")) {
            std::size_t n = 0;
            for (const auto& entry : *classes) {
                if (n++ >= kMaxClassEntries) break;
                if (entry.type != platform::CfValue::Type::String) continue;
                auto text = macos::cfstring_to_string(entry);
                if (!text) continue;
                if (!node.classes.empty()) node.classes.push_back(' ');
                node.classes += *text;
            }
        }
        // The first attribute with visible text wins: a blank AXValue falls through to AXTitle,
        // then to AXDescription.
        for (const char* attribute : {"AXValue", "AXTitle", "AXDescription"}) {
            ax.set_messaging_timeout(element, kRequestTimeout);
            auto value = ax.copy_attribute(element, attribute);
            if (value.error != 0) continue;
            if (auto text = text_of(value.value)) {
                node.text = std::move(*text);
                break;
            }
        }
        nodes.push_back(std::move(node));
        // The node was just appended, so size minus one is its own index. Appending before
        // queueing the children gives each parent a smaller index than its children, which Tree
        // relies on.
        take_list(element, "AXChildren", kMaxChildren, nodes.size() - 1);
    }
    // Covers elements still queued after an early break as well. The application element is not
    // among them; the caller releases it.
    for (auto element : held) ax.release(element);
    return nodes;
}

std::optional<SpeakerReading> read_call_speakers(const WatchPorts& ports,
                                                 SwitchedAttributes& switched,
                                                 const Sources& sources) {
    auto& ax = *ports.accessibility;
    for (const auto& running : ports.workspace->running_applications()) {
        if (running.pid <= 0 || !running.bundle_id) continue;
        const std::string id = util::ascii_lower(*running.bundle_id);
        const bool browser = listed(kBrowsers, id);
        const bool teams = listed(kTeams, id);
        if (!browser && !teams) continue;
        if (browser) {
            const auto titles = window_titles(ports, running.pid);
            const bool meet = std::any_of(titles.begin(), titles.end(), [](const std::string& t) {
                // A cheap filter that spares a full walk of browsers without a call. A title such
                // as "Team meeting" passes too; the participant check after the walk then decides.
                return util::ascii_lower(t).find("meet") != std::string::npos;
            });
            if (!meet) continue;
        }
        auto app = ax.create_application_element(running.pid);
        if (!app) continue;
        // Has to come before the walk, since an application may expose its web content only once
        // these attributes are set.
        switch_on_web_accessibility(ax, *app, running.pid, switched);
        const auto nodes = walk_application(ports, *app);
        ax.release(*app);
        SpeakerReading reading =
            teams ? match_teams(nodes, sources.teams) : match_meet(nodes, sources.meet);
        // Without participants the search goes on, so a browser with a matching title but no call
        // does not hide a Teams call further down the list.
        if (!reading.participants.empty()) return reading;
    }
    return std::nullopt;
}

// ---- the watch ----

SpeakerWatcher::SpeakerWatcher(Options options) : options_(std::move(options)) {}

SpeakerWatcher::~SpeakerWatcher() { shut_down(); }

void SpeakerWatcher::shut_down() {
    std::optional<runtime::OwnedThread> watch;
    {
        util::MutexLock lock(watch_mutex_);
        // Moved out under the lock but joined after it is released, so other callers of the slot
        // do not wait for the pass to end.
        watch.swap(watch_);
    }
    if (watch) watch->stop();
    // Comes last to join the helpers that earlier stops on the main thread left behind.
    reap_enders();
}

void SpeakerWatcher::log(logging::Level level, std::string_view target,
                         std::string_view text) const {
    if (options_.log)
        options_.log(level, target, text);
    else
        logging::log(level, target, text);
}

void SpeakerWatcher::start(shell::App& app, Sources sources) {
    // Joins helpers of earlier stops first, so that an old watch resetting its attributes does not
    // undo what the new one switches on.
    reap_enders();
    util::MutexLock lock(watch_mutex_);
    if (watch_) return;
    std::optional<std::uint64_t> origin;
    if (options_.capture_start) origin = options_.capture_start();
    const std::uint64_t origin_ns = origin.value_or(options_.ports.clock->uptime_raw_ns());
    // The thread owns its selectors but only refers to the watcher and the app. The destructor
    // joins the thread, which keeps the watcher valid for it; the app is the caller's duty.
    auto body = [this, &app, sources = std::move(sources), origin_ns](std::stop_token stop) {
        run(app, sources, origin_ns, stop);
    };
    try {
        if (options_.start_thread) {
            watch_ = options_.start_thread("meeting-speakers", std::move(body));
        } else {
            watch_ = runtime::OwnedThread::spawn("meeting-speakers", std::move(body));
        }
    } catch (const std::system_error& e) {
        // An empty slot lets a later start try again.
        watch_.reset();
        log(logging::Level::Warn, "quillmorne::meeting",
            std::string("[meeting] speaker names failed: ") + e.what());
    }
}

void SpeakerWatcher::stop() {
    util::UniqueLock lock(watch_mutex_);
    if (!watch_) return;
    runtime::OwnedThread watch = std::move(*watch_);
    // Moving the thread out leaves the optional engaged, so without this reset holds_watch would
    // stay true and start would do nothing.
    watch_.reset();
    // Asked before any waiting or handing over, so the watch can begin to end even if the helper
    // thread starts late.
    watch.request_stop();
    if (util::is_main_thread()) {
        lock.unlock();
        // The main thread never waits for a pass: a helper does.
        auto owned = std::make_shared<runtime::OwnedThread>(std::move(watch));
        // The thread object is shared by the helper and the handler below, which still needs it
        // when no helper can be started.
        try {
            auto ender = runtime::OwnedThread::spawn(
                "meeting-speakers-end", [owned](std::stop_token) { owned->stop(); });
            util::MutexLock enders(enders_mutex_);
            enders_.push_back(std::move(ender));
        } catch (const std::system_error&) {
            // No helper: the watch ends within one pass; wait for it here.
            owned->stop();
        }
        return;
    }
    // Held across the wait: a start meanwhile waits for this stop to finish.
    watch.stop();
}

bool SpeakerWatcher::holds_watch() const {
    util::MutexLock lock(watch_mutex_);
    return watch_.has_value();
}

void SpeakerWatcher::reap_enders() {
    std::vector<runtime::OwnedThread> done;
    {
        util::MutexLock lock(enders_mutex_);
        // Swapped out so that the joins run without the lock and a stop can add another helper
        // meanwhile.
        done.swap(enders_);
    }
    for (auto& t : done) t.stop();
}

void SpeakerWatcher::run(shell::App& app, const Sources& sources, std::uint64_t origin_ns,
                         const std::stop_token& stop) {
    const WatchPorts& ports = options_.ports;
    // Checked once, at the start: permission granted later takes effect only with a new watch,
    // after a stop has emptied the slot.
    if (!ports.accessibility->is_process_trusted()) {
        log(logging::Level::Warn, kSpeakersTarget,
            "[meeting] speaker names unavailable: accessibility permission missing");
        return;
    }
    // Must be declared before the reset object, whose destructor still uses it; locals are
    // destroyed in reverse order.
    SwitchedAttributes switched;
    // Whatever ends the watch, the switched attributes go back to false.
    struct Reset {
        const WatchPorts& ports;
        SwitchedAttributes& table;
        ~Reset() {
            platform::Ports set;
            set.accessibility = ports.accessibility;
            set.workspace = ports.workspace;
            set.clock = ports.clock;
            macos::RuntimeInfo(set).reset_ax_attributes(table);
        }
    } reset{ports, switched};

    std::optional<std::pair<std::vector<std::string>, std::vector<std::string>>> last;
    try {
        while (!stop.stop_requested()) {
            const std::uint64_t t0 = ports.clock->uptime_raw_ns();
            // A pass without a reading sends nothing and keeps the last lists, so the same names
            // seen again after a gap are not sent twice.
            if (auto reading = read_call_speakers(ports, switched, sources)) {
                // Order counts: the same two names in swapped places are a change and are sent.
                const bool same = last && last->first == reading->participants &&
                                  last->second == reading->speaking;
                if (!same) {
                    const std::uint64_t now = ports.clock->uptime_raw_ns();
                    util::Json payload = util::Json::object();
                    // Whole milliseconds since the origin: 2,500,000,000 ns gives 2500. An origin
                    // at or after now gives 0 where the unsigned subtraction could wrap.
                    payload["atMs"] = now > origin_ns ? (now - origin_ns) / 1'000'000 : 0;
                    payload["platform"] = reading->platform;
                    payload["participants"] = reading->participants;
                    payload["speaking"] = reading->speaking;
                    (void)app.emit_to("meeting", kSpeakersEvent, payload);
                    // Moves the lists away, so it has to follow the payload, which copies them.
                    last.emplace(std::move(reading->participants), std::move(reading->speaking));
                }
            }
            const std::uint64_t t_end = ports.clock->uptime_raw_ns();
            std::chrono::nanoseconds pause = kPassInterval;
            // Aims at one pass every 900 ms: after a 300 ms pass it pauses 600 ms, after an 850 ms
            // pass 200 ms, not 50. If the clock ran backwards, the full interval applies.
            if (t_end >= t0)
                pause = std::max<std::chrono::nanoseconds>(
                    kMinPause, kPassInterval - std::chrono::nanoseconds(t_end - t0));
            if (!ports.clock->sleep_for(pause, stop)) break;
        }
    } catch (const std::exception& e) {
        // The error ends this watch but does not empty the slot; the attribute reset runs right
        // after, as the function returns.
        log(logging::Level::Warn, kSpeakersTarget,
            std::string("[meeting] speaker names stopped: ") + e.what());
    }
}

void stop_speaker_watch(shell::App& app) {
    if (auto watcher = app.try_state<SpeakerWatcher>()) watcher->stop();
}

void shut_down_speaker_watch(shell::App& app) {
    // On the main thread a plain stop could return while a watch thread still refers to the app;
    // this one waits for it.
    if (auto watcher = app.try_state<SpeakerWatcher>()) watcher->shut_down();
}

}  // namespace quillmorne::meeting::speakers

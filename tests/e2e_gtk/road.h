#pragma once
// The harness of the person's roads: the real program on the GTK shell, in a
// bundle whose channel file picks the development profile (the one pointed at
// the service stand-in that the suite starts), driven over its stdio driver.
// One program serves the whole suite; each road brings the state it needs.
//
// Screenshots go to QM_SCREENSHOT_DIR/<scale>x/<name>.png; every shot also
// asks the page for text that is cut off or drawn over other text, and for
// a code, raw JSON or a string key where a sentence belongs (as does every
// text a road reads).
// QM_ROADS_SCALE=2 runs the program with GDK_SCALE=2.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/process.h"
#include "shell/gtk/gtk_shell.h"
#include "standin/library_area.h"
#include "standin/standin.h"
#include "standin/updates_area.h"
#include "standin/ws_area.h"
#include "support/temp_home.h"
#include "util/json.h"

namespace quillmorne::testing::roads {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using util::Json;

// Waits are for conditions, so their margins cost nothing when things go
// well: a sanitized program's first page load on a loaded machine (about 40
// jobs on 8 cores reached the hook phase 20 s after the start), and any
// later step.
inline constexpr auto kFirstLoad = std::chrono::seconds(240);
inline constexpr auto kPatience = std::chrono::seconds(120);
inline const std::string kTranscript = "Meet me at the station at nine.";

// Runs its action when the road's scope ends, also after a failed assertion.
class AtRoadEnd {
  public:
    explicit AtRoadEnd(std::function<void()> action) : action_(std::move(action)) {}
    ~AtRoadEnd() { action_(); }
    AtRoadEnd(const AtRoadEnd&) = delete;
    AtRoadEnd& operator=(const AtRoadEnd&) = delete;

  private:
    std::function<void()> action_;
};

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline int dev_port() {
    const std::string origin = QM_DEV_SERVICE_ORIGIN;
    return std::atoi(origin.c_str() + origin.rfind(':') + 1);
}

inline int scale() {
    const char* s = std::getenv("QM_ROADS_SCALE");
    return s && std::string(s) == "2" ? 2 : 1;
}

inline fs::path screenshot_dir() {
    return fs::path(QM_SCREENSHOT_DIR) / (std::to_string(scale()) + "x");
}

inline bool display_can_be_opened() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(shell::gtk::display_available() ? 0 : 1);
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// The program in a bundle of its own whose channel file selects the
// development profile (the one pointed at the stand-in).
inline fs::path make_bundle(const fs::path& root) {
    const fs::path contents = root / "Contents";
    fs::create_directories(contents / "MacOS");
    fs::create_directories(contents / "Resources" / "channel");
    const fs::path built = fs::path(QM_BINARY).parent_path();
    for (const char* program : {"quillmorne", "quillmorne-gtk"}) {
        std::error_code ec;
        fs::create_hard_link(built / program, contents / "MacOS" / program, ec);
        if (ec)
            fs::copy_file(built / program, contents / "MacOS" / program,
                          fs::copy_options::overwrite_existing);
    }
    std::ofstream(contents / "Resources" / "channel" / "channel.json")
        << "{\"environment\": \"development\"}\n";
    return contents / "MacOS" / "quillmorne";
}

// Cuts a PNG down to a rectangle given in the page's CSS pixels (the page
// being css_width wide); false when the file cannot be read or written.
bool crop_png(const std::string& path, double x, double y, double width, double height,
              double css_width);

// The person's real mouse on the display the program uses (XTest): moves
// the X pointer to a point of the screen (X pixels), and a left click where
// it is. False when the display or its XTest extension cannot be reached.
bool real_pointer_to(int x, int y);
bool real_left_click();
// A key pressed and let go on the real keyboard, named as X names its
// keysyms ("Tab", "Down", "space"); false when it cannot be played.
bool real_key(const std::string& key);

// A picture of the whole screen as the person sees it (the root window, not
// a window's page), saved as a PNG at `path` as well; empty when the
// display cannot be read.
struct ScreenPicture {
    int width = 0, height = 0;
    std::vector<std::uint32_t> rgb;  // 0xRRGGBB, row by row
    std::uint32_t at(int x, int y) const {
        return rgb[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                   static_cast<std::size_t>(x)];
    }
};
ScreenPicture take_screen(const std::string& path);

// A rectangle in X pixels of the screen.
struct ScreenRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool contains(int px, int py) const {
        return px >= x && py >= y && px < x + width && py < y + height;
    }
};

// Of the points on a grid over `area` and outside `shown` (with a margin for
// anti-aliased edges) that were not black on `before`: how many are black on
// `after`, and how many were looked at. A window whose clear pixels paint
// black (no compositing, no cut to what it shows) turns them black.
std::pair<int, int> turned_black(const ScreenPicture& before, const ScreenPicture& after,
                                 const ScreenRect& area, const ScreenRect& shown);

// Of the points on a grid inside `shown`: how many differ between the two
// pictures, and how many were looked at (what a window shows is drawn).
std::pair<int, int> changed_inside(const ScreenPicture& before, const ScreenPicture& after,
                                   const ScreenRect& shown);

// Asked of a page after each screenshot: visible text that is cut off (wider
// or taller than its box without a scroll bar or an ellipsis, or outside a
// clipping ancestor or the window) and text drawn over other text. Answers a
// list of findings, empty when the page is clean.
inline constexpr const char* kLayoutCheck = R"JS(
const found = [];
const name = (el) => el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') +
  (el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\s+/).join('.') : '') +
  ' "' + (el.textContent || el.value || '').trim().slice(0, 40) + '"';
const shown = (el) => {
  for (let n = el; n && n.nodeType === 1; n = n.parentElement) {
    const s = getComputedStyle(n);
    if (s.display === 'none' || s.visibility === 'hidden' || Number(s.opacity) === 0) return false;
  }
  const r = el.getBoundingClientRect();
  return r.width > 0 && r.height > 0;
};
const textRect = (el) => {
  if (el.matches('button, input, select, textarea, kbd, progress')) return el.getBoundingClientRect();
  const range = document.createRange();
  let box = null;
  for (const n of el.childNodes) {
    if (n.nodeType !== 3 || !n.textContent.trim()) continue;
    range.selectNodeContents(n);
    const r = range.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) continue;
    box = box ? { left: Math.min(box.left, r.left), top: Math.min(box.top, r.top),
      right: Math.max(box.right, r.right), bottom: Math.max(box.bottom, r.bottom) }
      : { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
  }
  return box;
};
const viewWidth = document.documentElement.clientWidth;
const items = [];
for (const el of document.body.querySelectorAll('*')) {
  const own = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
  const control = el.matches('button, input:not([type=checkbox]):not([type=radio]):not([type=file]), select, textarea, kbd');
  if ((!own && !control) || !shown(el)) continue;
  const s = getComputedStyle(el);
  const rect = textRect(el);
  if (!rect) continue;
  items.push({ el, rect });
  const scrolls = (v) => v === 'auto' || v === 'scroll';
  if (s.display !== 'inline' && !el.matches('input, select, textarea') && s.textOverflow !== 'ellipsis') {
    if (el.scrollWidth > el.clientWidth + 1 && !scrolls(s.overflowX)) found.push('cut (width): ' + name(el));
    else if (el.scrollHeight > el.clientHeight + 1 && (s.overflowY === 'hidden' || s.overflowY === 'clip')) found.push('cut (height): ' + name(el));
  }
  if (rect.left < -1 || rect.right > viewWidth + 1) { found.push('outside the window: ' + name(el)); continue; }
  for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
    const as = getComputedStyle(a);
    if (as.overflowX === 'visible' && as.overflowY === 'visible') continue;
    if (scrolls(as.overflowX) || scrolls(as.overflowY)) break;
    if (s.textOverflow === 'ellipsis' && a === el) continue;
    const ar = a.getBoundingClientRect();
    if (rect.left < ar.left - 1 || rect.right > ar.right + 1 || rect.top < ar.top - 1 || rect.bottom > ar.bottom + 1) {
      found.push('clipped by ' + name(a).split(' ')[0] + ': ' + name(el));
      break;
    }
  }
}
for (let i = 0; i < items.length; i++) {
  for (let j = i + 1; j < items.length; j++) {
    const a = items[i], b = items[j];
    if (a.el.contains(b.el) || b.el.contains(a.el)) continue;
    const w = Math.min(a.rect.right, b.rect.right) - Math.max(a.rect.left, b.rect.left);
    const h = Math.min(a.rect.bottom, b.rect.bottom) - Math.max(a.rect.top, b.rect.top);
    if (w > 2 && h > 2) found.push('overlap: ' + name(a.el) + ' / ' + name(b.el));
  }
}
return found;
)JS";

// Asked of a page with each screenshot and each text a road reads: shown
// text that is a code instead of a sentence. Finds an error code
// ("quillmorne_error:..."), a "word:word" or "word_word" token, raw JSON, a
// raw value (a text that is only null, undefined or NaN, or an object
// written as text), or a key of the pages' string table. Addresses (in <code>) and what a person
// types into fields are theirs and not looked at. `scope` is a selector, or
// null for the whole page. Answers the findings, empty when the text is clean.
inline std::string code_check(const std::string& scope_json) {
    return "const scope = " + scope_json + R"JS(;
const strings = await import('/assets/js/i18n.js');
const root = scope === null ? document.body : document.querySelector(scope);
if (!root) return [];
const visible = (el) => el.getClientRects().length > 0 &&
  getComputedStyle(el).visibility !== 'hidden';
const texts = [];
const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
for (let n = walker.nextNode(); n; n = walker.nextNode()) {
  const parent = n.parentElement;
  if (!parent || !n.textContent.trim() || parent.closest('code, script, style, textarea')) continue;
  if (scope === null && !visible(parent)) continue;
  texts.push(n.textContent);
}
for (const el of [root, ...root.querySelectorAll('[placeholder], [aria-label], [title], [alt]')]) {
  if (scope === null && !visible(el)) continue;
  for (const a of ['placeholder', 'aria-label', 'title', 'alt']) if (el.getAttribute(a)) texts.push(el.getAttribute(a));
}
const found = [];
const tests = [
  ['an error code', /quillmorne_error:/],
  ['a word:word code', /(^|[^\w/.@-])[A-Za-z][A-Za-z0-9]*(?:_[A-Za-z0-9]+)*:[A-Za-z][A-Za-z0-9_]*(?![\w/])/],
  ['a word_word code', /(^|[^\w/.@-])[A-Za-z0-9]+_[A-Za-z0-9_]+(?![\w/])/],
  ['raw JSON', /\{\s*"|\[\s*\{/],
  ['a raw value', /^\s*(null|undefined|NaN)\s*$|\[object Object\]/],
];
for (const text of texts) {
  for (const [what, pattern] of tests) if (pattern.test(text)) found.push(what + ': ' + text.trim().slice(0, 120));
  for (const word of text.match(/[a-z][A-Za-z0-9]*(?:\.[A-Za-z0-9_]+)+/g) || []) {
    if (strings.has(word)) found.push('a string key: ' + text.trim().slice(0, 120));
  }
}
return found;
)JS";
}

struct Road {
    TempDir home_dir{"qm-e2e-roads"};
    fs::path home = home_dir.path();
    std::unique_ptr<standin::Server> service;
    std::unique_ptr<standin::WsArea> sessions;
    standin::LibraryArea library;
    standin::UpdatesArea updates;
    standin::SigningKey update_key = standin::make_signing_key();
    std::unique_ptr<Child> child;
    std::map<int, Json> answers;
    std::vector<Json> events;
    std::vector<std::string> shots;
    int next_id = 0;

    // The app's data folder (the development profile's has a name of its
    // own): the one holding the logs; empty before the first line.
    fs::path data_dir() const {
        std::error_code ec;
        for (fs::directory_iterator it(home / "Library" / "Application Support", ec), end;
             !ec && it != end; it.increment(ec))
            if (fs::exists(it->path() / "logs" / "quillmorne.log")) return it->path();
        return {};
    }
    std::string log() const {
        const fs::path data = data_dir();
        return data.empty() ? std::string() : read_file(data / "logs" / "quillmorne.log");
    }
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds patience) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (!done()) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return false;
            auto line = child->next_line(std::min<std::chrono::milliseconds>(
                50ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)));
            if (!line) {
                if (child->wait_exit(0ms)) return done();
                continue;
            }
            auto parsed = util::parse_strict(*line);
            if (!parsed.ok() || !parsed->is_object()) continue;
            if (parsed->contains("event"))
                events.push_back(*parsed);
            else if (parsed->contains("id") && (*parsed)["id"].is_number_integer())
                answers[(*parsed)["id"].get<int>()] = *parsed;
        }
        return true;
    }
    void idle(std::chrono::milliseconds time) {
        pump_until([] { return false; }, time);
    }
    Json request(Json line, std::chrono::milliseconds patience = kPatience) {
        const int id = ++next_id;
        line["id"] = id;
        child->send(line.dump());
        if (!pump_until([&] { return answers.count(id) > 0; }, patience)) {
            ADD_FAILURE() << "no answer to " << line.dump().substr(0, 300)
                          << "\nstderr: " << child->error_output();
            return Json{{"ok", false}, {"value", "no answer"}};
        }
        return answers[id];
    }
    // A command as the main window's page calls it.
    Json command(const std::string& name, Json args = Json::object()) {
        return request({{"window", "main"}, {"cmd", name}, {"args", std::move(args)}});
    }
    Json sim(const std::string& op, Json args = Json::object()) {
        return request({{"sim", op}, {"args", std::move(args)}});
    }
    Json eval(const std::string& label, const std::string& script) {
        return request({{"shell", "eval"}, {"args", {{"label", label}, {"script", script}}}});
    }
    Json value(const std::string& label, const std::string& script) {
        auto answer = eval(label, script);
        return answer["ok"] == true ? answer["value"] : Json();
    }
    // An element's text, which must read as sentences (code_check).
    std::string text(const std::string& label, const std::string& selector) {
        const auto v = value(label, "const n = document.querySelector(" + Json(selector).dump() +
                                        "); return n ? n.textContent : null;");
        expect_sentences(label, selector, Json(selector).dump());
        return v.is_string() ? v.get<std::string>() : std::string();
    }
    // A page (or the element `scope_json` selects) shows no code, raw JSON
    // or string key.
    void expect_sentences(const std::string& label, const std::string& name,
                          const std::string& scope_json = "null") {
        const auto findings = value(label, code_check(scope_json));
        EXPECT_EQ(findings, Json::array()) << name << ": " << findings.dump(1);
    }
    // Clicks the first element that matches; false when there is none.
    bool click(const std::string& label, const std::string& selector) {
        return value(label, "const n = document.querySelector(" + Json(selector).dump() +
                                "); if (!n) return false; n.click(); return true;") == true;
    }
    // Types into a field as a person would: the value, then an input event.
    bool type(const std::string& label, const std::string& selector, const std::string& text) {
        return value(label,
                     "const n = document.querySelector(" + Json(selector).dump() +
                         "); if (!n) return false; n.focus(); n.value = " + Json(text).dump() +
                         "; n.dispatchEvent(new Event('input', {bubbles: true}));"
                         " n.dispatchEvent(new Event('change', {bubbles: true}));"
                         " return true;") == true;
    }
    // Polls a page expression until it is true.
    bool page_until(const std::string& label, const std::string& expression,
                    std::chrono::milliseconds patience = kPatience) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < deadline) {
            if (value(label, "return Boolean(" + expression + ");") == true) return true;
            idle(100ms);
        }
        return false;
    }
    bool sim_until(const std::string& op, Json args, const std::function<bool(const Json&)>& ok,
                   std::chrono::milliseconds patience = kPatience) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < deadline) {
            auto answer = sim(op, args);
            if (answer["ok"] == true && ok(answer["value"])) return true;
            idle(100ms);
        }
        return false;
    }
    bool log_has(const std::string& text, std::chrono::milliseconds patience = kPatience) {
        return pump_until([&] { return log().find(text) != std::string::npos; }, patience);
    }
    // Where a window is on the screen, in X pixels (its page's top-left and
    // size); nullopt when the shell cannot say.
    std::optional<ScreenRect> window_on_screen(const std::string& label) {
        const auto at = command("window:outer-position", {{"label", label}});
        const auto size = command("window:inner-size", {{"label", label}});
        if (at["ok"] != true || size["ok"] != true) return std::nullopt;
        const auto& p = at["value"];
        const auto& s = size["value"];
        if (!p.is_object() || !s.is_object() || !p.contains("x") || !s.contains("width"))
            return std::nullopt;
        return ScreenRect{static_cast<int>(p["x"].get<double>()),
                          static_cast<int>(p["y"].get<double>()),
                          static_cast<int>(s["width"].get<double>()),
                          static_cast<int>(s["height"].get<double>())};
    }
    // Where an element of a window's page is on the screen, in X pixels.
    std::optional<ScreenRect> element_on_screen(const std::string& label,
                                                const std::string& selector) {
        const auto window = window_on_screen(label);
        const auto box =
            value(label, "const n = document.querySelector(" + Json(selector).dump() +
                             "); if (!n) return null; const r = n.getBoundingClientRect();"
                             " return [r.left, r.top, r.width, r.height];");
        if (!window || !box.is_array() || box.size() != 4) return std::nullopt;
        const int k = scale();
        return ScreenRect{window->x + static_cast<int>(box[0].get<double>() * k),
                          window->y + static_cast<int>(box[1].get<double>() * k),
                          static_cast<int>(box[2].get<double>() * k),
                          static_cast<int>(box[3].get<double>() * k)};
    }
    // A person's click on an element: the real pointer goes to its middle,
    // rests there a moment (the window decides there whether it takes the
    // click), and the left button goes down and up. False when the element
    // is not on the screen or the mouse cannot be reached.
    // A person's click, once the element has come to rest (pages and the
    // meeting panel grow and move with what they show while loading).
    bool press(const std::string& label, const std::string& selector) {
        if (!at_rest(label, selector)) return false;
        const auto box = element_on_screen(label, selector);
        if (!box || box->width <= 0 || box->height <= 0) return false;
        if (!real_pointer_to(box->x + box->width / 2, box->y + box->height / 2)) return false;
        idle(400ms);
        return real_left_click();
    }
    // True once two looks 300 ms apart find the element at one place.
    bool at_rest(const std::string& label, const std::string& selector) {
        auto at = element_on_screen(label, selector);
        for (int look = 0; look < 20; ++look) {
            idle(300ms);
            const auto now = element_on_screen(label, selector);
            if (now && at && now->x == at->x && now->y == at->y && now->width == at->width &&
                now->height == at->height && now->width > 0)
                return true;
            at = now;
        }
        return false;
    }
    // A picture of the whole screen in the screenshot folder.
    ScreenPicture screen(const std::string& name) {
        const auto path = screenshot_dir() / (name + ".png");
        fs::create_directories(path.parent_path());
        idle(300ms);  // the last paint
        auto picture = take_screen(path.string());
        EXPECT_GT(picture.width, 0) << name;
        if (picture.width > 0) shots.push_back(path.string());
        return picture;
    }

    // A PNG of a window's page in the screenshot folder, and the page's
    // layout looked over for cut or overlapping text. With a selector the
    // picture keeps only that element and a margin (the meeting panel on its
    // screen-wide window).
    void shot(const std::string& label, const std::string& name, const std::string& only = "") {
        const auto path = screenshot_dir() / (name + ".png");
        fs::create_directories(path.parent_path());
        fs::remove(path);
        idle(300ms);  // the last paint
        const auto answer =
            request({{"shell", "snapshot"}, {"args", {{"label", label}, {"path", path.string()}}}});
        EXPECT_EQ(answer["ok"], true) << name << ": " << answer;
        EXPECT_TRUE(fs::exists(path)) << name;
        if (!only.empty()) {
            const auto box = value(label, "const r = document.querySelector(" + Json(only).dump() +
                                              ").getBoundingClientRect(); return [r.left - 16, "
                                              "r.top - 16, r.width + 32, r.height + 32, "
                                              "window.innerWidth];");
            EXPECT_TRUE(box.is_array() && box.size() == 5 &&
                        crop_png(path.string(), box[0].get<double>(), box[1].get<double>(),
                                 box[2].get<double>(), box[3].get<double>(), box[4].get<double>()))
                << name << ": " << box;
        }
        shots.push_back(path.string());
        const auto findings = value(label, kLayoutCheck);
        EXPECT_EQ(findings, Json::array())
            << name << " at " << scale() << "x: " << findings.dump(1);
        expect_sentences(label, name);
    }
};

class Roads : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!display_can_be_opened()) return;
        ::unsetenv("QUILLMORNE_SHELL");
        road_ = std::make_unique<Road>();
        Road& r = *road_;
        r.service = std::make_unique<standin::Server>(standin::make_test_authority());
        r.service->add_routes(r.updates.routes());
        r.library.install(*r.service);
        r.sessions = std::make_unique<standin::WsArea>(*r.service);
        r.service->serve_one_origin();  // the program's development profile names one host
        r.service->start(static_cast<std::uint16_t>(dev_port()));
        fs::create_directories(fs::path(QM_DEV_SERVICE_CA_FILE).parent_path());
        std::ofstream(QM_DEV_SERVICE_CA_FILE) << r.service->authority().ca_pem;
        std::ofstream(QM_DEV_UPDATE_KEY_FILE) << standin::public_key_file(r.update_key);
        r.sessions->set_transcript(kTranscript);

        fs::create_directories(r.home / "run");
        fs::permissions(r.home / "run", fs::perms::owner_all);
        const fs::path world = r.home / "world.jsonl";
        std::ofstream(world) << R"({"sim":"accessibility.set_trusted","args":{"trusted":true}})"
                                "\n"
                             << R"({"sim":"privacy.set_input_monitoring","args":{"granted":true}})"
                                "\n"
                             << R"({"sim":"privacy.set_microphone","args":{"status":3}})"
                                "\n"
                             << R"({"sim":"system.set_languages","args":{"languages":["en-US"]}})"
                                "\n";
        const auto program = make_bundle(r.home / "bundle");
        std::vector<std::pair<std::string, std::string>> env{
            {"HOME", r.home.string()},
            {"XDG_RUNTIME_DIR", (r.home / "run").string()},
            {"XDG_CACHE_HOME", (r.home / "cache").string()},
            {"QUILLMORNE_LOG", "info"},
            {"QUILLMORNE_DRIVER", "stdio"},
            {"QUILLMORNE_MOCK_CAPTURE", "1"},
            {"QUILLMORNE_SIM_SCRIPT", world.string()},
            // The desktop program's sanitizer default (full unwinding on every
            // allocation) makes its HTTP client take longer than its connect
            // time-out to read the system's CA bundle.
            {"ASAN_OPTIONS", "fast_unwind_on_malloc=1"}};
        if (scale() == 2) env.emplace_back("GDK_SCALE", "2");
        r.child = std::make_unique<Child>(program.string(), std::vector<std::string>{}, env);
    }
    static void TearDownTestSuite() {
        if (!road_) return;
        if (!road_->shots.empty())
            std::printf("\nScreenshots of the pages (%dx): %s\n", scale(),
                        screenshot_dir().string().c_str());
        road_->child.reset();
        road_.reset();
    }
    void SetUp() override {
        if (!road_) GTEST_SKIP() << "no display can be opened";
        ASSERT_TRUE(r().child->started());
        // The service's state that roads add to: none is left from the road
        // before (a road that needs knowledge pages adds its own).
        r().library.clear_brain();
        ASSERT_TRUE(r().log_has("[startup] phase=window", kFirstLoad)) << r().child->error_output();
        ASSERT_TRUE(
            r().page_until("main", "document.documentElement.dataset.ready === 'true'", kFirstLoad))
            << r().log();
        // The person's screen size.
        r().request({{"window", "main"},
                     {"cmd", "window:set-size"},
                     {"args", {{"label", "main"}, {"width", 1280}, {"height", 800}}}});
        // On Home, whatever section the road before left open: a road's
        // go() then always shows its section afresh, and a reload shows Home.
        ASSERT_NO_FATAL_FAILURE(go("home"));
    }
    // A road leaves no dictation running: one still listening (a tap that
    // locked it hands-free) would speak into the next road.
    void TearDown() override {
        if (!road_ || !r().child || !r().child->started()) return;
        if (r().child->wait_exit(0ms)) return;  // the road ended the program
        const std::string idle =
            "!window.__quillmorneDictation || ['idle', 'fallback'].includes("
            "window.__quillmorneDictation.state())";
        if (r().page_until("main", idle, std::chrono::seconds(30))) return;
        ADD_FAILURE() << "the road left a dictation running";
        r().sim("keys.press", {{"code", 53}});  // Escape cancels it
        r().sim("keys.release", {{"code", 53}});
        r().page_until("main", idle, std::chrono::seconds(30));
    }
    Road& r() { return *road_; }
    // Each road starts from its own state, whatever ran before it. A reload
    // first marks the old page as not ready, so that the wait for a ready
    // page is a wait for the new one.
    void start_signed_out() {
        r().eval("main",
                 "await window.__QUILLMORNE_IPC__.invoke('auth_clear_session'); "
                 "location.hash = '#home'; document.documentElement.dataset.ready = 'reloading'; "
                 "location.reload(); return true;");
        r().idle(500ms);
        ASSERT_TRUE(r().page_until("main", "document.documentElement.dataset.ready === 'true'",
                                   kFirstLoad));
    }
    void sign_in() {
        const auto account = standin::Server::default_account();
        const std::string call =
            "return await window.__QUILLMORNE_IPC__.invoke('auth_sign_in_email', " +
            Json{{"email", account.email}, {"password", account.password}}.dump() + ");";
        // The program gives the service 3 s to answer the connection; a
        // sanitized program on a busy machine can miss that now and then,
        // which these roads are not about.
        Json answer;
        for (int attempt = 0; attempt < 3; ++attempt) {
            answer = r().eval("main", call);
            if (answer["ok"] == true || answer.dump().find("unavailable") == std::string::npos)
                break;
        }
        ASSERT_EQ(answer["ok"], true) << answer;
    }
    // Signed in, and the main page knows it (it sets the settings' account).
    void signed_in_page() {
        sign_in();
        r().eval("main",
                 "document.documentElement.dataset.ready = 'reloading'; location.reload(); return "
                 "true;");
        r().idle(500ms);
        ASSERT_TRUE(r().page_until("main", "document.documentElement.dataset.ready === 'true'",
                                   kFirstLoad));
    }
    Json stored(const std::string& key) {
        const auto answer = r().command("store_get", {{"key", key}});
        return answer["ok"] == true ? answer["value"] : Json("unreadable");
    }
    // No meeting window: the next one is made afresh, whatever an earlier
    // road left of it (a prepared or closed one comes back by a page reload;
    // APreparedMeetingWindowComesUpByItsKey walks that road).
    void without_meeting_window() {
        r().command("meeting_close_window");
        r().command("window:close", {{"label", "meeting"}});
        EXPECT_TRUE(r().pump_until(
            [&] {
                return r().command("window:is-visible", {{"label", "meeting"}})["ok"] != true;
            },
            kPatience));
    }
    // No meeting stored for the signed-in account, whatever earlier roads
    // saved: for a road that counts the meetings it stores.
    void without_stored_meetings() {
        const auto listed = r().command("meeting_store_list");
        ASSERT_EQ(listed["ok"], true) << listed;
        for (const auto& entry : listed["value"])
            r().command("meeting_store_delete", {{"id", entry["id"]}});
        ASSERT_EQ(r().command("meeting_store_list")["value"], Json::array());
    }
    static std::string subject() { return standin::Server::default_account().subject; }
    void go(const std::string& section) {
        r().eval("main", "location.hash = '#" + section + "'; return true;");
        ASSERT_TRUE(r().page_until("main", "!document.getElementById('" + section + "').hidden"));
    }
    static inline std::unique_ptr<Road> road_;
};

}  // namespace quillmorne::testing::roads

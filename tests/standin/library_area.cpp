// The stand-in's library and knowledge area (see library_area.h).
#include "standin/library_area.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

namespace quillmorne::standin {
namespace {

using Json = nlohmann::ordered_json;

// Used for both personal and team terms. The id comes from State::new_id() and stays the same when
// the text is replaced, so clients can address the entry by it.
struct Term {
    std::string id;
    std::string term;
};
// Shared by personal and team snippets. The text field goes out under a different JSON key in each
// case, so the key is passed to snippet_json() rather than kept here.
struct Snippet {
    std::string id;
    std::string trigger;
    std::string text;  // replacement (personal) or expansion (team, packs)
};
// Pack snippets have no ids of their own: a PUT replaces the whole list, and its order is kept in
// the vector.
struct Pack {
    bool enabled = false;
    std::vector<std::pair<std::string, std::string>> snippets;  // trigger, expansion
};
// One account's choices about one organisation's team library. The defaults, team content on and
// nothing disabled, are what a GET answers before the first PUT. The two lists stay as JSON
// because they are stored and returned without being interpreted.
struct Preferences {
    bool team_enabled = true;
    Json disabled_term_ids = Json::array();
    Json disabled_snippet_ids = Json::array();
};
// What one account owns. Both maps are ordered by key, so packs are listed alphabetically
// (finance, it-terms, legal, medical) and not in the order of kPacks.
struct Personal {
    std::vector<Term> terms;
    std::vector<Snippet> snippets;
    std::map<std::string, Pack> packs;
    std::map<std::string, Preferences> preferences;  // by organisation
};
struct Team {
    std::vector<Term> terms;
    std::vector<Snippet> snippets;
};

// The pack ids that personal() gives a new account. A pack route looks its id up in the account's
// own map, so an id outside that map answers 404.
const std::vector<std::string> kPacks = {"medical", "legal", "it-terms", "finance"};

// Json is the ordered variant, so members are sent in the order they were written in the
// initialiser.
ExtraReply reply(int status, const Json& body) {
    return ExtraReply{status, body.dump(), "application/json", {}};
}
ExtraReply error(int status, const std::string& code) {
    return reply(status, Json{{"error", code}});
}
ExtraReply no_content() { return ExtraReply{204, "", "application/json", {}}; }

// The code points with the Unicode White_Space property, including the no-break space (0xA0) and
// the ideographic space (0x3000). Zero-width characters such as 0x200B are not in the set, so text
// made of them does not count as blank.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Code points of valid UTF-8 (what the JSON reader accepted).
std::vector<char32_t> code_points(const std::string& s) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        // The lead byte alone gives the length of the sequence, which holds only for valid UTF-8.
        // For example, the bytes C3 A9 have a lead byte below 0xE0, so the length is 2.
        int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        // Keeps the payload bits of the lead byte; the loop then appends six bits per continuation
        // byte. For C3 A9 this starts with 3, and (3 << 6) | 0x29 gives 0xE9.
        char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        // The check against the size stops a sequence cut off at the end of the string from
        // reading past it.
        for (int k = 1; k < len && i + k < s.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += len;
    }
    return out;
}

// Not blank and at most `limit` characters.
bool fits(const std::string& text, std::size_t limit) {
    // The limit counts code points, not bytes: a hundred two-byte letters take 200 bytes and still
    // fit a limit of 100.
    auto cps = code_points(text);
    if (cps.size() > limit) return false;
    // For empty text any_of has nothing to test and gives false, so empty is refused just like
    // text made of spaces.
    return std::any_of(cps.begin(), cps.end(), [](char32_t c) { return !is_space(c); });
}

// Folds ASCII letters and leaves other bytes alone, which keeps UTF-8 sequences intact. Terms and
// triggers that differ in the case of an accented letter therefore count as different.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Gives nothing both for a body that does not parse, an empty one included, and for valid JSON
// that is not an object. Callers can then index the result by member name without a type error.
std::optional<Json> json_body(const RecordedRequest& request) {
    try {
        auto body = Json::parse(request.body);
        if (body.is_object()) return body;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// A missing member and one of another type give the same empty result, so callers answer 400 for
// both. The body must be an object.
std::optional<std::string> text_member(const Json& body, const char* name) {
    auto it = body.find(name);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Empty pieces are dropped, so a leading, doubled or trailing slash does not change the count:
// "/api/v1/library/" gives the same three parts as "/api/v1/library". The route methods tell a
// list from an entry by that count.
std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at < path.size()) {
        auto next = path.find('/', at);
        if (next == std::string::npos) next = path.size();
        // Skips the empty piece between two slashes. Without the test a leading slash would put an
        // empty string first and shift the indexes the routes rely on.
        if (next > at) parts.push_back(path.substr(at, next - at));
        at = next + 1;
    }
    return parts;
}

}  // namespace

// The data and request handling behind LibraryArea. A request enters through route(), which checks
// the subject, takes the lock and hands over to the library, team content or knowledge handler; a
// successful change is then saved. The public setters work on the same data under the same lock.
// Roles, limits and knowledge pages live in memory alone, while accounts, teams and the id counter
// go to the file.
struct LibraryArea::State {
    // Taken by route() and by the public methods of LibraryArea. The other methods here expect it
    // to be held already and must not lock it, since a std::mutex cannot be locked twice by one
    // thread.
    mutable std::mutex mu;
    std::map<std::string, Personal> accounts;  // by subject
    std::map<std::string, Team> teams;         // by organisation
    // Keyed by organisation first, then subject. A pair without an entry counts as Member.
    std::map<std::pair<std::string, std::string>, Role> roles;
    // By subject. An account without an entry counts as enabled.
    std::map<std::string, bool> brain_enabled;
    std::map<std::string, Json> articles, entries;
    bool brain_available = true;
    // Applies to each list separately: an account may hold this many terms and also this many
    // snippets, and so may a team.
    std::size_t entry_limit = 1000;
    std::size_t enabled_pack_limit = 3;
    std::size_t pack_snippet_limit = 200;
    // One counter serves terms and snippets of accounts and teams alike, so an id is not repeated
    // across lists. It is saved with the libraries so that a later run does not hand out an id
    // already in the file.
    std::uint64_t next_id = 1;
    std::string store_path;  // "" while nothing is kept between runs

    // Puts the counter in hexadecimal into the last group of a UUID-shaped text: 1 ends in
    // 000000000001 and 26 in 00000000001a. The result is 36 characters, which fits the buffer with
    // its terminator. Ids are thus the same from run to run for the same order of calls.
    std::string new_id() {
        char text[40];
        std::snprintf(text, sizeof text, "5e1f0000-0000-4000-8000-%012llx",
                      static_cast<unsigned long long>(next_id++));
        return text;
    }

    // Creates the account on first use, with the known packs switched off. Packs are filled in
    // only when there are none, so an account read from a file keeps the set it was saved with.
    // The reference stays valid while other accounts are added, because a map does not move its
    // elements.
    Personal& personal(const std::string& subject) {
        auto& p = accounts[subject];
        if (p.packs.empty())
            for (const auto& id : kPacks) p.packs[id] = Pack{};
        return p;
    }

    static Json term_json(const Term& t) { return Json{{"id", t.id}, {"term", t.term}}; }
    // The caller names the member that holds the text: "replacement" for personal snippets,
    // "expansion" for team ones and "text" in the saved file.
    static Json snippet_json(const Snippet& s, const char* key) {
        return Json{{"id", s.id}, {"trigger", s.trigger}, {key, s.text}};
    }
    // Serves both the HTTP answers and the saved file, so a change of shape here must be matched
    // in from_json().
    static Json pack_json(const std::string& id, const Pack& p) {
        Json snippets = Json::array();
        for (const auto& [t, e] : p.snippets)
            snippets.push_back(Json{{"trigger", t}, {"expansion", e}});
        return Json{{"id", id}, {"enabled", p.enabled}, {"snippets", snippets}};
    }

    // An empty result means the path is not one of this area's, which differs from a 404 given for
    // an unknown path inside it.
    std::optional<ExtraReply> route(const RecordedRequest& r, const RouteContext& c) {
        // Accepts the bare path or the path followed by a slash, so "/api/v1/libraryx" is left
        // alone. Calling rfind with position 0 tests the prefix without searching further.
        const bool library =
            r.path == "/api/v1/library" || r.path.rfind("/api/v1/library/", 0) == 0;
        const bool brain = r.path == "/api/v1/brain" || r.path.rfind("/api/v1/brain/", 0) == 0;
        // A loose test that picks out organisation paths concerning content; content_route() then
        // checks that the fifth part is exactly "content". Other organisation paths fall through
        // with an empty result.
        const bool content = r.path.rfind("/api/v1/organizations/", 0) == 0 &&
                             r.path.find("/content") != std::string::npos;
        if (!library && !brain && !content) return std::nullopt;
        // Comes before the handlers, which dereference the subject without testing it.
        if (!c.subject) return error(401, "invalid_token");
        std::lock_guard lock(mu);
        const auto parts = split(r.path);  // "api", "v1", ...
        // Knowledge requests return before the save, since that handler accepts nothing but GET
        // and the file holds no knowledge pages.
        if (brain) return brain_route(r, *c.subject, parts);
        ExtraReply answer = content ? content_route(r, c, parts) : library_route(r, c, parts);
        // Saves while the lock is still held, so the file matches the state this request left
        // behind. Refused changes and reads do not touch the file.
        if (r.method != "GET" && answer.status >= 200 && answer.status < 300) save();
        return answer;
    }

    // ---- kept between runs ----
    Json to_json() const {
        // Uses "terms" and "text" as member names for both accounts and teams, not the names of
        // the HTTP answers, so that from_json() can read both with the same two helpers.
        auto terms_json = [](const std::vector<Term>& terms) {
            Json out = Json::array();
            for (const auto& t : terms) out.push_back(term_json(t));
            return out;
        };
        auto snippets_json = [](const std::vector<Snippet>& snippets) {
            Json out = Json::array();
            for (const auto& s : snippets) out.push_back(snippet_json(s, "text"));
            return out;
        };
        Json doc{{"next_id", next_id}, {"accounts", Json::object()}, {"teams", Json::object()}};
        for (const auto& [subject, p] : accounts) {
            Json packs = Json::object();
            // The map key is what from_json() restores the pack under; the id inside the pack
            // object is not read back.
            for (const auto& [id, pack] : p.packs) packs[id] = pack_json(id, pack);
            Json prefs = Json::object();
            for (const auto& [org, pr] : p.preferences)
                prefs[org] = Json{{"team_enabled", pr.team_enabled},
                                  {"disabled_term_ids", pr.disabled_term_ids},
                                  {"disabled_snippet_ids", pr.disabled_snippet_ids}};
            doc["accounts"][subject] = Json{{"terms", terms_json(p.terms)},
                                            {"snippets", snippets_json(p.snippets)},
                                            {"packs", packs},
                                            {"preferences", prefs}};
        }
        for (const auto& [org, team] : teams)
            doc["teams"][org] =
                Json{{"terms", terms_json(team.terms)}, {"snippets", snippets_json(team.snippets)}};
        return doc;
    }

    // Throws on a document of another shape.
    void from_json(const Json& doc) {
        // Takes the object that owns the list, an account or a team. A missing member makes at()
        // throw and a wrong type makes get() throw, and keep_in() catches either.
        auto read_terms = [](const Json& list) {
            std::vector<Term> out;
            for (const auto& t : list.at("terms"))
                out.push_back(Term{t.at("id").get<std::string>(), t.at("term").get<std::string>()});
            return out;
        };
        auto read_snippets = [](const Json& list) {
            std::vector<Snippet> out;
            for (const auto& s : list.at("snippets"))
                out.push_back(Snippet{s.at("id").get<std::string>(),
                                      s.at("trigger").get<std::string>(),
                                      s.at("text").get<std::string>()});
            return out;
        };
        // Everything is read into local maps first, so a document that fails halfway leaves the
        // current accounts and teams untouched.
        std::map<std::string, Personal> read_accounts;
        for (const auto& [subject, p] : doc.at("accounts").items()) {
            Personal me;
            me.terms = read_terms(p);
            me.snippets = read_snippets(p);
            for (const auto& [id, pack] : p.at("packs").items()) {
                Pack one;
                one.enabled = pack.at("enabled").get<bool>();
                for (const auto& sn : pack.at("snippets"))
                    one.snippets.emplace_back(sn.at("trigger").get<std::string>(),
                                              sn.at("expansion").get<std::string>());
                me.packs[id] = std::move(one);
            }
            for (const auto& [org, pr] : p.at("preferences").items())
                me.preferences[org] =
                    Preferences{pr.at("team_enabled").get<bool>(), pr.at("disabled_term_ids"),
                                pr.at("disabled_snippet_ids")};
            read_accounts[subject] = std::move(me);
        }
        std::map<std::string, Team> read_teams;
        for (const auto& [org, team] : doc.at("teams").items())
            read_teams[org] = Team{read_terms(team), read_snippets(team)};
        // The last step that can throw on a bad document, so it stands before the two moves.
        // Placed after them, a missing counter would leave new libraries with an old counter.
        next_id = doc.at("next_id").get<std::uint64_t>();
        accounts = std::move(read_accounts);
        teams = std::move(read_teams);
    }

    // Best effort: a library that cannot be written is said on stderr and
    // kept in memory.
    void save() const {
        // Without a call to keep_in() there is no path, and changes stay in memory.
        if (store_path.empty()) return;
        const std::string text = to_json().dump(1) + "\n";
        // Next to the final file, so the rename stays within one directory and replaces the old
        // file in a single step.
        const std::string tmp = store_path + ".tmp";
        // O_TRUNC clears a temporary file left by an interrupted run. The mode gives access to the
        // owner alone, and the renamed file keeps it.
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        bool ok = fd >= 0;
        // write() may take fewer bytes than asked, so the loop goes on from where it stopped. A
        // result of zero or below ends it as a failure.
        for (std::size_t done = 0; ok && done < text.size();) {
            ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            ok = n > 0;
            if (ok) done += static_cast<std::size_t>(n);
        }
        // Closes the descriptor after a failed write too. An error from close() counts as a
        // failure, because some file systems report a write problem only then.
        if (fd >= 0 && ::close(fd) != 0) ok = false;
        // Reached with ok still true only when the whole text was written, so a failure leaves the
        // previous file in place.
        if (ok) ok = ::rename(tmp.c_str(), store_path.c_str()) == 0;
        if (!ok) std::fprintf(stderr, "quillmorne-standin: cannot write %s\n", store_path.c_str());
    }

    // ---- personal library ----
    ExtraReply library_route(const RecordedRequest& r, const RouteContext& c,
                             const std::vector<std::string>& parts) {
        // Looks the account up before the other checks, so a plain GET already creates it with its
        // packs.
        Personal& me = personal(*c.subject);
        const auto org = r.header("x-quillmorne-organization");
        const std::string& m = r.method;
        // The organisation header is optional here, but when present it must name one of the
        // caller's organisations, whichever library path is asked for.
        if (org && std::find(c.organizations.begin(), c.organizations.end(), *org) ==
                       c.organizations.end())
            return error(403, "organization_access_denied");
        if (parts.size() == 3) {
            if (m != "GET") return error(405, "method_not_allowed");
            Json doc{{"dictionary", Json::array()},
                     {"snippets", Json::array()},
                     {"packs", Json::array()},
                     {"organization_id", org ? Json(*org) : Json()}};
            for (const auto& t : me.terms) doc["dictionary"].push_back(term_json(t));
            for (const auto& s : me.snippets)
                doc["snippets"].push_back(snippet_json(s, "replacement"));
            for (const auto& [id, p] : me.packs) doc["packs"].push_back(pack_json(id, p));
            return reply(200, doc);
        }
        const std::string& what = parts[3];
        // The list is passed by reference and changed in place. Personal entries are updated with
        // PUT, team entries with PATCH.
        if (what == "dictionary") return terms_route(r, me.terms, parts, "PUT", false);
        if (what == "snippets")
            return snippets_route(r, me.snippets, parts, "PUT", "replacement", false);
        // A path that stops at "packs" does not match and ends in the 404 at the bottom. The size
        // test also guarantees the pack id that pack_route() reads from parts[4].
        if (what == "packs" && parts.size() >= 5) return pack_route(r, me, parts);
        if (what == "import" && parts.size() == 4) {
            if (m != "POST") return error(405, "method_not_allowed");
            auto body = json_body(r);
            // contains() comes before the indexing so that a missing list is refused. Once both
            // are arrays the answer is 200, and bad items are counted rather than failing the
            // request.
            if (!body || !body->contains("terms") || !(*body)["terms"].is_array() ||
                !body->contains("snippets") || !(*body)["snippets"].is_array())
                return error(400, "invalid_library_content");
            int terms = 0, snippets = 0, skipped = 0;
            for (const auto& t : (*body)["terms"]) {
                // The type test must come first, since get() throws on an item that is not a
                // string. The search sees terms added earlier in this loop, so for "MRI" and "mri"
                // in one request the second is skipped. With 999 terms stored and a limit of 1000,
                // three new terms give one imported and two skipped.
                if (!t.is_string() || !fits(t.get<std::string>(), 100) ||
                    find_term(me.terms, t.get<std::string>()) || me.terms.size() >= entry_limit) {
                    ++skipped;
                    continue;
                }
                me.terms.push_back(Term{new_id(), t.get<std::string>()});
                ++terms;
            }
            for (const auto& s : (*body)["snippets"]) {
                // The object test comes first because text_member() expects an object; other items
                // end up with empty results and are skipped.
                auto trig = s.is_object() ? text_member(s, "trigger") : std::nullopt;
                auto repl = s.is_object() ? text_member(s, "replacement") : std::nullopt;
                if (!trig || !repl || !fits(*trig, 80) || !fits(*repl, 4000) ||
                    me.snippets.size() >= entry_limit) {
                    ++skipped;
                    continue;
                }
                me.snippets.push_back(Snippet{new_id(), *trig, *repl});
                ++snippets;
            }
            return reply(200, Json{{"imported_terms", terms},
                                   {"imported_snippets", snippets},
                                   {"skipped", skipped}});
        }
        if (what == "team-preferences" && parts.size() == 4) {
            if (!org) return error(400, "organization_required");
            // Indexing creates the default preferences when there are none, so a GET before the
            // first PUT answers with them.
            Preferences& prefs = me.preferences[*org];
            // Reads the preferences through the reference when called, so the PUT below answers
            // with the values it has just stored.
            auto doc = [&] {
                return Json{{"team_enabled", prefs.team_enabled},
                            {"disabled_term_ids", prefs.disabled_term_ids},
                            {"disabled_snippet_ids", prefs.disabled_snippet_ids}};
            };
            if (m == "GET") return reply(200, doc());
            if (m != "PUT") return error(405, "method_not_allowed");
            auto body = json_body(r);
            // Indexing a missing member adds it as null, which fails the type test, so missing and
            // mistyped members both give 400. The three are checked before the first assignment,
            // so a bad body changes nothing.
            if (!body || !(*body)["team_enabled"].is_boolean() ||
                !(*body)["disabled_term_ids"].is_array() ||
                !(*body)["disabled_snippet_ids"].is_array())
                return error(400, "invalid_library_content");
            prefs.team_enabled = (*body)["team_enabled"].get<bool>();
            prefs.disabled_term_ids = (*body)["disabled_term_ids"];
            prefs.disabled_snippet_ids = (*body)["disabled_snippet_ids"];
            return reply(200, doc());
        }
        return error(404, "not_found");
    }

    // Compares without regard to ASCII case and returns the first match or null. The pointer
    // points into the vector, so it must not be used after an insertion or removal.
    static Term* find_term(std::vector<Term>& terms, const std::string& term) {
        for (auto& t : terms)
            if (lower(t.term) == lower(term)) return &t;
        return nullptr;
    }

    // Terms of a person or a team: POST to the list, `update` or DELETE to an entry.
    ExtraReply terms_route(const RecordedRequest& r, std::vector<Term>& terms,
                           const std::vector<std::string>& parts, const char* update, bool team) {
        // The number of path parts that address the list itself: api, v1, library, dictionary make
        // 4, and api, v1, organizations, the organisation, content, dictionary make 6. One part
        // more is the entry id.
        const std::size_t list_size = team ? 6 : 4;
        // Shared by POST and the update. Nothing is returned for a bad body, a missing term, a
        // blank one or one over 100 characters, and both callers answer 400.
        auto term = [&]() -> std::optional<std::string> {
            auto body = json_body(r);
            if (!body) return std::nullopt;
            auto t = text_member(*body, "term");
            if (!t || !fits(*t, 100)) return std::nullopt;
            return t;
        };
        if (parts.size() == list_size) {
            if (r.method != "POST") return error(405, "method_not_allowed");
            auto t = term();
            if (!t) return error(400, "invalid_library_content");
            // The duplicate is reported before the limit, so repeating a term in a full list gives
            // library_content_duplicate.
            if (find_term(terms, *t)) return error(409, "library_content_duplicate");
            if (terms.size() >= entry_limit) return error(409, "library_content_limit_reached");
            terms.push_back(Term{new_id(), *t});
            return reply(201, term_json(terms.back()));
        }
        if (parts.size() != list_size + 1) return error(404, "not_found");
        auto it = std::find_if(terms.begin(), terms.end(),
                               [&](const Term& x) { return x.id == parts.back(); });
        // Handled before the update because it needs no body. The team flag does not matter here:
        // content_route() has already checked the role.
        if (r.method == "DELETE") {
            if (it == terms.end()) return error(404, "library_content_not_found");
            terms.erase(it);
            return no_content();
        }
        if (r.method != update) return error(405, "method_not_allowed");
        if (it == terms.end()) return error(404, "library_content_not_found");
        auto t = term();
        if (!t) return error(400, "invalid_library_content");
        // A match with the entry itself is allowed, so a term can be changed from "mri" to "MRI".
        // A match with another entry is refused.
        if (Term* same = find_term(terms, *t); same && same != &*it)
            return error(409, "library_content_duplicate");
        it->term = *t;
        return reply(200, term_json(*it));
    }

    ExtraReply snippets_route(const RecordedRequest& r, std::vector<Snippet>& snippets,
                              const std::vector<std::string>& parts, const char* update,
                              const char* key, bool team) {
        // The same counting of path parts as in terms_route().
        const std::size_t list_size = team ? 6 : 4;
        // The key says which member holds the text, so one parser serves "replacement" and
        // "expansion". The trigger may have 80 characters and the text 4000.
        auto snippet = [&]() -> std::optional<std::pair<std::string, std::string>> {
            auto body = json_body(r);
            if (!body) return std::nullopt;
            auto t = text_member(*body, "trigger");
            auto x = text_member(*body, key);
            if (!t || !x || !fits(*t, 80) || !fits(*x, 4000)) return std::nullopt;
            return std::make_pair(*t, *x);
        };
        // Compares triggers without regard to ASCII case. An update passes its own entry as the
        // exception so that it does not clash with itself; a new snippet passes null, which
        // matches no element.
        auto same_trigger = [&](const std::string& trigger, const Snippet* except) {
            return std::any_of(snippets.begin(), snippets.end(), [&](const Snippet& s) {
                return &s != except && lower(s.trigger) == lower(trigger);
            });
        };
        if (parts.size() == list_size) {
            if (r.method != "POST") return error(405, "method_not_allowed");
            auto s = snippet();
            if (!s) return error(400, "invalid_library_content");
            if (same_trigger(s->first, nullptr)) return error(409, "library_content_duplicate");
            if (snippets.size() >= entry_limit) return error(409, "library_content_limit_reached");
            snippets.push_back(Snippet{new_id(), s->first, s->second});
            return reply(201, snippet_json(snippets.back(), key));
        }
        if (parts.size() != list_size + 1) return error(404, "not_found");
        auto it = std::find_if(snippets.begin(), snippets.end(),
                               [&](const Snippet& x) { return x.id == parts.back(); });
        if (r.method == "DELETE") {
            if (it == snippets.end()) return error(404, "library_content_not_found");
            snippets.erase(it);
            return no_content();
        }
        if (r.method != update) return error(405, "method_not_allowed");
        if (it == snippets.end()) return error(404, "library_content_not_found");
        auto s = snippet();
        // The body is checked after the entry was found, so an unknown id gives 404 even when the
        // body is bad as well.
        if (!s) return error(400, "invalid_library_content");
        if (same_trigger(s->first, &*it)) return error(409, "library_content_duplicate");
        // Both fields change together, after the checks have passed, and the id stays as it was.
        it->trigger = s->first;
        it->text = s->second;
        return reply(200, snippet_json(*it, key));
    }

    ExtraReply pack_route(const RecordedRequest& r, Personal& me,
                          const std::vector<std::string>& parts) {
        auto it = me.packs.find(parts[4]);
        if (it == me.packs.end()) return error(404, "vocabulary_pack_not_found");
        Pack& pack = it->second;
        // Parsed once for the three actions below. Each of them must test it before use, because
        // it is empty for a bad body.
        auto body = json_body(r);
        if (parts.size() == 5) {
            if (r.method != "PUT") return error(405, "method_not_allowed");
            if (!body || !(*body)["enabled"].is_boolean())
                return error(400, "invalid_library_content");
            const bool enable = (*body)["enabled"].get<bool>();
            // The count includes this pack when it is already on, which is why the limit applies
            // only to a pack that is off. With a limit of 3 and three packs on, enabling a fourth
            // is refused, while repeating the request for one of the three succeeds.
            const auto enabled = std::count_if(me.packs.begin(), me.packs.end(),
                                               [](const auto& p) { return p.second.enabled; });
            if (enable && !pack.enabled && static_cast<std::size_t>(enabled) >= enabled_pack_limit)
                return error(409, "vocabulary_pack_limit_reached");
            pack.enabled = enable;
            return reply(200, pack_json(it->first, pack));
        }
        if (parts.size() == 6 && parts[5] == "snippets") {
            if (r.method != "PUT") return error(405, "method_not_allowed");
            if (!body || !(*body)["snippets"].is_array())
                return error(400, "invalid_library_content");
            // Collected apart from the pack, so one bad item refuses the request and leaves the
            // old snippets as they were.
            std::vector<std::pair<std::string, std::string>> list;
            for (const auto& s : (*body)["snippets"]) {
                auto t = s.is_object() ? text_member(s, "trigger") : std::nullopt;
                auto e = s.is_object() ? text_member(s, "expansion") : std::nullopt;
                if (!t || !e || !fits(*t, 80) || !fits(*e, 4000))
                    return error(400, "invalid_library_content");
                list.emplace_back(*t, *e);
            }
            // Checked after the items, so a list that is both too long and malformed gets 400. A
            // list of exactly the limit is accepted.
            if (list.size() > pack_snippet_limit) return error(409, "pack_limit");
            pack.snippets = std::move(list);
            return reply(200, pack_json(it->first, pack));
        }
        if (parts.size() == 6 && parts[5] == "reset") {
            if (r.method != "POST") return error(405, "method_not_allowed");
            // Expects an empty object; an absent body does not parse and is refused too.
            if (!body || !body->empty()) return error(400, "invalid_library_content");
            // The pack's own content comes back; whether it is on is the
            // person's choice, which a reset leaves alone.
            pack.snippets.clear();
            return reply(200, pack_json(it->first, pack));
        }
        return error(404, "not_found");
    }

    // ---- team content: api v1 organizations {org} content [kind [entry]] ----
    ExtraReply content_route(const RecordedRequest& r, const RouteContext& c,
                             const std::vector<std::string>& parts) {
        // Finishes the loose path test made in route() and ensures that parts[3] and parts[4]
        // exist.
        if (parts.size() < 5 || parts[4] != "content") return error(404, "not_found");
        const std::string& org = parts[3];
        // A missing header compares unequal to the organisation, so it is a mismatch as well.
        if (r.header("x-quillmorne-organization") != org)
            return error(400, "organization_mismatch");
        // Stands before the lookup of the team, which creates an entry, so an organisation the
        // caller is not in does not get one.
        if (std::find(c.organizations.begin(), c.organizations.end(), org) == c.organizations.end())
            return error(403, "organization_access_denied");
        auto role_it = roles.find({org, *c.subject});
        const Role role = role_it == roles.end() ? Role::Member : role_it->second;
        // Creates an empty team on first access, so a member of an organisation without content
        // gets empty lists and not a 404.
        Team& team = teams[org];
        if (parts.size() == 5) {
            if (r.method != "GET") return error(405, "method_not_allowed");
            Json doc{{"organization_id", org},
                     {"role", role == Role::Admin ? "admin" : "member"},
                     {"dictionary", Json::array()},
                     {"snippets", Json::array()}};
            for (const auto& t : team.terms) doc["dictionary"].push_back(term_json(t));
            for (const auto& s : team.snippets)
                doc["snippets"].push_back(snippet_json(s, "expansion"));
            return reply(200, doc);
        }
        // At least six parts are certain here, so parts[5] can be read; a seventh is the entry id.
        if (parts.size() > 7 || (parts[5] != "dictionary" && parts[5] != "snippets"))
            return error(404, "not_found");
        if (r.method == "GET") return error(405, "method_not_allowed");
        // The role is checked before the body or the entry id is looked at, so a member gets 403
        // for an unknown entry too.
        if (role != Role::Admin) return error(403, "team_content_locked");
        if (parts[5] == "dictionary") return terms_route(r, team.terms, parts, "PATCH", true);
        return snippets_route(r, team.snippets, parts, "PATCH", "expansion", true);
    }

    // ---- knowledge pages ----
    ExtraReply brain_route(const RecordedRequest& r, const std::string& subject,
                           const std::vector<std::string>& parts) {
        if (r.method != "GET") return error(405, "method_not_allowed");
        auto enabled_it = brain_enabled.find(subject);
        const bool enabled = enabled_it == brain_enabled.end() || enabled_it->second;
        // Answered ahead of the two checks below, so a client can ask for its access even while
        // the area is switched off.
        if (parts.size() == 4 && parts[3] == "access")
            return reply(200, Json{{"enabled", enabled}});
        // Comes before the check of the account, so 503 wins over 403 when both apply.
        if (!brain_available) return error(503, "brain_unavailable");
        if (!enabled) return error(403, "brain_not_enabled");
        // The lines below read parts[3], which exists once the three-part path has been answered
        // here.
        if (parts.size() == 3)
            return reply(200, Json{{"title", "Knowledge"},
                                   {"articles", articles.size()},
                                   {"entries", entries.size()}});
        if (parts[3] == "wiki" && parts.size() == 4) {
            Json index = Json::array();
            // Follows the map, so the index is sorted by id. An article without a title is listed
            // under its id.
            for (const auto& [id, article] : articles)
                index.push_back(Json{{"id", id}, {"title", article.value("title", id)}});
            return reply(200, Json{{"articles", index}});
        }
        if (parts[3] == "wiki" && parts.size() == 5) {
            auto it = articles.find(parts[4]);
            if (it == articles.end()) return error(404, "unknown_entry");
            return reply(200, it->second);
        }
        if (parts[3] == "entry" && parts.size() == 4) {
            std::optional<std::string> id;
            // Goes on after a match, so the last id wins when the query repeats it. An id present
            // but empty is still looked up and not treated as missing.
            for (const auto& [k, v] : r.query_pairs())
                if (k == "id") id = v;
            if (!id) return error(400, "invalid_request");
            auto it = entries.find(*id);
            if (it == entries.end()) return error(404, "unknown_entry");
            return reply(200, it->second);
        }
        return error(404, "not_found");
    }
};

LibraryArea::LibraryArea() : state_(std::make_shared<State>()) {}
LibraryArea::~LibraryArea() = default;

void LibraryArea::install(Server& server) {
    // The handler holds its own shared pointer, so the state lives as long as the handler does,
    // and changes made through this object later are seen by requests.
    server.add_routes([state = state_](const RecordedRequest& r, const RouteContext& c) {
        return state->route(r, c);
    });
}

void LibraryArea::set_role(const std::string& organization_id, const std::string& subject,
                           Role role) {
    // Setters may be called while requests are served; the lock makes a change take effect between
    // two requests.
    std::lock_guard lock(state_->mu);
    state_->roles[{organization_id, subject}] = role;
}

void LibraryArea::set_entry_limit(std::size_t limit) {
    std::lock_guard lock(state_->mu);
    // A lower limit does not remove entries already stored; it stops further additions.
    state_->entry_limit = limit;
}

void LibraryArea::set_pack_limits(std::size_t enabled_packs, std::size_t snippets_per_pack) {
    std::lock_guard lock(state_->mu);
    // Packs already on stay on when the limit drops below their number.
    state_->enabled_pack_limit = enabled_packs;
    state_->pack_snippet_limit = snippets_per_pack;
}

void LibraryArea::set_brain_enabled(const std::string& subject, bool enabled) {
    std::lock_guard lock(state_->mu);
    state_->brain_enabled[subject] = enabled;
}

void LibraryArea::set_brain_available(bool available) {
    std::lock_guard lock(state_->mu);
    state_->brain_available = available;
}

void LibraryArea::add_brain_article(const std::string& id, std::string json_text) {
    std::lock_guard lock(state_->mu);
    // The text is parsed before the map slot is created, so invalid JSON throws and adds nothing.
    // It should be an object, because the wiki index reads a title from it. An existing id is
    // replaced.
    state_->articles[id] = Json::parse(json_text);
}

void LibraryArea::add_brain_entry(const std::string& id, std::string json_text) {
    std::lock_guard lock(state_->mu);
    state_->entries[id] = Json::parse(json_text);
}

void LibraryArea::clear_brain() {
    std::lock_guard lock(state_->mu);
    state_->articles.clear();
    state_->entries.clear();
}

void LibraryArea::add_team_term(const std::string& organization_id, const std::string& term) {
    std::lock_guard lock(state_->mu);
    // Appends directly, without the length, duplicate and limit checks of the HTTP route, so the
    // caller supplies a fitting term. The team is created when it is new.
    state_->teams[organization_id].terms.push_back(Term{state_->new_id(), term});
    state_->save();
}

void LibraryArea::add_team_snippet(const std::string& organization_id, const std::string& trigger,
                                   const std::string& expansion) {
    std::lock_guard lock(state_->mu);
    state_->teams[organization_id].snippets.push_back(
        Snippet{state_->new_id(), trigger, expansion});
    // Called here because only requests going through route() are saved by it.
    state_->save();
}

bool LibraryArea::keep_in(const std::string& path) {
    std::lock_guard lock(state_->mu);
    // Set before the read, so later changes are written to this path even when there is no file
    // yet.
    state_->store_path = path;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    try {
        state_->from_json(Json::parse(in));
        return true;
    } catch (const std::exception&) {
        // Moving the file away keeps its content: the next save would otherwise replace it.
        // from_json() has changed nothing when it throws.
        const std::string aside = path + ".unreadable";
        std::fprintf(stderr, "quillmorne-standin: %s cannot be read; set aside as %s\n",
                     path.c_str(), aside.c_str());
        ::rename(path.c_str(), aside.c_str());
        return false;
    }
}

std::vector<std::string> LibraryArea::terms(const std::string& subject) const {
    std::lock_guard lock(state_->mu);
    std::vector<std::string> out;
    // Uses find() and not personal(), so looking at an unknown account gives an empty list without
    // creating it.
    auto it = state_->accounts.find(subject);
    if (it != state_->accounts.end())
        for (const auto& t : it->second.terms) out.push_back(t.term);
    return out;
}

std::vector<std::string> LibraryArea::team_terms(const std::string& organization_id) const {
    std::lock_guard lock(state_->mu);
    std::vector<std::string> out;
    auto it = state_->teams.find(organization_id);
    if (it != state_->teams.end())
        for (const auto& t : it->second.terms) out.push_back(t.term);
    return out;
}

std::vector<std::string> LibraryArea::pack_ids() { return kPacks; }

}  // namespace quillmorne::standin

#pragma once
// The vocabulary and snippet library (personal entries, packs, import, team
// content and team preferences) and the read-only knowledge pages, both
// served by the maker's service. Nothing is kept here: every call checks its
// arguments, makes exactly one service request and answers the service's
// JSON document or one error text "quillmorne_error:{area}:{code}".
//
// Arguments are checked before anything else: a rejected one needs no
// sign-in and sends nothing. Every id that goes into a path or query is
// checked first and percent-encoded.
//
// Every call blocks (network): run it on a task of the async runtime.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/auth_state.h"
#include "auth/features.h"
#include "shell/shell.h"
#include "util/json.h"
#include "util/result.h"

namespace quillmorne::library {

using Outcome = util::Result<util::Json>;
// An answer the page gets as the service sent it: the document's checked
// compact text, never built as a value (the same bytes the page would get
// from the value, and the same refusals).
using TextOutcome = util::Result<util::JsonText>;

// Largest answer body held, for library and knowledge answers alike; exactly
// this many bytes are accepted.
inline constexpr std::size_t kBodyLimit = 16'777'216;

// Time-outs of the requests. The defaults are the product's; tests shorten
// them.
struct Timing {
    std::chrono::milliseconds connect{3000};
    std::chrono::milliseconds library_total{10000};  // library requests
    std::chrono::milliseconds knowledge_total{30000};  // knowledge pages
    std::chrono::milliseconds access_total{10000};   // brain_access
};

// What one call works with: the session and the calling app.
struct Link {
    auth::AuthState& auth;
    shell::App& app;
    Timing timing{};
};

// ---- shared checks ----
// 36 bytes, '-' at 8, 13, 18 and 23, ASCII hex digits (either case) elsewhere.
bool is_uuid_text(std::string_view text);
// 1 to 64 bytes of a-z, 0-9, '_' and '-', the first a letter or digit.
bool is_pack_id(std::string_view text);
// Not empty once Unicode white space is trimmed; at most 100 scalar values.
bool is_valid_term(std::string_view term);
// Both non-empty once trimmed; at most 80 and 4000 scalar values.
bool is_valid_snippet(std::string_view trigger, std::string_view replacement);
// 4 to 2200 bytes of ASCII letters, digits, '-' and '_'.
bool is_brain_id(std::string_view text);

// ---- library requests ----
struct LibraryRequest {
    auth::OrganizationScope organization = auth::OrganizationScope::none();
    std::optional<util::Json> body;  // present for POST, PUT and PATCH
    std::string method = "GET";
    std::string path;  // "/api/v1/...", ids already checked and encoded
    // What a 404 without a passed-through code means: not_supported (true)
    // or library_content_not_found (false).
    bool unsupported_on_404 = false;
};

// One request and its answer mapped to the library's texts.
Outcome library_request(const Link& link, const LibraryRequest& request);
// The same request whose answer is passed on as its text ("null" after a 204).
TextOutcome library_text_request(const Link& link, const LibraryRequest& request);
// The personal form: a 404 without a code is library_content_not_found.
Outcome send_library_request(const Link& link, LibraryRequest request);
// The team-content form: organisation header `organization_id`; a 404
// without a code is not_supported for POST only.
Outcome send_team_library_request(const Link& link, std::string path, std::string organization_id,
                                  std::optional<util::Json> body, std::string method);

// A snippet as the pages pass it in lists.
struct ImportSnippet {
    std::string trigger;
    std::string replacement;
};
// {"trigger": trigger, "expansion": expansion}
util::Json pack_snippet_json(const std::string& trigger, const std::string& expansion);
// "/api/v1/organizations/{org}/content/{kind}[/{entry}]", or
// invalid_library_content when the organisation id, or else the entry id,
// is no UUID text.
util::Result<std::string> organization_content_path(const std::string& organization_id,
                                                    std::string_view kind,
                                                    const std::optional<std::string>& entry_id);

// ---- personal vocabulary and snippets ----
TextOutcome library_get(const Link& link);
Outcome library_add_term(const Link& link, const std::string& term);
Outcome library_update_term(const Link& link, const std::string& entry_id, const std::string& term);
Outcome library_delete_term(const Link& link, const std::string& entry_id);
Outcome library_add_snippet(const Link& link, const std::string& trigger,
                            const std::string& replacement);
Outcome library_update_snippet(const Link& link, const std::string& entry_id,
                               const std::string& trigger, const std::string& replacement);
Outcome library_delete_snippet(const Link& link, const std::string& entry_id);

// ---- packs and import ----
Outcome library_set_pack(const Link& link, const std::string& pack_id, bool enabled);
Outcome library_set_pack_snippets(const Link& link, const std::string& pack_id,
                                  const std::vector<ImportSnippet>& snippets);
Outcome library_reset_pack(const Link& link, const std::string& pack_id);
Outcome library_import(const Link& link, const std::vector<std::string>& terms,
                       const std::vector<ImportSnippet>& snippets);

// ---- team content and team preferences ----
Outcome library_get_organization_content(const Link& link, const std::string& organization_id);
Outcome library_add_team_term(const Link& link, const std::string& organization_id,
                              const std::string& term);
Outcome library_update_team_term(const Link& link, const std::string& organization_id,
                                 const std::string& entry_id, const std::string& term);
Outcome library_delete_team_term(const Link& link, const std::string& organization_id,
                                 const std::string& entry_id);
Outcome library_add_team_snippet(const Link& link, const std::string& organization_id,
                                 const std::string& trigger, const std::string& replacement);
Outcome library_update_team_snippet(const Link& link, const std::string& organization_id,
                                    const std::string& entry_id, const std::string& trigger,
                                    const std::string& replacement);
Outcome library_delete_team_snippet(const Link& link, const std::string& organization_id,
                                    const std::string& entry_id);
Outcome library_get_team_preferences(const Link& link);
Outcome library_set_team_preferences(const Link& link, bool team_enabled,
                                     const std::vector<std::string>& disabled_term_ids,
                                     const std::vector<std::string>& disabled_snippet_ids);

// ---- knowledge pages ----
// GET origin + path [+ "?" form-encoded query]; Bearer header only.
Outcome brain_request(const Link& link, const std::string& path,
                      const std::vector<std::pair<std::string, std::string>>& query);
// A JSON boolean: whether the feature is enabled (false for every failure
// but a 401 and the session, client and origin failures).
Outcome knowledge_access(const Link& link);
Outcome knowledge_overview(const Link& link);
Outcome knowledge_wiki_index(const Link& link);
Outcome knowledge_wiki_article(const Link& link, const std::string& id);
Outcome knowledge_entry(const Link& link, const std::string& id);

}  // namespace quillmorne::library

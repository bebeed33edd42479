// Personal entries, packs and import, team content and team preferences.
#include "auth/service_request.h"
#include "library/library.h"
#include "library/texts.h"
#include "util/text.h"

namespace quillmorne::library {
namespace {

using util::Json;

// Upper limits that are still accepted: 200 pack snippets pass, 201 are refused before a request
// is sent.
constexpr std::size_t kMaxPackSnippets = 200;
constexpr std::size_t kMaxImportTerms = 1000;
constexpr std::size_t kMaxImportSnippets = 200;
constexpr std::size_t kMaxDisabledIds = 2000;

util::Error invalid_content() { return util::make_error(library_error("invalid_library_content")); }
// A malformed pack id gets this answer locally, without asking the service.
util::Error unknown_pack() { return util::make_error(library_error("vocabulary_pack_not_found")); }

std::string trimmed(std::string_view text) { return util::trim_unicode_whitespace(text); }

// Common route of the personal calls. It leaves the organization scope at LibraryRequest's
// default, and without a body argument, as for DELETE, the request carries none.
Outcome personal(const Link& link, std::string method, std::string path,
                 std::optional<Json> body = std::nullopt) {
    LibraryRequest request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.body = std::move(body);
    return send_library_request(link, std::move(request));
}

// A request built here directly: a 404 without a code means not supported.
Outcome unsupported_on_404(const Link& link, auth::OrganizationScope scope, std::string method,
                           std::string path, std::optional<Json> body) {
    LibraryRequest request;
    request.organization = std::move(scope);
    request.method = std::move(method);
    request.path = std::move(path);
    request.body = std::move(body);
    request.unsupported_on_404 = true;
    return library_request(link, request);
}

// Callers check the id with is_uuid_text first; encoding keeps it a single path segment in any
// case.
std::string dictionary_entry(const std::string& id) {
    return "/api/v1/library/dictionary/" + auth::encode_path_segment(id);
}
std::string snippet_entry(const std::string& id) {
    return "/api/v1/library/snippets/" + auth::encode_path_segment(id);
}
std::string pack_path(const std::string& id) {
    return "/api/v1/library/packs/" + auth::encode_path_segment(id);
}

Json term_body(std::string term) { return Json{{"term", std::move(term)}}; }
// The personal routes name the second field "replacement"; compare pack_snippet_json, whose field
// is "expansion". Swapping the two helpers would send a field name the route is not given
// elsewhere.
Json snippet_body(const std::string& trigger, const std::string& replacement) {
    return Json{{"trigger", trigger}, {"replacement", replacement}};
}

}  // namespace

// Body form for pack snippets and team snippets. Callers trim both texts before passing them in,
// since nothing is trimmed here.
Json pack_snippet_json(const std::string& trigger, const std::string& expansion) {
    return Json{{"trigger", trigger}, {"expansion", expansion}};
}

// Builds the path for one team entry or, without entry_id, for the whole collection that new
// entries are posted to. Kind "snippets" with an entry gives
// /api/v1/organizations/{organization}/content/snippets/{entry}. The ids are checked and encoded
// but kind is inserted as it is, so it must be a plain path segment such as the literals used
// below.
util::Result<std::string> organization_content_path(const std::string& organization_id,
                                                    std::string_view kind,
                                                    const std::optional<std::string>& entry_id) {
    if (!is_uuid_text(organization_id)) return invalid_content();
    if (entry_id && !is_uuid_text(*entry_id)) return invalid_content();
    std::string path = "/api/v1/organizations/" + auth::encode_path_segment(organization_id) +
                       "/content/" + std::string(kind);
    if (entry_id) path += "/" + auth::encode_path_segment(*entry_id);
    return path;
}

// ---- personal vocabulary and snippets ----

TextOutcome library_get(const Link& link) {
    // No method is set, so the request goes out with LibraryRequest's default one. The answer
    // comes back as a TextOutcome through library_text_request, unlike the Outcome of the other
    // calls.
    LibraryRequest request;
    request.organization = auth::OrganizationScope::session();
    request.path = "/api/v1/library";
    return library_text_request(link, request);
}

// The term is validated but sent exactly as given; the team calls trim theirs.
Outcome library_add_term(const Link& link, const std::string& term) {
    if (!is_valid_term(term)) return invalid_content();
    return personal(link, "POST", "/api/v1/library/dictionary", term_body(term));
}

Outcome library_update_term(const Link& link, const std::string& entry_id,
                            const std::string& term) {
    // A bad id and a bad term give the same error, so the caller cannot tell from it which one was
    // refused.
    if (!is_uuid_text(entry_id) || !is_valid_term(term)) return invalid_content();
    return personal(link, "PUT", dictionary_entry(entry_id), term_body(term));
}

Outcome library_delete_term(const Link& link, const std::string& entry_id) {
    // The id is the only input, and it is checked before it becomes part of the path.
    if (!is_uuid_text(entry_id)) return invalid_content();
    return personal(link, "DELETE", dictionary_entry(entry_id));
}

Outcome library_add_snippet(const Link& link, const std::string& trigger,
                            const std::string& replacement) {
    // Trigger and replacement are judged together, as a pair, and go out untrimmed.
    if (!is_valid_snippet(trigger, replacement)) return invalid_content();
    return personal(link, "POST", "/api/v1/library/snippets", snippet_body(trigger, replacement));
}

Outcome library_update_snippet(const Link& link, const std::string& entry_id,
                               const std::string& trigger, const std::string& replacement) {
    if (!is_uuid_text(entry_id) || !is_valid_snippet(trigger, replacement))
        return invalid_content();
    // PUT carries both texts, so a caller that changes only the trigger must still pass the
    // current replacement.
    return personal(link, "PUT", snippet_entry(entry_id), snippet_body(trigger, replacement));
}

Outcome library_delete_snippet(const Link& link, const std::string& entry_id) {
    // Refused before any request, with the same error as invalid texts.
    if (!is_uuid_text(entry_id)) return invalid_content();
    return personal(link, "DELETE", snippet_entry(entry_id));
}

// ---- packs and import ----

Outcome library_set_pack(const Link& link, const std::string& pack_id, bool enabled) {
    if (!is_pack_id(pack_id)) return unknown_pack();
    // Switching a pack on and off is the same PUT; only the boolean in the body differs.
    return personal(link, "PUT", pack_path(pack_id), Json{{"enabled", enabled}});
}

Outcome library_set_pack_snippets(const Link& link, const std::string& pack_id,
                                  const std::vector<ImportSnippet>& snippets) {
    if (!is_pack_id(pack_id)) return unknown_pack();
    if (snippets.size() > kMaxPackSnippets) return invalid_content();
    // Created as an array so that an empty input is sent as an empty list.
    Json list = Json::array();
    for (const auto& s : snippets) {
        // One invalid snippet refuses the whole call. Nothing has been sent at this point, so a
        // pack is not left with part of the list.
        if (!is_valid_snippet(s.trigger, s.replacement)) return invalid_content();
        list.push_back(pack_snippet_json(trimmed(s.trigger), trimmed(s.replacement)));
    }
    // Goes through unsupported_on_404 so that a service without this route is told apart from one
    // that answers 404 with an error code.
    return unsupported_on_404(link, auth::OrganizationScope::none(), "PUT",
                              pack_path(pack_id) + "/snippets",
                              Json{{"snippets", std::move(list)}});
}

Outcome library_reset_pack(const Link& link, const std::string& pack_id) {
    if (!is_pack_id(pack_id)) return unknown_pack();
    // The POST has nothing to say beyond its path, but still carries an empty JSON object as its
    // body.
    return unsupported_on_404(link, auth::OrganizationScope::none(), "POST",
                              pack_path(pack_id) + "/reset", Json::object());
}

Outcome library_import(const Link& link, const std::vector<std::string>& terms,
                       const std::vector<ImportSnippet>& snippets) {
    // The limits apply separately: 1000 terms together with 200 snippets pass, while 1001 terms
    // alone are refused. Nothing is cut down to fit.
    if (terms.size() > kMaxImportTerms || snippets.size() > kMaxImportSnippets)
        return invalid_content();
    Json list = Json::array();
    // Uses the personal field names, with each text as given.
    for (const auto& s : snippets) list.push_back(snippet_body(s.trigger, s.replacement));
    return personal(link, "POST", "/api/v1/library/import",
                    Json{{"terms", terms}, {"snippets", std::move(list)}});
}

// ---- team content ----

Outcome library_get_organization_content(const Link& link, const std::string& organization_id) {
    if (!is_uuid_text(organization_id)) return invalid_content();
    LibraryRequest request;
    // The organization is named twice, as the scope of the request and in its path, and both must
    // come from the same id.
    request.organization = auth::OrganizationScope::explicit_id(organization_id);
    request.path =
        "/api/v1/organizations/" + auth::encode_path_segment(organization_id) + "/content";
    return send_library_request(link, std::move(request));
}

Outcome library_add_team_term(const Link& link, const std::string& organization_id,
                              const std::string& term) {
    // The term is checked first, the organization id inside organization_content_path; either
    // failure returns before the request.
    if (!is_valid_term(term)) return invalid_content();
    auto path = organization_content_path(organization_id, "dictionary", std::nullopt);
    // The error has to be wrapped again because the path's Result<std::string> and the Outcome are
    // different result types.
    if (!path) return util::make_error(path.error());
    return send_team_library_request(link, std::move(*path), organization_id,
                                     term_body(trimmed(term)), "POST");
}

Outcome library_update_team_term(const Link& link, const std::string& organization_id,
                                 const std::string& entry_id, const std::string& term) {
    if (!is_valid_term(term)) return invalid_content();
    auto path = organization_content_path(organization_id, "dictionary", entry_id);
    if (!path) return util::make_error(path.error());
    // Team entries are changed with PATCH, personal ones with PUT.
    return send_team_library_request(link, std::move(*path), organization_id,
                                     term_body(trimmed(term)), "PATCH");
}

Outcome library_delete_team_term(const Link& link, const std::string& organization_id,
                                 const std::string& entry_id) {
    // Passing entry_id makes the path helper check it along with the organization id, so no
    // separate test is needed here.
    auto path = organization_content_path(organization_id, "dictionary", entry_id);
    if (!path) return util::make_error(path.error());
    return send_team_library_request(link, std::move(*path), organization_id, std::nullopt,
                                     "DELETE");
}

Outcome library_add_team_snippet(const Link& link, const std::string& organization_id,
                                 const std::string& trigger, const std::string& replacement) {
    if (!is_valid_snippet(trigger, replacement)) return invalid_content();
    auto path = organization_content_path(organization_id, "snippets", std::nullopt);
    if (!path) return util::make_error(path.error());
    // Validation sees the texts as given, while the body holds the trimmed ones in the "trigger"
    // and "expansion" form.
    return send_team_library_request(link, std::move(*path), organization_id,
                                     pack_snippet_json(trimmed(trigger), trimmed(replacement)),
                                     "POST");
}

Outcome library_update_team_snippet(const Link& link, const std::string& organization_id,
                                    const std::string& entry_id, const std::string& trigger,
                                    const std::string& replacement) {
    if (!is_valid_snippet(trigger, replacement)) return invalid_content();
    // Both ids are checked here; a failure in either leaves the team's snippet untouched.
    auto path = organization_content_path(organization_id, "snippets", entry_id);
    if (!path) return util::make_error(path.error());
    return send_team_library_request(link, std::move(*path), organization_id,
                                     pack_snippet_json(trimmed(trigger), trimmed(replacement)),
                                     "PATCH");
}

Outcome library_delete_team_snippet(const Link& link, const std::string& organization_id,
                                    const std::string& entry_id) {
    auto path = organization_content_path(organization_id, "snippets", entry_id);
    if (!path) return util::make_error(path.error());
    // The explicit nullopt stands for a request without a body.
    return send_team_library_request(link, std::move(*path), organization_id, std::nullopt,
                                     "DELETE");
}

// ---- team preferences ----

Outcome library_get_team_preferences(const Link& link) {
    // The path names no organization, so the session scope is what selects the team.
    return unsupported_on_404(link, auth::OrganizationScope::session(), "GET",
                              "/api/v1/library/team-preferences", std::nullopt);
}

Outcome library_set_team_preferences(const Link& link, bool team_enabled,
                                     const std::vector<std::string>& disabled_term_ids,
                                     const std::vector<std::string>& disabled_snippet_ids) {
    // The limit holds for each list on its own: 2000 terms plus 2000 snippets are accepted.
    if (disabled_term_ids.size() > kMaxDisabledIds || disabled_snippet_ids.size() > kMaxDisabledIds)
        return invalid_content();
    // Both lists are checked to the end before the body is built, so a single malformed id stops
    // the whole update.
    for (const auto& id : disabled_term_ids)
        if (!is_uuid_text(id)) return invalid_content();
    for (const auto& id : disabled_snippet_ids)
        if (!is_uuid_text(id)) return invalid_content();
    // The three fields are sent on each call, empty lists included, so callers should pass the
    // full set of disabled ids and not just the changes.
    Json body{{"team_enabled", team_enabled},
              {"disabled_term_ids", disabled_term_ids},
              {"disabled_snippet_ids", disabled_snippet_ids}};
    return unsupported_on_404(link, auth::OrganizationScope::session(), "PUT",
                              "/api/v1/library/team-preferences", std::move(body));
}

}  // namespace quillmorne::library

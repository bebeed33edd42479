#pragma once
// The stand-in's library and knowledge area: "/api/v1/library...",
// "/api/v1/organizations/{id}/content..." and "/api/v1/brain...", with state
// per account (personal terms, snippets, packs, team preferences per
// organisation, knowledge pages) and per organisation (team terms and
// snippets, roles). Faults come from Server::script() as for any path.
//
// Endpoints (Bearer required everywhere: 401 {"error":"invalid_token"}):
//   GET    /api/v1/library                  {"dictionary":[{"id","term"}],
//          "snippets":[{"id","trigger","replacement"}],"packs":[{"id",
//          "enabled","snippets"}],"organization_id": the header or null}; a
//          header naming an organisation the account is not in: 403
//          organization_access_denied.
//   POST   /api/v1/library/dictionary       {"term"}: 201 the entry; blank or
//          over 100 characters 400 invalid_library_content; the same term
//          again 409 library_content_duplicate; over the term limit 409
//          library_content_limit_reached.
//   PUT    /api/v1/library/dictionary/{id}  {"term"}: 200 the entry; unknown
//          404 library_content_not_found. DELETE: 204 or 404.
//   POST   /api/v1/library/snippets         {"trigger","replacement"}: as
//          terms (80 and 4000 characters). PUT / DELETE .../snippets/{id}.
//   PUT    /api/v1/library/packs/{pack}     {"enabled"}: 200 the pack; an
//          unknown pack 404 vocabulary_pack_not_found; enabling more than
//          the pack limit 409 vocabulary_pack_limit_reached.
//   PUT    /api/v1/library/packs/{pack}/snippets  {"snippets":[{"trigger",
//          "expansion"}]}: 200 the pack; over the pack's snippet limit 409
//          pack_limit.
//   POST   /api/v1/library/packs/{pack}/reset  {}: 200 the pack, its snippets
//          emptied; on or off as it was.
//   POST   /api/v1/library/import           {"terms":[...],"snippets":[{
//          "trigger","replacement"}]}: 200 {"imported_terms",
//          "imported_snippets","skipped"} (blank and repeated ones skipped).
//   GET    /api/v1/library/team-preferences  with the organisation header: 200
//          {"team_enabled","disabled_term_ids","disabled_snippet_ids"};
//          PUT stores that body. Without the header 400
//          {"error":"organization_required"}; not a member 403
//          organization_access_denied.
//   GET    /api/v1/organizations/{org}/content  header equal to {org} (else
//          400 organization_mismatch), member (else 403
//          organization_access_denied): 200 {"organization_id","role",
//          "dictionary","snippets"}.
//   POST   .../content/dictionary {"term"}, .../content/snippets {"trigger",
//          "expansion"}: 201; PATCH / DELETE .../{kind}/{entry}: 200 / 204,
//          unknown 404 library_content_not_found. Only an admin changes team
//          content: others 403 team_content_locked.
//   GET    /api/v1/brain/access             200 {"enabled"}.
//   GET    /api/v1/brain, /api/v1/brain/wiki, /api/v1/brain/wiki/{id},
//          /api/v1/brain/entry?id=          the overview, the index, an
//          article, an entry; an unknown id 404 unknown_entry; not enabled
//          403 brain_not_enabled; switched off 503 brain_unavailable.
// A known path with another method: 405 {"error":"method_not_allowed"}.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "standin/standin.h"

namespace quillmorne::standin {

class LibraryArea {
  public:
    LibraryArea();
    ~LibraryArea();
    LibraryArea(const LibraryArea&) = delete;
    LibraryArea& operator=(const LibraryArea&) = delete;

    // Serves the area's paths on the server (before start()). The area must
    // outlive the server's serving.
    void install(Server& server);

    // ---- state ----
    enum class Role { Member, Admin };
    // The account's role in an organisation it belongs to (default Member).
    void set_role(const std::string& organization_id, const std::string& subject, Role role);
    // Personal terms and snippets per account (default 1000 each).
    void set_entry_limit(std::size_t limit);
    // Enabled packs per account (default 3); snippets per pack (default 200).
    void set_pack_limits(std::size_t enabled_packs, std::size_t snippets_per_pack);
    // Knowledge pages for the account (default: enabled).
    void set_brain_enabled(const std::string& subject, bool enabled);
    // The whole knowledge area answers 503 brain_unavailable while off.
    void set_brain_available(bool available);
    void add_brain_article(const std::string& id, std::string json_text);
    void add_brain_entry(const std::string& id, std::string json_text);
    // No knowledge pages or entries, as at the start.
    void clear_brain();
    // Team content of an organisation, as an admin would add it.
    void add_team_term(const std::string& organization_id, const std::string& term);
    void add_team_snippet(const std::string& organization_id, const std::string& trigger,
                          const std::string& expansion);

    // Keeps the personal and team libraries in the file at `path` (a local
    // run's build folder): read now when it exists, written after every
    // change (0600, through a temporary file and a rename). Answers whether
    // a saved library was read. A file that cannot be read is set aside as
    // `path` + ".unreadable" and the library starts empty. Before install().
    bool keep_in(const std::string& path);

    // ---- inspection ----
    std::vector<std::string> terms(const std::string& subject) const;
    std::vector<std::string> team_terms(const std::string& organization_id) const;

    // The packs every account has.
    static std::vector<std::string> pack_ids();

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace quillmorne::standin

// The team, team preference and knowledge rows through the command table,
// one table test each (tables.cpp), and every answer class in full for the
// knowledge pages and the access question.
#include "library/rows_fixture.h"

namespace quillmorne::testing {
namespace {

TEST_F(Rows, LibraryGetOrganizationContent) { run("library_get_organization_content"); }
TEST_F(Rows, LibraryAddTeamTerm) { run("library_add_team_term"); }
TEST_F(Rows, LibraryUpdateTeamTerm) { run("library_update_team_term"); }
TEST_F(Rows, LibraryDeleteTeamTerm) { run("library_delete_team_term"); }
TEST_F(Rows, LibraryAddTeamSnippet) { run("library_add_team_snippet"); }
TEST_F(Rows, LibraryUpdateTeamSnippet) { run("library_update_team_snippet"); }
TEST_F(Rows, LibraryDeleteTeamSnippet) { run("library_delete_team_snippet"); }
TEST_F(Rows, LibraryGetTeamPreferences) { run("library_get_team_preferences"); }
TEST_F(Rows, LibrarySetTeamPreferences) { run("library_set_team_preferences"); }
TEST_F(Rows, BrainAccess) { run("brain_access"); }
TEST_F(Rows, BrainOverview) { run("brain_overview"); }
TEST_F(Rows, BrainWikiIndex) { run("brain_wiki_index"); }
TEST_F(Rows, BrainWikiArticle) { run("brain_wiki_article"); }
TEST_F(Rows, BrainEntry) { run("brain_entry"); }

TEST_F(Rows, EveryAnswerForAKnowledgePage) { run_all_answers("brain_wiki_article"); }
TEST_F(Rows, EveryAnswerForTheAccessQuestion) { run_all_answers("brain_access"); }

}  // namespace
}  // namespace quillmorne::testing

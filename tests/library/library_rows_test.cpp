// The personal, pack and import rows through the command table, one table
// test each (tables.cpp), and every answer class in full for a row of each
// 404 meaning.
#include <algorithm>

#include "library/rows_fixture.h"

namespace quillmorne::testing {
namespace {

TEST_F(Rows, LibraryGet) { run("library_get"); }
TEST_F(Rows, LibraryAddTerm) { run("library_add_term"); }
TEST_F(Rows, LibraryUpdateTerm) { run("library_update_term"); }
TEST_F(Rows, LibraryDeleteTerm) { run("library_delete_term"); }
TEST_F(Rows, LibraryAddSnippet) { run("library_add_snippet"); }
TEST_F(Rows, LibraryUpdateSnippet) { run("library_update_snippet"); }
TEST_F(Rows, LibraryDeleteSnippet) { run("library_delete_snippet"); }
TEST_F(Rows, LibrarySetPack) { run("library_set_pack"); }
TEST_F(Rows, LibrarySetPackSnippets) { run("library_set_pack_snippets"); }
TEST_F(Rows, LibraryResetPack) { run("library_reset_pack"); }
TEST_F(Rows, LibraryImport) { run("library_import"); }

TEST_F(Rows, EveryAnswerForAPersonalRow) { run_all_answers("library_delete_term"); }
TEST_F(Rows, EveryAnswerForARowWhere404MeansNotSupported) { run_all_answers("library_reset_pack"); }

// All twenty-five rows have a table.
TEST(RowTables, EveryRowHasOne) {
    commands::CommandTable table;
    commands::register_library_commands(table);
    std::vector<std::string> names;
    for (const auto& c : all_command_cases()) names.push_back(c.shape.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, table.names());
}

}  // namespace
}  // namespace quillmorne::testing

// Rows of the library (personal entries, packs, import, team content and
// team preferences) and of the knowledge pages. Each row reads its page
// arguments, then runs one service request: service rows, on the blocking
// pool, so a stalled service never holds the command workers.

#include "commands/commands.h"
#include "library/library.h"

namespace quillmorne::commands {
namespace {

// Either {"trigger","replacement"} (further members ignored) or
// [trigger, replacement].
const RecordSpec<library::ImportSnippet> kImportSnippet{
    "ImportSnippet", {"trigger", "replacement"}, [](const Fields& f) {
        // Fields are fetched by the names listed above, whose order also gives the positions in
        // the array form: ["brb", "be right back"] yields trigger "brb" and replacement "be right
        // back". Reordering that list would swap the two for pages that send arrays.
        return library::ImportSnippet{f.text("trigger"), f.text("replacement")};
    }};

// Gathers what a library request needs besides its own arguments: the sign-in state, the app and
// the timings. It is built anew inside each row's body, so the sign-in state is looked up when the
// command runs, not when the table is built.
library::Link link(Call& call, const library::Timing& timing) {
    return library::Link{call.state<auth::AuthState>("auth"), call.app(), timing};
}

}  // namespace

// Registers the same rows with a default-built Timing; this is the overload build_command_table
// reaches.
void register_library_commands(CommandTable& table) {
    register_library_commands(table, library::Timing{});
}

// Adds the rows through one local helper, so the mode, the row options and the timing are set in a
// single place. The timing is captured by copy because the stored handlers outlive this call and
// the reference passed in; the table is captured by reference, which is fine only because the
// helper is used before this function returns.
void register_library_commands(CommandTable& table, const library::Timing& timing) {
    namespace l = library;
    // Adds a service row whose body gets the call and the link.
    auto row = [&table, timing](const char* name, auto body) {
        // Wraps a two-argument body into the one-argument handler the table takes. The handler
        // keeps its own copies of the timing and the body; the bodies capture nothing, so whatever
        // else they use must come from the call.
        table.add(
            name, Mode::Blocking, [timing, body](Call& call) { return body(call, timing); },
            service_row());
    };

    // ---- personal vocabulary and snippets ----
    row("library_get",
        [](Call& call, const l::Timing& t) { return Answer::from(l::library_get(link(call, t))); });
    // Page arguments are read into locals before link() is called, and the rows below keep to
    // this. Nested in the library call they would be read in an unspecified order, since C++ does
    // not fix the order in which function arguments are evaluated.
    row("library_add_term", [](Call& call, const l::Timing& t) {
        auto term = call.text("term");
        return Answer::from(l::library_add_term(link(call, t), term));
    });
    // The entry id goes before the new text. Both come from call.text, so a swap would still
    // compile.
    row("library_update_term", [](Call& call, const l::Timing& t) {
        auto entry = call.text("entryId");
        auto term = call.text("term");
        return Answer::from(l::library_update_term(link(call, t), entry, term));
    });
    row("library_delete_term", [](Call& call, const l::Timing& t) {
        auto entry = call.text("entryId");
        return Answer::from(l::library_delete_term(link(call, t), entry));
    });
    row("library_add_snippet", [](Call& call, const l::Timing& t) {
        auto trigger = call.text("trigger");
        auto replacement = call.text("replacement");
        return Answer::from(l::library_add_snippet(link(call, t), trigger, replacement));
    });
    // Trigger and replacement are both read and passed on, even if the page changed just one of
    // them.
    row("library_update_snippet", [](Call& call, const l::Timing& t) {
        auto entry = call.text("entryId");
        auto trigger = call.text("trigger");
        auto replacement = call.text("replacement");
        return Answer::from(l::library_update_snippet(link(call, t), entry, trigger, replacement));
    });
    row("library_delete_snippet", [](Call& call, const l::Timing& t) {
        auto entry = call.text("entryId");
        return Answer::from(l::library_delete_snippet(link(call, t), entry));
    });

    // ---- packs and import ----
    row("library_set_pack", [](Call& call, const l::Timing& t) {
        auto pack = call.text("packId");
        const bool enabled = call.boolean("enabled");
        return Answer::from(l::library_set_pack(link(call, t), pack, enabled));
    });
    // Uses the same record reader as library_import, so a change to kImportSnippet alters what
    // both rows accept.
    row("library_set_pack_snippets", [](Call& call, const l::Timing& t) {
        auto pack = call.text("packId");
        auto snippets = call.records("snippets", kImportSnippet);
        return Answer::from(l::library_set_pack_snippets(link(call, t), pack, snippets));
    });
    row("library_reset_pack", [](Call& call, const l::Timing& t) {
        auto pack = call.text("packId");
        return Answer::from(l::library_reset_pack(link(call, t), pack));
    });
    // Terms are a list of plain texts and snippets a list of pairs; both go out in a single
    // library call and yield one answer.
    row("library_import", [](Call& call, const l::Timing& t) {
        auto terms = call.texts("terms");
        auto snippets = call.records("snippets", kImportSnippet);
        return Answer::from(l::library_import(link(call, t), terms, snippets));
    });

    // ---- team content and team preferences ----
    row("library_get_organization_content", [](Call& call, const l::Timing& t) {
        auto org = call.text("organizationId");
        return Answer::from(l::library_get_organization_content(link(call, t), org));
    });
    row("library_add_team_term", [](Call& call, const l::Timing& t) {
        auto org = call.text("organizationId");
        auto term = call.text("term");
        return Answer::from(l::library_add_team_term(link(call, t), org, term));
    });
    row("library_update_team_term", [](Call& call, const l::Timing& t) {
        auto org = call.text("organizationId");
        auto entry = call.text("entryId");
        auto term = call.text("term");
        return Answer::from(l::library_update_team_term(link(call, t), org, entry, term));
    });
    row("library_delete_team_term", [](Call& call, const l::Timing& t) {
        auto org = call.text("organizationId");
        auto entry = call.text("entryId");
        return Answer::from(l::library_delete_team_term(link(call, t), org, entry));
    });
    row("library_add_team_snippet", [](Call& call, const l::Timing& t) {
        auto org = call.text("organizationId");
        auto trigger = call.text("trigger");
        auto replacement = call.text("replacement");
        return Answer::from(l::library_add_team_snippet(link(call, t), org, trigger, replacement));
    });
    // Four texts in a row reach the library: organisation, entry, trigger, replacement. The
    // compiler cannot tell them apart, so their order has to be kept by hand.
    row("library_update_team_snippet", [](Call& call, const l::Timing& t) {
        auto org = call.text("organizationId");
        auto entry = call.text("entryId");
        auto trigger = call.text("trigger");
        auto replacement = call.text("replacement");
        return Answer::from(
            l::library_update_team_snippet(link(call, t), org, entry, trigger, replacement));
    });
    row("library_delete_team_snippet", [](Call& call, const l::Timing& t) {
        auto org = call.text("organizationId");
        auto entry = call.text("entryId");
        return Answer::from(l::library_delete_team_snippet(link(call, t), org, entry));
    });
    // Takes no organisation id, unlike the team content rows above; the link is all the library
    // gets.
    row("library_get_team_preferences", [](Call& call, const l::Timing& t) {
        return Answer::from(l::library_get_team_preferences(link(call, t)));
    });
    // The switch and both id lists travel in one call. The lists have the same type, so terms must
    // stay ahead of snippets.
    row("library_set_team_preferences", [](Call& call, const l::Timing& t) {
        const bool enabled = call.boolean("teamEnabled");
        auto terms = call.texts("disabledTermIds");
        auto snippets = call.texts("disabledSnippetIds");
        return Answer::from(
            l::library_set_team_preferences(link(call, t), enabled, terms, snippets));
    });

    // ---- knowledge pages ----
    row("brain_access", [](Call& call, const l::Timing& t) {
        return Answer::from(l::knowledge_access(link(call, t)));
    });
    row("brain_overview", [](Call& call, const l::Timing& t) {
        return Answer::from(l::knowledge_overview(link(call, t)));
    });
    row("brain_wiki_index", [](Call& call, const l::Timing& t) {
        return Answer::from(l::knowledge_wiki_index(link(call, t)));
    });
    // The argument key is plain "id" here and in brain_entry, not the "entryId" of the vocabulary
    // and snippet rows.
    row("brain_wiki_article", [](Call& call, const l::Timing& t) {
        auto id = call.text("id");
        return Answer::from(l::knowledge_wiki_article(link(call, t), id));
    });
    row("brain_entry", [](Call& call, const l::Timing& t) {
        auto id = call.text("id");
        return Answer::from(l::knowledge_entry(link(call, t), id));
    });
}

}  // namespace quillmorne::commands

// The argument cases of every library and knowledge row, with the valid
// call and the request it makes.
#include "library/command_table.h"

namespace quillmorne::testing {
namespace {

using util::Json;

// Takes the first list by value and appends the others with a fold over the comma operator, so
// they are added from left to right and the result keeps the order of the arguments. With one
// argument the pack is empty, the fold does nothing and the list comes back unchanged.
template <class... Lists>
std::vector<ArgCase> join(std::vector<ArgCase> first, Lists... rest) {
    (first.insert(first.end(), rest.begin(), rest.end()), ...);
    return first;
}
// ---- personal ----

const std::string kTerm = "Quillmorne";

// The term cases every row with a `term` shares: at and past the limit
// (counted in characters, untrimmed), blank, sent untrimmed.
std::vector<ArgCase> term_cases(const std::string& command, const Json& args,
                                const std::string& path) {
    // Repeated 100 times this is 400 bytes but still 100 characters, so the accepted emoji case
    // below would fail if the limit were counted in bytes.
    const std::string emoji = "\xF0\x9F\x98\x80";  // four bytes, one character
    // In the padded case 1 + 98 + 4 = 103 characters go in; trimmed first, only 98 would be left
    // and the term would pass. The blank term mixes ASCII blanks with U+3000, so the blank check
    // has to know more than ASCII spaces.
    return {
        missing(command, without(args, "term"), "term"),
        ill_typed(command, "term a number", with(args, "term", 5), "term"),
        ill_typed(command, "term null", with(args, "term", nullptr), "term"),
        refused("empty term", with(args, "term", ""), library_text("invalid_library_content")),
        refused("blank term", with(args, "term", " \t\n\u3000 "),
                library_text("invalid_library_content")),
        refused("101 letters", with(args, "term", repeat("a", 101)),
                library_text("invalid_library_content")),
        refused("98 letters and blanks around, 103 in all",
                with(args, "term", " " + repeat("a", 98) + "    "),
                library_text("invalid_library_content")),
        sent("100 letters", with(args, "term", repeat("a", 100)), Json{{"term", repeat("a", 100)}},
             path),
        sent("100 emoji", with(args, "term", repeat(emoji, 100)),
             Json{{"term", repeat(emoji, 100)}}, path),
        sent("blanks kept", with(args, "term", "  word \n"), Json{{"term", "  word \n"}}, path),
    };
}

// Expects `args` to be a complete valid call. A refusal case changes one key and leaves the rest
// valid, so the refusal can only come from the field that its name mentions.
std::vector<ArgCase> snippet_cases(const std::string& command, const Json& args,
                                   const std::string& path) {
    // The limits are 80 characters for a trigger and 4000 for a replacement, each tried at the
    // limit and one past it. The expected bodies hold just these two keys, so when the update
    // command uses these cases its entryId must not turn up in the body.
    return {
        missing(command, without(args, "trigger"), "trigger"),
        missing(command, without(args, "replacement"), "replacement"),
        ill_typed(command, "trigger an array", with(args, "trigger", Json::array()), "trigger"),
        ill_typed(command, "replacement a boolean", with(args, "replacement", true), "replacement"),
        refused("blank trigger", with(args, "trigger", "  "),
                library_text("invalid_library_content")),
        refused("blank replacement", with(args, "replacement", "\n"),
                library_text("invalid_library_content")),
        refused("81-character trigger", with(args, "trigger", repeat("t", 81)),
                library_text("invalid_library_content")),
        refused("4001-character replacement", with(args, "replacement", repeat("r", 4001)),
                library_text("invalid_library_content")),
        sent("80 and 4000 characters",
             with(with(args, "trigger", repeat("t", 80)), "replacement", repeat("r", 4000)),
             Json{{"trigger", repeat("t", 80)}, {"replacement", repeat("r", 4000)}}, path),
        sent("blanks kept", with(with(args, "trigger", " tr "), "replacement", " long text "),
             Json{{"trigger", " tr "}, {"replacement", " long text "}}, path),
    };
}

// The entry-id cases: every wrong shape refused before anything else; an
// upper-case id sent as it is.
std::vector<ArgCase> entry_cases(const std::string& command, const Json& args,
                                 const std::string& prefix, const std::optional<Json>& body) {
    // `prefix` is the path up to and including the slash before the id. `body` is what the one
    // accepted case expects, and is nullopt for the delete commands, which send none. The team
    // commands use the two-argument overload further down.
    std::vector<ArgCase> cases{
        missing(command, without(args, "entryId"), "entryId"),
        ill_typed(command, "entryId a number", with(args, "entryId", 7), "entryId"),
    };
    // One refusal for each malformed id in the shared list; its name goes into the case name, so a
    // failure tells which shape got through.
    for (const auto& [name, id] : bad_uuids())
        cases.push_back(refused("entryId " + name, with(args, "entryId", id),
                                library_text("invalid_library_content")));
    // Worked on as a copy, as the constant is shared by the other tables. The case proves
    // something only while the id holds at least one lower-case letter.
    std::string upper = kEntry;
    // std::toupper is undefined for negative values other than EOF, and plain char may be signed,
    // hence the cast to unsigned char first.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The expected path ends in the upper-case text itself, so a command that brought ids to lower
    // case before sending would fail here.
    cases.push_back(sent("upper-case entryId", with(args, "entryId", upper), body, prefix + upper));
    return cases;
}

// The valid call has no arguments and the method stays at the shape's default. Its one case passes
// a key the command does not know and still expects a request without a body.
CommandCases library_get_cases() {
    CommandShape shape{.name = "library_get"};
    shape.path = "/api/v1/library";
    shape.org = Org::Selected;
    return CommandCases{shape, {sent("extra arguments ignored", Json{{"x", 1}}, std::nullopt)}};
}

// Nothing from the arguments goes into the path, so the accepted term cases can all expect the
// shape's own path.
CommandCases library_add_term_cases() {
    CommandShape shape{.name = "library_add_term", .args = Json{{"term", kTerm}}};
    shape.method = "POST";
    shape.path = "/api/v1/library/dictionary";
    shape.body = Json{{"term", kTerm}};
    return CommandCases{shape, term_cases(shape.name, shape.args, shape.path)};
}

// The id travels in the path and just the term in the body. The two helpers get different paths
// for that reason: the entry cases build theirs from the prefix and the id under test, while the
// term cases keep the valid id and so the shape's full path.
CommandCases library_update_term_cases() {
    CommandShape shape{.name = "library_update_term",
                       .args = Json{{"entryId", kEntry}, {"term", kTerm}}};
    shape.method = "PUT";
    shape.path = "/api/v1/library/dictionary/" + kEntry;
    shape.body = Json{{"term", kTerm}};
    auto cases =
        join(entry_cases(shape.name, shape.args, "/api/v1/library/dictionary/", shape.body),
             term_cases(shape.name, shape.args, shape.path));
    // The id is checked first.
    cases.push_back(refused("bad id and bad term", Json{{"entryId", "x"}, {"term", ""}},
                            library_text("invalid_library_content")));
    return CommandCases{shape, cases};
}

// With no body set in the shape, the accepted upper-case id must expect none either, hence the
// nullopt.
CommandCases library_delete_term_cases() {
    CommandShape shape{.name = "library_delete_term", .args = Json{{"entryId", kEntry}}};
    shape.method = "DELETE";
    shape.path = "/api/v1/library/dictionary/" + kEntry;
    return CommandCases{
        shape, entry_cases(shape.name, shape.args, "/api/v1/library/dictionary/", std::nullopt)};
}

// Personal snippets go out under the key "replacement", the same name as the argument. Pack and
// team snippets are sent as "expansion" instead, so the expected bodies cannot be shared between
// them.
CommandCases library_add_snippet_cases() {
    CommandShape shape{.name = "library_add_snippet",
                       .args = Json{{"trigger", "sig"}, {"replacement", "Regards"}}};
    shape.method = "POST";
    shape.path = "/api/v1/library/snippets";
    shape.body = Json{{"trigger", "sig"}, {"replacement", "Regards"}};
    return CommandCases{shape, snippet_cases(shape.name, shape.args, shape.path)};
}

// The id is taken out of the arguments into the path, and the body keeps the other two keys
// exactly as they were passed.
CommandCases library_update_snippet_cases() {
    CommandShape shape{
        .name = "library_update_snippet",
        .args = Json{{"entryId", kEntry}, {"trigger", "sig"}, {"replacement", "Regards"}}};
    shape.method = "PUT";
    shape.path = "/api/v1/library/snippets/" + kEntry;
    shape.body = Json{{"trigger", "sig"}, {"replacement", "Regards"}};
    // The case added after this join swaps the last of the id's 36 characters for a g. Length and
    // hyphens stay right, so only a check of the hexadecimal digits can refuse it.
    auto cases = join(entry_cases(shape.name, shape.args, "/api/v1/library/snippets/", shape.body),
                      snippet_cases(shape.name, shape.args, shape.path));
    // A valid snippet does not save an id with a 'g' in it.
    cases.push_back(refused("36 characters with a g",
                            with(shape.args, "entryId", kEntry.substr(0, 35) + "g"),
                            library_text("invalid_library_content")));
    return CommandCases{shape, cases};
}

CommandCases library_delete_snippet_cases() {
    CommandShape shape{.name = "library_delete_snippet", .args = Json{{"entryId", kEntry}}};
    shape.method = "DELETE";
    shape.path = "/api/v1/library/snippets/" + kEntry;
    return CommandCases{
        shape, entry_cases(shape.name, shape.args, "/api/v1/library/snippets/", std::nullopt)};
}

// ---- packs ----

const std::string kPack = "medical";

// Pack ids of every wrong shape: vocabulary_pack_not_found before anything else.
std::vector<ArgCase> pack_cases(const std::string& command, const Json& args,
                                const std::string& tail, const std::optional<Json>& body) {
    // `tail` is the part of the path after the pack id: empty for switching a pack, "/snippets" or
    // "/reset" for the other two commands. Malformed pack ids get this text, not the
    // invalid-content text that malformed entry ids get.
    const std::string unknown = library_text("vocabulary_pack_not_found");
    // Together the cases draw the rule for a pack id: 1 to 64 bytes of lower-case letters, digits,
    // underscores and hyphens, starting with a letter or a digit. The non-ASCII literal is split
    // in two because a hexadecimal escape takes in every hex digit that follows, and the d of
    // "dical" is one.
    std::vector<ArgCase> cases{
        missing(command, without(args, "packId"), "packId"),
        ill_typed(command, "packId a number", with(args, "packId", 1), "packId"),
        refused("empty", with(args, "packId", ""), unknown),
        refused("65 bytes", with(args, "packId", repeat("a", 65)), unknown),
        refused("upper-case first", with(args, "packId", "Medical"), unknown),
        refused("upper-case inside", with(args, "packId", "mediCal"), unknown),
        refused("underscore first", with(args, "packId", "_med"), unknown),
        refused("hyphen first", with(args, "packId", "-med"), unknown),
        refused("dot", with(args, "packId", "med.ical"), unknown),
        refused("slash", with(args, "packId", "med/ical"), unknown),
        refused("dot dot", with(args, "packId", ".."), unknown),
        refused("percent", with(args, "packId", "med%2f"), unknown),
        refused("space", with(args, "packId", "med ical"), unknown),
        refused("non-ASCII",
                with(args, "packId",
                     "m\xC3\xA9"
                     "dical"),
                unknown),
        sent("64 bytes", with(args, "packId", repeat("a", 64)), body,
             "/api/v1/library/packs/" + repeat("a", 64) + tail),
        sent("digit, underscore, letter, hyphen, letter", with(args, "packId", "1_a-b"), body,
             "/api/v1/library/packs/1_a-b" + tail),
    };
    return cases;
}

// Builds n valid snippets in object form with the distinct triggers t0, t1 and so on. Even "t200",
// the last of 201, is far below the 80-character limit, so a refused long list can only be refused
// for its count. For n = 0 the result is an empty array, not null.
Json snippet_list(std::size_t n) {
    Json list = Json::array();
    for (std::size_t i = 0; i < n; ++i)
        list.push_back(
            Json{{"trigger", std::string("t").append(std::to_string(i))}, {"replacement", "r"}});
    return list;
}

// `enabled` has to be a JSON boolean: the text "true" is a type error and is not converted.
CommandCases library_set_pack_cases() {
    CommandShape shape{.name = "library_set_pack",
                       .args = Json{{"packId", kPack}, {"enabled", true}}};
    shape.method = "PUT";
    shape.path = "/api/v1/library/packs/" + kPack;
    shape.body = Json{{"enabled", true}};
    // The tail is empty because the path of this command ends with the pack id.
    auto cases = pack_cases(shape.name, shape.args, "", shape.body);
    cases.push_back(missing(shape.name, without(shape.args, "enabled"), "enabled"));
    cases.push_back(
        ill_typed(shape.name, "enabled a text", with(shape.args, "enabled", "true"), "enabled"));
    // "X" is a malformed pack id, yet the expected error is the one for the missing key. Absent
    // arguments are thus reported before the form of the id is looked at.
    cases.push_back(refused("bad pack id without enabled", Json{{"packId", "X"}},
                            commands::missing_key_error(shape.name, "enabled")));
    // False is a value like the other and must be sent, not taken for an absent argument.
    cases.push_back(sent("disable", with(shape.args, "enabled", false), Json{{"enabled", false}}));
    return CommandCases{shape, cases};
}

CommandCases library_set_pack_snippets_cases() {
    // Both accepted forms of a snippet in one list: an object, here with an extra key, and an
    // array of two strings. Traced to the body below, " a " and "\tb\n" become "a" and "b", the
    // pair becomes "c" and "d", and the key x is dropped.
    const Json two = Json::array(
        {Json{{"trigger", " a "}, {"replacement", "\tb\n"}, {"x", 1}}, Json::array({"c", " d"})});
    CommandShape shape{.name = "library_set_pack_snippets",
                       .args = Json{{"packId", kPack}, {"snippets", two}}};
    shape.method = "PUT";
    shape.path = "/api/v1/library/packs/" + kPack + "/snippets";
    // Trimmed, in order, under the key "expansion".
    shape.body = Json{{"snippets", Json::array({Json{{"trigger", "a"}, {"expansion", "b"}},
                                                Json{{"trigger", "c"}, {"expansion", "d"}}})}};
    // Of the pack commands this one and the reset set the flag; switching a pack leaves it at its
    // default.
    shape.unsupported_on_404 = true;
    auto cases = pack_cases(shape.name, shape.args, "/snippets", shape.body);
    const std::string invalid = library_text("invalid_library_content");
    // The body expected for the list of 200. It takes its triggers from the same generator as the
    // argument, so both sides stay in step and in order.
    Json two_hundred = Json::array();
    // The "r" written here has to match the replacement that snippet_list gives each entry; change
    // one and the other must follow.
    for (const auto& s : snippet_list(200))
        two_hundred.push_back(Json{{"trigger", s["trigger"]}, {"expansion", "r"}});
    // An element of the wrong form is a type error that names the key `snippets`, whatever is
    // wrong inside it. An element of the right form with a bad value gets the content text, and
    // one such element refuses the whole list even when its neighbour is valid. The count may be 0
    // to 200: an empty list is sent as an empty array.
    cases.insert(
        cases.end(),
        {
            missing(shape.name, without(shape.args, "snippets"), "snippets"),
            ill_typed(shape.name, "snippets an object",
                      with(shape.args, "snippets", Json::object()), "snippets"),
            ill_typed(shape.name, "three strings",
                      with(shape.args, "snippets", Json::array({Json::array({"a", "b", "c"})})),
                      "snippets"),
            ill_typed(shape.name, "one string",
                      with(shape.args, "snippets", Json::array({Json::array({"a"})})), "snippets"),
            ill_typed(shape.name, "no replacement",
                      with(shape.args, "snippets", Json::array({Json{{"trigger", "a"}}})),
                      "snippets"),
            ill_typed(shape.name, "replacement a number",
                      with(shape.args, "snippets",
                           Json::array({Json{{"trigger", "a"}, {"replacement", 1}}})),
                      "snippets"),
            ill_typed(shape.name, "element a string",
                      with(shape.args, "snippets", Json::array({"a"})), "snippets"),
            refused("201 snippets", with(shape.args, "snippets", snippet_list(201)), invalid),
            refused("blank replacement rejects the whole call",
                    with(shape.args, "snippets",
                         Json::array({two[0], Json{{"trigger", "x"}, {"replacement", " \n "}}})),
                    invalid),
            refused(
                "81-character trigger",
                with(shape.args, "snippets", Json::array({Json::array({repeat("t", 81), "r"})})),
                invalid),
            refused("bad pack id wins over bad snippets",
                    Json{{"packId", "Medical"}, {"snippets", snippet_list(201)}},
                    library_text("vocabulary_pack_not_found")),
            sent("200 snippets", with(shape.args, "snippets", snippet_list(200)),
                 Json{{"snippets", two_hundred}}),
            sent("empty list", with(shape.args, "snippets", Json::array()),
                 Json{{"snippets", Json::array()}}),
        });
    return CommandCases{shape, cases};
}

// Although the command takes nothing but the pack id, its POST carries an empty JSON object. That
// differs from the delete commands, which have no body at all.
CommandCases library_reset_pack_cases() {
    CommandShape shape{.name = "library_reset_pack", .args = Json{{"packId", kPack}}};
    shape.method = "POST";
    shape.path = "/api/v1/library/packs/" + kPack + "/reset";
    shape.body = Json::object();
    shape.unsupported_on_404 = true;
    return CommandCases{shape, pack_cases(shape.name, shape.args, "/reset", shape.body)};
}

// Import is the lenient way in: the types and the number of items are checked, while blanks and
// lengths that the add commands refuse go through.
CommandCases library_import_cases() {
    // Two of these three terms are blank and would be refused by library_add_term; here they stay
    // in the list, untrimmed and in place.
    const Json terms = Json::array({" a ", "", "  "});
    // The pair form is accepted here too and is turned into an object for the body. The key stays
    // "replacement", unlike in the pack snippets.
    const Json snippets = Json::array({Json::array({" t ", ""})});
    CommandShape shape{.name = "library_import",
                       .args = Json{{"terms", terms}, {"snippets", snippets}}};
    shape.method = "POST";
    shape.path = "/api/v1/library/import";
    // Copied as passed: blank terms and empty replacements go along.
    shape.body = Json{{"terms", terms},
                      {"snippets", Json::array({Json{{"trigger", " t "}, {"replacement", ""}}})}};
    // The limit is 1000 terms, here term0 to term999, next to a separate limit of 200 snippets.
    // Both are reached at once in one accepted call.
    Json thousand = Json::array();
    for (int i = 0; i < 1000; ++i) thousand.push_back("term" + std::to_string(i));
    // The same list with one more item, so the refusal can only be due to the count of 1001.
    Json thousand_one = thousand;
    thousand_one.push_back("one more");
    // A trigger of 500 characters, far past the 80 of the other commands, with an empty
    // replacement; both must be sent as they are.
    Json long_snippet = Json::array({Json{{"trigger", repeat("t", 500)}, {"replacement", ""}}});
    const std::string invalid = library_text("invalid_library_content");
    return CommandCases{
        shape,
        {
            missing(shape.name, without(shape.args, "terms"), "terms"),
            missing(shape.name, without(shape.args, "snippets"), "snippets"),
            ill_typed(shape.name, "terms a string", with(shape.args, "terms", "a"), "terms"),
            ill_typed(shape.name, "a term a number", with(shape.args, "terms", Json::array({1})),
                      "terms"),
            ill_typed(shape.name, "a snippet of three strings",
                      with(shape.args, "snippets", Json::array({Json::array({"a", "b", "c"})})),
                      "snippets"),
            refused("1001 terms", with(shape.args, "terms", thousand_one), invalid),
            refused("201 snippets", with(shape.args, "snippets", snippet_list(201)), invalid),
            sent("1000 terms and 200 snippets",
                 Json{{"terms", thousand}, {"snippets", snippet_list(200)}},
                 Json{{"terms", thousand}, {"snippets", snippet_list(200)}}),
            sent("snippets of any length", with(shape.args, "snippets", long_snippet),
                 Json{{"terms", terms}, {"snippets", long_snippet}}),
            sent("empty lists", Json{{"terms", Json::array()}, {"snippets", Json::array()}},
                 Json{{"terms", Json::array()}, {"snippets", Json::array()}}),
        }};
}

// ---- team ----

const std::string kContent = "/api/v1/organizations/" + kTeamOrg + "/content";
// Looked up once at program start and shared by the team tables below. The personal and pack
// helpers look the text up on each call instead.
const std::string kInvalid = library_text("invalid_library_content");

// Holds refusals only. The accepted organisation is the one in each shape's valid call, so no path
// or body has to be passed in.
std::vector<ArgCase> org_cases(const std::string& command, const Json& args) {
    std::vector<ArgCase> cases{
        missing(command, without(args, "organizationId"), "organizationId"),
        ill_typed(command, "organizationId null", with(args, "organizationId", nullptr),
                  "organizationId"),
    };
    // The same malformed ids as for the entries, so both kinds of id are held to one rule.
    for (const auto& [name, id] : bad_uuids())
        cases.push_back(
            refused("organizationId " + name, with(args, "organizationId", id), kInvalid));
    return cases;
}

// Overload for the team commands, chosen by its two arguments. It has no accepted case, so it
// needs neither a path prefix nor a body to compare with.
std::vector<ArgCase> entry_cases(const std::string& command, const Json& args) {
    std::vector<ArgCase> cases{
        missing(command, without(args, "entryId"), "entryId"),
        ill_typed(command, "entryId a number", with(args, "entryId", 1), "entryId"),
    };
    for (const auto& [name, id] : bad_uuids())
        cases.push_back(refused("entryId " + name, with(args, "entryId", id), kInvalid));
    return cases;
}

// Team terms are sent trimmed; the limit counts the untrimmed text.
std::vector<ArgCase> team_term_cases(const std::string& command, const Json& args) {
    // Here 2 + 98 + 3 = 103 characters are refused although 98 would be left after trimming. In
    // the trimmed case a space, a no-break space and a tab all go and "word" remains, so trimming
    // must cover Unicode blanks, just like the blank check with U+2003.
    return {
        missing(command, without(args, "term"), "term"),
        ill_typed(command, "term a number", with(args, "term", 3), "term"),
        refused("blank", with(args, "term", "\u2003\n"), kInvalid),
        refused("101 letters", with(args, "term", repeat("a", 101)), kInvalid),
        refused("98 letters and blanks around", with(args, "term", "  " + repeat("a", 98) + "   "),
                kInvalid),
        sent("trimmed", with(args, "term", " \u00A0word\t"), Json{{"term", "word"}}),
        sent("100 letters", with(args, "term", repeat("a", 100)), Json{{"term", repeat("a", 100)}}),
        // The text check comes before the id checks.
        refused("bad term and bad organisation",
                with(with(args, "term", ""), "organizationId", "x"), kInvalid),
    };
}

// Same limits as for personal snippets, but the text is trimmed and the replacement renamed on the
// way: " sig " and "\nBye " go out as trigger "sig" and expansion "Bye". In snippet_cases the
// blanks and the key are kept.
std::vector<ArgCase> team_snippet_cases(const std::string& command, const Json& args) {
    return {
        missing(command, without(args, "trigger"), "trigger"),
        missing(command, without(args, "replacement"), "replacement"),
        ill_typed(command, "trigger an object", with(args, "trigger", Json::object()), "trigger"),
        refused("blank trigger", with(args, "trigger", " "), kInvalid),
        refused("81-character trigger", with(args, "trigger", repeat("t", 81)), kInvalid),
        refused("4001-character replacement", with(args, "replacement", repeat("r", 4001)),
                kInvalid),
        sent("trimmed, as expansion", with(with(args, "trigger", " sig "), "replacement", "\nBye "),
             Json{{"trigger", "sig"}, {"expansion", "Bye"}}),
        sent("80 and 4000",
             with(with(args, "trigger", repeat("t", 80)), "replacement", repeat("r", 4000)),
             Json{{"trigger", repeat("t", 80)}, {"expansion", repeat("r", 4000)}}),
    };
}

// A plain read: no method and no body are set, and the id is the one argument that can be wrong.
CommandCases library_get_organization_content_cases() {
    CommandShape shape{.name = "library_get_organization_content",
                       .args = Json{{"organizationId", kTeamOrg}}};
    shape.path = kContent;
    shape.org = Org::Explicit;  // in the path and in the header
    return CommandCases{shape, org_cases(shape.name, shape.args)};
}

// The organisation goes into the path and stays out of the body, which holds the term alone.
CommandCases library_add_team_term_cases() {
    CommandShape shape{.name = "library_add_team_term",
                       .args = Json{{"organizationId", kTeamOrg}, {"term", "Word"}}};
    shape.method = "POST";
    shape.path = kContent + "/dictionary";
    shape.body = Json{{"term", "Word"}};
    shape.org = Org::Explicit;
    shape.unsupported_on_404 = true;
    auto cases = join(org_cases(shape.name, shape.args), team_term_cases(shape.name, shape.args));
    // A correct id cut one character short, so it differs from a good one in nothing but its
    // length.
    cases.push_back(refused("35-character organisation",
                            with(shape.args, "organizationId", kTeamOrg.substr(0, 35)), kInvalid));
    return CommandCases{shape, cases};
}

// Team entries are changed with PATCH, personal ones with PUT. Two ids go into the path here, and
// each gets its own set of refusals while the other stays valid.
CommandCases library_update_team_term_cases() {
    CommandShape shape{
        .name = "library_update_team_term",
        .args = Json{{"organizationId", kTeamOrg}, {"entryId", kEntry}, {"term", "Word"}}};
    shape.method = "PATCH";
    shape.path = kContent + "/dictionary/" + kEntry;
    shape.body = Json{{"term", "Word"}};
    shape.org = Org::Explicit;
    return CommandCases{shape,
                        join(org_cases(shape.name, shape.args), entry_cases(shape.name, shape.args),
                             team_term_cases(shape.name, shape.args))};
}

// Both arguments end up in the path and no body is set, so the id refusals are all there is to
// try.
CommandCases library_delete_team_term_cases() {
    CommandShape shape{.name = "library_delete_team_term",
                       .args = Json{{"organizationId", kTeamOrg}, {"entryId", kEntry}}};
    shape.method = "DELETE";
    shape.path = kContent + "/dictionary/" + kEntry;
    shape.org = Org::Explicit;
    return CommandCases{
        shape, join(org_cases(shape.name, shape.args), entry_cases(shape.name, shape.args))};
}

// The arguments say "replacement" while the body says "expansion"; the two must not be brought
// into line with each other.
CommandCases library_add_team_snippet_cases() {
    CommandShape shape{
        .name = "library_add_team_snippet",
        .args = Json{{"organizationId", kTeamOrg}, {"trigger", "sig"}, {"replacement", "Bye"}}};
    shape.method = "POST";
    shape.path = kContent + "/snippets";
    shape.body = Json{{"trigger", "sig"}, {"expansion", "Bye"}};
    shape.org = Org::Explicit;
    shape.unsupported_on_404 = true;
    return CommandCases{
        shape, join(org_cases(shape.name, shape.args), team_snippet_cases(shape.name, shape.args))};
}

// Of the four arguments two go into the path and two into the body. The three joined lists follow
// that split: organisation, entry, then the snippet texts.
CommandCases library_update_team_snippet_cases() {
    CommandShape shape{.name = "library_update_team_snippet",
                       .args = Json{{"organizationId", kTeamOrg},
                                    {"entryId", kEntry},
                                    {"trigger", "sig"},
                                    {"replacement", "Bye"}}};
    shape.method = "PATCH";
    shape.path = kContent + "/snippets/" + kEntry;
    shape.body = Json{{"trigger", "sig"}, {"expansion", "Bye"}};
    shape.org = Org::Explicit;
    return CommandCases{shape,
                        join(org_cases(shape.name, shape.args), entry_cases(shape.name, shape.args),
                             team_snippet_cases(shape.name, shape.args))};
}

// The counterpart of deleting a team term, with the same two id checks under the snippets path.
CommandCases library_delete_team_snippet_cases() {
    CommandShape shape{.name = "library_delete_team_snippet",
                       .args = Json{{"organizationId", kTeamOrg}, {"entryId", kEntry}}};
    shape.method = "DELETE";
    shape.path = kContent + "/snippets/" + kEntry;
    shape.org = Org::Explicit;
    return CommandCases{
        shape, join(org_cases(shape.name, shape.args), entry_cases(shape.name, shape.args))};
}

// The organisation is not an argument of the preference commands, so they use Selected where the
// content commands above, which are given an id, use Explicit.
CommandCases library_get_team_preferences_cases() {
    CommandShape shape{.name = "library_get_team_preferences"};
    shape.path = "/api/v1/library/team-preferences";
    shape.org = Org::Selected;
    shape.unsupported_on_404 = true;
    return CommandCases{shape, {sent("no arguments", Json::object(), std::nullopt)}};
}

// The argument names are in camel case and the body keys in snake case, so each of the three keys
// is renamed while its value goes through unchanged.
CommandCases library_set_team_preferences_cases() {
    // Two different ids in a fixed order, to show that the list is sent in the order it was given.
    const Json ids = Json::array({kEntry, kTeamOrg});
    CommandShape shape{.name = "library_set_team_preferences",
                       .args = Json{{"teamEnabled", true},
                                    {"disabledTermIds", ids},
                                    {"disabledSnippetIds", Json::array()}}};
    shape.method = "PUT";
    shape.path = "/api/v1/library/team-preferences";
    shape.body = Json{{"team_enabled", true},
                      {"disabled_term_ids", ids},
                      {"disabled_snippet_ids", Json::array()}};
    shape.org = Org::Selected;
    shape.unsupported_on_404 = true;
    // One id repeated 2000 times: duplicates are neither refused nor merged, and the expected body
    // holds all 2000 of them.
    Json two_thousand = Json::array();
    for (int i = 0; i < 2000; ++i) two_thousand.push_back(kEntry);
    Json two_thousand_one = two_thousand;
    two_thousand_one.push_back(kEntry);
    // The limit of 2000 applies to each list by itself: the accepted case sends 4000 ids in all.
    // Either list with 2001 is refused while the other is still small. Empty lists are valid and
    // are sent as empty arrays, not left out.
    std::vector<ArgCase> cases{
        missing(shape.name, without(shape.args, "teamEnabled"), "teamEnabled"),
        missing(shape.name, without(shape.args, "disabledTermIds"), "disabledTermIds"),
        missing(shape.name, without(shape.args, "disabledSnippetIds"), "disabledSnippetIds"),
        ill_typed(shape.name, "teamEnabled a number", with(shape.args, "teamEnabled", 1),
                  "teamEnabled"),
        ill_typed(shape.name, "an id a number",
                  with(shape.args, "disabledTermIds", Json::array({1})), "disabledTermIds"),
        ill_typed(shape.name, "ids an object",
                  with(shape.args, "disabledSnippetIds", Json::object()), "disabledSnippetIds"),
        refused("2001 term ids", with(shape.args, "disabledTermIds", two_thousand_one), kInvalid),
        refused("2001 snippet ids", with(shape.args, "disabledSnippetIds", two_thousand_one),
                kInvalid),
        sent("2000 ids in each list",
             Json{{"teamEnabled", false},
                  {"disabledTermIds", two_thousand},
                  {"disabledSnippetIds", two_thousand}},
             Json{{"team_enabled", false},
                  {"disabled_term_ids", two_thousand},
                  {"disabled_snippet_ids", two_thousand}}),
        sent("empty lists",
             Json{{"teamEnabled", true},
                  {"disabledTermIds", Json::array()},
                  {"disabledSnippetIds", Json::array()}},
             Json{{"team_enabled", true},
                  {"disabled_term_ids", Json::array()},
                  {"disabled_snippet_ids", Json::array()}}),
    };
    // The term list puts the malformed id after a good one, so a check that stopped at the first
    // element would miss it. The snippet list holds just the malformed id, which shows that the
    // second list is checked as well.
    for (const auto& [name, id] : bad_uuids()) {
        cases.push_back(refused("term id " + name,
                                with(shape.args, "disabledTermIds", Json::array({kEntry, id})),
                                kInvalid));
        cases.push_back(refused("snippet id " + name,
                                with(shape.args, "disabledSnippetIds", Json::array({id})),
                                kInvalid));
    }
    return CommandCases{shape, cases};
}

// ---- brain ----

const std::string kUnknown = brain_text("unknown_entry");

// The two commands that take an id share one rule for it and differ in where it goes: `query` true
// expects it as the pair "id=..." on a fixed path, false expects it as the last part of the wiki
// path.
std::vector<ArgCase> id_cases(const std::string& command, bool query) {
    const Json args{{"id", kBrainId}};
    // Builds the accepted cases for both places, so that each id is tried in the very form its
    // command sends. The id is joined on without any escaping, which works because the accepted
    // characters need none.
    auto sent_id = [&](const std::string& name, const std::string& id) {
        return query ? sent(name, Json{{"id", id}}, std::nullopt, "/api/v1/brain/entry", "id=" + id)
                     : sent(name, Json{{"id", id}}, std::nullopt, "/api/v1/brain/wiki/" + id);
    };
    // An accepted id has 4 to 2200 characters from letters, digits, hyphen and underscore. The
    // refused signs include those that would change the path or the query, such as slash, question
    // mark, ampersand and percent. "abcd\n" would be valid without its line feed, so the check has
    // to cover the whole text up to its very end.
    return {
        missing(command, Json::object(), "id"),
        ill_typed(command, "id a number", Json{{"id", 1234}}, "id"),
        ill_typed(command, "id null", Json{{"id", nullptr}}, "id"),
        refused("3 characters", Json{{"id", "abc"}}, kUnknown),
        refused("2201 characters", Json{{"id", repeat("a", 2201)}}, kUnknown),
        refused("a dot", Json{{"id", "abc.def"}}, kUnknown),
        refused("a slash", Json{{"id", "abc/def"}}, kUnknown),
        refused("dot dot", Json{{"id", "../../x"}}, kUnknown),
        refused("a space", Json{{"id", "abc def"}}, kUnknown),
        refused("a query", Json{{"id", "abcd?id=x"}}, kUnknown),
        refused("an ampersand", Json{{"id", "abcd&x=1"}}, kUnknown),
        refused("percent", Json{{"id", "abc%2F"}}, kUnknown),
        refused("non-ASCII", Json{{"id", "abc\xC3\xA9"}}, kUnknown),
        refused("line feed", Json{{"id", "abcd\n"}}, kUnknown),
        sent_id("4 characters", "a-_9"),
        sent_id("2200 characters", repeat("Z", 2200)),
    };
}

// The one brain command with the kind Access; the others that follow are of kind Brain.
CommandCases brain_access_cases() {
    CommandShape shape{.name = "brain_access"};
    shape.kind = Kind::Access;
    shape.path = "/api/v1/brain/access";
    return CommandCases{shape, {sent("no arguments", Json::object(), std::nullopt)}};
}

// Takes no arguments and sets no query, so the plain call is its single case.
CommandCases brain_overview_cases() {
    CommandShape shape{.name = "brain_overview"};
    shape.kind = Kind::Brain;
    shape.path = "/api/v1/brain";
    return CommandCases{shape, {sent("no arguments", Json::object(), std::nullopt)}};
}

// Reads the bare wiki path; an article is reached by adding a slash and its id to the same path.
CommandCases brain_wiki_index_cases() {
    CommandShape shape{.name = "brain_wiki_index"};
    shape.kind = Kind::Brain;
    shape.path = "/api/v1/brain/wiki";
    return CommandCases{shape, {sent("no arguments", Json::object(), std::nullopt)}};
}

// The false passed to the id cases must match the path built here. With true they would expect the
// query form that belongs to brain_entry.
CommandCases brain_wiki_article_cases() {
    CommandShape shape{.name = "brain_wiki_article", .args = Json{{"id", kBrainId}}};
    shape.kind = Kind::Brain;
    shape.path = "/api/v1/brain/wiki/" + kBrainId;  // in the path, no query
    return CommandCases{shape, id_cases(shape.name, false)};
}

// The query is written without a leading question mark, in the same form that id_cases expects for
// its accepted ids.
CommandCases brain_entry_cases() {
    CommandShape shape{.name = "brain_entry", .args = Json{{"id", kBrainId}}};
    shape.kind = Kind::Brain;
    shape.path = "/api/v1/brain/entry";  // the id as the query pair, never in the path
    shape.query = "id=" + kBrainId;
    return CommandCases{shape, id_cases(shape.name, true)};
}

}  // namespace

// The list is kept by hand: a new table function has to be added here, or command_cases will not
// find it. The tables are built afresh on each call, so a caller may change its copy freely.
std::vector<CommandCases> all_command_cases() {
    return {
        library_get_cases(),
        library_add_term_cases(),
        library_update_term_cases(),
        library_delete_term_cases(),
        library_add_snippet_cases(),
        library_update_snippet_cases(),
        library_delete_snippet_cases(),
        library_set_pack_cases(),
        library_set_pack_snippets_cases(),
        library_reset_pack_cases(),
        library_import_cases(),
        library_get_organization_content_cases(),
        library_add_team_term_cases(),
        library_update_team_term_cases(),
        library_delete_team_term_cases(),
        library_add_team_snippet_cases(),
        library_update_team_snippet_cases(),
        library_delete_team_snippet_cases(),
        library_get_team_preferences_cases(),
        library_set_team_preferences_cases(),
        brain_access_cases(),
        brain_overview_cases(),
        brain_wiki_index_cases(),
        brain_wiki_article_cases(),
        brain_entry_cases(),
    };
}

// Searches the full list from the front by exact name and returns the first match.
CommandCases command_cases(const std::string& name) {
    // The loop keeps the temporary vector alive while it runs, and the return copies the element
    // out, so the result does not depend on the vector after that.
    for (auto& c : all_command_cases())
        if (c.shape.name == name) return c;
    // ADD_FAILURE marks the running test as failed but does not stop it, so a value still has to
    // be returned; the caller gets an empty one.
    ADD_FAILURE() << "no table for " << name;
    return {};
}

}  // namespace quillmorne::testing

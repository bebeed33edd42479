#pragma once
// The reference of the commands for people who drive the app over its
// protocol: each row's name, how it runs, its arguments and its answer. The
// README's command reference is this text; a test keeps the two equal and
// every row of the table described.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "commands/table.h"

namespace quillmorne::commands {

struct CommandDoc {
    std::string_view name;
    // Keys of the argument object: "key (kind)", "?" after the kind when the
    // key may be missing or null; empty for none.
    std::string_view arguments;
    // The answer's JSON shape (see shape_mismatch), then what it means.
    std::string_view shape;
    std::string_view answer;
};

std::span<const CommandDoc> command_docs();

// Whether `value` has `shape`; the reason when it does not. Shapes:
//   null, bool, text, integer, number, JSON (any value)
//   [S]            an array whose items have shape S
//   {a, b?, c: S}  an object with exactly these members: "?" when it may be
//                  missing, ": S" a member's shape (any value without it);
//                  a last "..." allows further members
//   S | T          either
std::optional<std::string> shape_mismatch(std::string_view shape, const util::Json& value);

// The Markdown table: one row per command of `table`, by name, with its mode
// from the table and its description from command_docs() ("(undocumented)"
// where there is none): the answer's shape, then what it means.
std::string reference_markdown(const CommandTable& table);

}  // namespace quillmorne::commands

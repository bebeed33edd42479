#pragma once
// The reference of the commands for people who drive the app over its
// protocol: each row's name, how it runs, its arguments and its answer. The
// README's command reference is this text; a test keeps the two equal and
// every row of the table described.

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
    std::string_view answer;
};

std::span<const CommandDoc> command_docs();

// The Markdown table: one row per command of `table`, by name, with its mode
// from the table and its description from command_docs() ("(undocumented)"
// where there is none).
std::string reference_markdown(const CommandTable& table);

}  // namespace quillmorne::commands

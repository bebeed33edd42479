#pragma once
// The codes of the plain error texts. Most failures reach the pages as
// "quillmorne_error:{area}:{code}" texts already; some commands answer plain
// texts of their own (the store, sign-in, the login item, updates, consent),
// and those texts stay exactly as they are in the answer. This table is the
// one place that gives each such text the code a page branches on: the
// dispatcher sends the code beside the text (Responder::reject_with_code),
// so no page ever reads an error's prose.
//
// scripts/check-error-codes reads this file: every code here needs a
// sentence in the pages' five languages, and every text here must still be
// produced somewhere in src/ (a reworded text fails the check instead of
// silently losing its code).

#include <optional>
#include <string>
#include <string_view>

namespace quillmorne::commands {

// The code of a command's plain failure text, or none: a text that is
// already a code, or one that no page tells apart (the pages show their
// general sentence for it).
std::optional<std::string> error_code_for(std::string_view command, std::string_view text);

}  // namespace quillmorne::commands

#pragma once
// How every backend routes one call from a page: the shell's own operations
// ("<facility>:<operation>", e.g. "window:show") pass the page access list
// before the backend looks for them; the program's own commands (no ':') go to
// Handlers::invoke, for pages of the app's own origin only (unless the access
// list asks for a grant on them too). Refusals and unknown names are answered
// here through the call's responder.

#include <string>
#include <string_view>

#include "shell/operations.h"
#include "shell/shell.h"

namespace quillmorne::shell {

// Routes one page call on the thread that delivers it (the main thread in
// every backend). A call without a responder is dropped: nobody could read
// its answer. An empty webview label means the window's own; a window holds
// one web view, labelled as the window, so any other label is refused.
// Shell operations go to the one dispatcher (shell/operations.h) with the
// backend's hooks.
void route_page_call(App& app, const Handlers& handlers, Invocation call, OperationHooks& hooks);

// A name with a ':' is a shell operation; the program's commands have none.
bool is_shell_operation(std::string_view name);

// The shell's own error texts, and the codes the pages get beside them (a
// page shows such a feature as unavailable).
inline constexpr const char* kNotFoundCode = "quillmorne_error:shell:not_found";
inline constexpr const char* kNotAllowedCode = "quillmorne_error:shell:not_allowed";
inline constexpr const char* kUnavailableCode = "quillmorne_error:shell:unavailable";
std::string refusal_message(std::string_view name);            // "<name> not allowed"
std::string command_not_found_message(std::string_view name);  // "command <name> not found"
std::string operation_unavailable_message(std::string_view operation);

}  // namespace quillmorne::shell

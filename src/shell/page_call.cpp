#include "shell/page_call.h"

#include "util/text.h"

namespace quillmorne::shell {

bool is_shell_operation(std::string_view name) { return name.find(':') != std::string_view::npos; }

std::string refusal_message(std::string_view name) { return util::excerpt(name) + " not allowed"; }

std::string command_not_found_message(std::string_view name) {
    return "command " + util::excerpt(name) + " not found";
}

std::string operation_unavailable_message(std::string_view operation) {
    return "operation " + util::excerpt(operation) + " is not available in this shell";
}

void route_page_call(App& app, const Handlers& handlers, Invocation call, OperationHooks& hooks) {
    // Kept aside: the call itself moves into the program's handler, which
    // gives it back unanswered when the name is not one of its commands.
    const auto responder = call.responder;
    if (!responder) return;
    if (call.webview_label.empty()) call.webview_label = call.window_label;
    // Only a page of a window that exists can call: a label that names no
    // window (the empty one included) is refused on every backend.
    if (!app.get_window(call.window_label)) {
        responder->reject("no window " + util::excerpt(call.window_label));
        return;
    }
    // A window holds one web view, labelled as the window: a call naming any
    // other comes from no page there.
    if (call.webview_label != call.window_label) {
        responder->reject("no webview " + util::excerpt(call.webview_label) + " in window " +
                          util::excerpt(call.window_label));
        return;
    }

    const AccessList& access = app.context().access;
    const auto allowed = [&] {
        return access.is_allowed(call.command, call.window_label, call.webview_label,
                                 call.local_origin, call.page_url);
    };

    if (is_shell_operation(call.command)) {
        // Checked before the operation is looked for: a misspelt or unknown
        // operation is refused like any other without a grant.
        if (!allowed()) {
            responder->reject_with_code(refusal_message(call.command), kNotAllowedCode);
            return;
        }
        if (!dispatch_operation(app, hooks, call)) {
            responder->reject_with_code(operation_unavailable_message(call.command),
                                        kUnavailableCode);
        }
        return;
    }

    if ((!call.local_origin || access.own_command_check) && !allowed()) {
        responder->reject_with_code(refusal_message(call.command), kNotAllowedCode);
        return;
    }
    const std::string command = call.command;
    if (!handlers.invoke || !handlers.invoke(app, std::move(call))) {
        responder->reject_with_code(command_not_found_message(command), kNotFoundCode);
    }
}

}  // namespace quillmorne::shell

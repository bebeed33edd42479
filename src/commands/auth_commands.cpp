// Rows of the account and service connection. Every row that talks to the
// service or the credential store runs on the blocking pool; the browser
// sign-in holds its row for the whole flow (at most its deadline).

#include "auth/browser.h"
#include "auth/features.h"
#include "auth/password.h"
#include "commands/commands.h"
#include "util/text.h"

namespace quillmorne::commands {
namespace {

// Throws ArgumentError when the state is not registered. The call holds a shared pointer to the
// state, so the reference stays valid while the handler runs but must not be kept beyond it.
auth::AuthState& auth_state(Call& call) { return call.state<auth::AuthState>("auth"); }

// The order of the names matters for the array form: ["u1", null] reads the same as {"subject":
// "u1", "organizationId": null}.
const RecordSpec<auth::TranscriptionContext> kTranscriptionContext{
    "TranscriptionContext", {"subject", "organizationId"}, [](const Fields& f) {
        return auth::TranscriptionContext{f.text("subject"), f.optional_text("organizationId")};
    }};

Answer status_answer(const util::Result<auth::AuthStatus>& status) {
    if (!status) return Answer::failure(Json(status.error()));
    return Answer::success(status->to_json());
}

}  // namespace

void register_auth_commands(CommandTable& table) {
    // The rows that wait on the service share its part of the blocking pool.
    const RowOptions service = service_row();
    table.add("auth_get_session", Mode::Blocking,
              [](Call& call) { return Answer::success(auth_state(call).get_session().to_json()); });
    table.add("auth_clear_session", Mode::Blocking,
              [](Call& call) { return Answer::from(auth_state(call).sign_out()); });
    // Kept off the blocking pool, where the sign-in it is meant to cancel occupies its row for the
    // whole flow.
    table.add("auth_cancel_browser", Mode::Async, [](Call& call) {
        auth_state(call).cancel_browser();
        return Answer::success();
    });
    table.add("auth_begin_browser", Mode::Blocking, [](Call& call) {
        const bool open_browser = call.optional_boolean("openBrowser").value_or(false);
        // A missing or null provider stays empty and is passed on that way; only a name that
        // parse_provider does not know is refused.
        std::optional<auth::SignInProvider> provider;
        if (auto name = call.optional_text("provider")) {
            provider = auth::parse_provider(*name);
            // Thrown rather than returned, so it reaches the dispatcher the same way as the
            // failures of the call's own readers.
            if (!provider)
                throw ArgumentError(
                    invalid_args_error(call.command(), "provider",
                                       "unknown variant `" + util::excerpt(*name) +
                                           "`, expected one of `google`, `apple`, `microsoft`"));
        }
        // The local shared pointer keeps the channel alive for the whole sign-in, which receives
        // it only by reference.
        auto on_ready = call.channel("onReady");
        auto& auth = auth_state(call);
        return status_answer(auth::begin_browser_sign_in(auth, provider, open_browser, *on_ready));
    });
    table.add(
        "auth_sign_in_email", Mode::Blocking,
        [](Call& call) {
            // Read in separate statements because the order in which the arguments of one function
            // call are evaluated is unspecified. This way a bad email is reported before a bad
            // password.
            auto email = call.text("email");
            auto password = call.text("password");
            return status_answer(auth::sign_in_email(auth_state(call), email, password));
        },
        service);
    table.add(
        "auth_portal_providers", Mode::Blocking,
        [](Call& call) {
            // Needs only the dependencies, not the session, as does check_backend_connection
            // below.
            return Answer::from(auth::auth_portal_providers(auth_state(call).deps()));
        },
        service);
    table.add(
        "auth_list_devices", Mode::Blocking,
        [](Call& call) { return Answer::from(auth::auth_list_devices(auth_state(call))); },
        service);
    table.add(
        "auth_revoke_device", Mode::Blocking,
        [](Call& call) {
            auto id = call.text("id");
            return Answer::from(auth::auth_revoke_device(auth_state(call), id));
        },
        service);
    table.add(
        "check_backend_connection", Mode::Blocking,
        [](Call& call) {
            return Answer::from(auth::check_backend_connection(auth_state(call).deps()));
        },
        service);
    table.add(
        "get_transcription_context", Mode::Blocking,
        [](Call& call) {
            return Answer::from(auth::get_transcription_context(auth_state(call), call.app()));
        },
        service);
    table.add(
        "auth_select_organization", Mode::Blocking,
        [](Call& call) {
            // Missing or null is valid here and means no organization, whereas
            // organization_get_defaults requires the id.
            auto id = call.optional_text("organizationId");
            return Answer::from(auth::select_organization(auth_state(call), call.app(), id));
        },
        service);
    table.add(
        "create_http_session", Mode::Blocking,
        [](Call& call) {
            // Without a context the ticket is for the current account. With one, the request fails
            // if its subject is no longer the one signed in, and a malformed context fails before
            // a ticket is requested.
            auto context = call.optional_record("context", kTranscriptionContext);
            return Answer::from(auth::create_http_session(auth_state(call), call.app(), context));
        },
        service);
    table.add(
        "create_websocket_session", Mode::Blocking,
        [](Call& call) {
            return Answer::from(auth::create_websocket_session(auth_state(call), call.app()));
        },
        service);
    table.add(
        "organization_get_defaults", Mode::Blocking,
        [](Call& call) {
            auto id = call.text("organizationId");
            return Answer::from(auth::organization_get_defaults(auth_state(call), call.app(), id));
        },
        service);
}

}  // namespace quillmorne::commands

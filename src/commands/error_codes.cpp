/*
 * Turns a command's plain failure text into a fixed code by walking one constant table from top to
 * bottom. Each row holds a text, how to compare it, the code it yields and, for some rows, the one
 * command it applies to. error_code_for skips rows bound to another command, compares the rest and
 * returns the code of the first hit, or nothing after the last row. The order of the rows is
 * therefore part of the result, while the lookup itself changes no state, so the same command and
 * text give the same code each time.
 */
#include "commands/error_codes.h"

#include <array>

namespace quillmorne::commands {
namespace {

// Exact needs the whole text to be equal. Prefix is for texts whose tail varies, such as a reason
// or a path after the colon, and it also hits when nothing follows the prefix. Both compare byte
// by byte, so case, spaces and a final full stop count.
enum class Match { Exact, Prefix };

// One row of kTable. The views point at string literals, which live as long as the program, so the
// table can be a compile-time constant that owns no memory. A row that leaves out the fourth value
// gets the default below and applies to any command.
struct CodedText {
    Match match;
    // Compared as raw bytes, so umlauts are spelled as their UTF-8 bytes: \xC3\xA4 is one letter.
    // A hex escape swallows the hex digits after it, so a letter from a to f or a digit directly
    // behind one needs the literal split in two at that point.
    std::string_view text;
    // Several rows may share a code: the different keychain texts, for example, lead to the same
    // one, so a page cannot tell them apart by code.
    std::string_view code;
    // Only for this command's answers (empty: any command's); short texts
    // that could mean something else elsewhere are bound to their command.
    std::string_view command = {};
};

// First match wins: an exact text before a prefix that also covers it.
constexpr std::array kTable = {
    // E-mail sign-in.
    CodedText{Match::Exact, "email_sign_in:credentials", "quillmorne_error:sign_in:credentials"},
    CodedText{Match::Prefix, "email_sign_in:", "quillmorne_error:sign_in:unavailable"},
    CodedText{Match::Exact, "Sign-in service unavailable", "quillmorne_error:sign_in:unavailable"},
    // Browser sign-in.
    CodedText{Match::Prefix, "Browser sign-in ", "quillmorne_error:sign_in:browser"},
    CodedText{Match::Exact, "Could not start browser sign-in", "quillmorne_error:sign_in:browser"},
    CodedText{Match::Exact, "Could not prepare browser sign-in",
              "quillmorne_error:sign_in:browser"},
    CodedText{Match::Exact, "Sign-in was declined", "quillmorne_error:sign_in:browser"},
    CodedText{Match::Exact, "Too many invalid browser callbacks",
              "quillmorne_error:sign_in:browser"},
    // The service's sign-in answers that cannot be used.
    CodedText{Match::Exact, "Invalid authentication response", "quillmorne_error:sign_in:answer"},
    CodedText{Match::Exact, "Invalid sign-in response", "quillmorne_error:sign_in:answer"},
    CodedText{Match::Exact, "Invalid sign-in address", "quillmorne_error:sign_in:answer"},
    CodedText{Match::Exact, "Incomplete authentication response",
              "quillmorne_error:sign_in:answer"},
    CodedText{Match::Exact, "Authentication response too large", "quillmorne_error:sign_in:answer"},
    CodedText{Match::Exact, "Account identity verification failed",
              "quillmorne_error:sign_in:answer"},
    CodedText{Match::Exact, "Authentication environment is incomplete",
              "quillmorne_error:sign_in:answer"},
    CodedText{Match::Exact, "Session expired", "quillmorne_error:sign_in:expired"},
    CodedText{Match::Exact, "Stored sign-in is invalid", "quillmorne_error:sign_in:stored"},
    // The keychain.
    CodedText{Match::Exact, "Could not access the system credential store",
              "quillmorne_error:keychain:failed"},
    CodedText{Match::Exact, "Could not read the system credential store",
              "quillmorne_error:keychain:failed"},
    CodedText{Match::Exact, "Could not store sign-in in the system credential store",
              "quillmorne_error:keychain:failed"},
    CodedText{Match::Exact, "Could not remove sign-in from the system credential store",
              "quillmorne_error:keychain:failed"},
    // The connection to the service.
    CodedText{Match::Exact, "Could not initialize secure connection",
              "quillmorne_error:secure_connection:failed"},
    CodedText{Match::Prefix,
              "quillmorne server unavailable: ", "quillmorne_error:server_unreachable:unavailable"},
    CodedText{Match::Prefix, "quillmorne server rejected the connection (",
              "quillmorne_error:server_internal:rejected"},
    CodedText{Match::Exact, "quillmorne server does not support HTTPS-only transcription",
              "quillmorne_error:server_internal:no_https_transcription"},
    CodedText{Match::Exact, "quillmorne server returned an invalid session ticket",
              "quillmorne_error:server_internal:invalid_ticket"},
    CodedText{Match::Exact, "invalid WebSocket path",
              "quillmorne_error:server_internal:invalid_ticket"},
    // Transcription tickets.
    CodedText{Match::Exact,
              "Die Anmeldung hat sich ge\xC3\xA4ndert. Bitte die Aufnahme neu starten.",
              "quillmorne_error:transcription:account_changed"},
    CodedText{Match::Exact, "Ung\xC3\xBCltige Organisationskennung.",
              "quillmorne_error:transcription:invalid_organization"},
    // Microphone comparison.
    CodedText{Match::Prefix, "Microphone comparison ", "quillmorne_error:mic:compare",
              "score_microphones"},
    // Start at login.
    CodedText{Match::Exact, "login item requires approval in System Settings",
              "quillmorne_error:login_item:approval"},
    CodedText{Match::Prefix, "login item ", "quillmorne_error:login_item:failed"},
    CodedText{Match::Exact, "Autostart konnte nicht ge\xC3\xA4ndert werden",
              "quillmorne_error:login_item:failed"},
    CodedText{Match::Exact, "Autostartstatus nicht verf\xC3\xBCgbar",
              "quillmorne_error:login_item:failed"},
    CodedText{Match::Exact, "SMAppService requires macOS 13",
              "quillmorne_error:login_item:unavailable"},
    CodedText{Match::Exact, "SMAppService.mainAppService unavailable",
              "quillmorne_error:login_item:unavailable"},
    // The consent notice in a call.
    CodedText{Match::Exact, "no_call", "quillmorne_error:consent:no_call", "meeting_post_consent"},
    CodedText{Match::Exact, "unsupported", "quillmorne_error:consent:unsupported",
              "meeting_post_consent"},
    CodedText{Match::Exact, "failed:message", "quillmorne_error:consent:message",
              "meeting_post_consent"},
    CodedText{Match::Exact, "failed:accessibility", "quillmorne_error:consent:accessibility",
              "meeting_post_consent"},
    CodedText{Match::Exact, "failed:activate", "quillmorne_error:consent:activate",
              "meeting_post_consent"},
    CodedText{Match::Exact, "failed:field", "quillmorne_error:consent:field",
              "meeting_post_consent"},
    // Installing an update.
    CodedText{Match::Exact, "recording", "quillmorne_error:updates:recording",
              "updates_install_now"},
    CodedText{Match::Exact, "nothing_staged", "quillmorne_error:updates:nothing_staged",
              "updates_install_now"},
    CodedText{Match::Exact, "install_failed", "quillmorne_error:updates:install_failed",
              "updates_install_now"},
    // Files of recordings on this Mac.
    CodedText{Match::Prefix, "recording folder: ", "quillmorne_error:storage:failed"},
    CodedText{Match::Prefix, "frame folder: ", "quillmorne_error:storage:failed"},
    CodedText{Match::Prefix, "frames: ", "quillmorne_error:storage:failed"},
    CodedText{Match::Prefix, "audio.pcm: ", "quillmorne_error:storage:failed"},
    CodedText{Match::Prefix, "flac: ", "quillmorne_error:storage:failed"},
    CodedText{Match::Prefix, "flac write: ", "quillmorne_error:storage:failed"},
    CodedText{Match::Prefix, "cannot create ", "quillmorne_error:storage:failed"},
    CodedText{Match::Prefix, "cannot open ", "quillmorne_error:storage:failed"},
    CodedText{Match::Prefix, "cannot read ", "quillmorne_error:storage:failed"},
    CodedText{Match::Prefix, "cannot replace ", "quillmorne_error:storage:failed"},
    CodedText{Match::Prefix, "cannot move ", "quillmorne_error:storage:failed"},
    CodedText{Match::Prefix, "cannot prepare ", "quillmorne_error:storage:failed"},
    // Screen stills of a meeting.
    CodedText{Match::Exact, "screenshot timed out", "quillmorne_error:timeout:screen"},
    CodedText{Match::Exact, "shareable content timed out", "quillmorne_error:timeout:screen"},
};

}  // namespace

// Scans kTable from the top and stops at the first row that fits both command and text. For
// example, "email_sign_in:credentials" hits its exact row and gets the credentials code, while
// "email_sign_in:timeout" falls through to the prefix row below it and gets the unavailable code.
// With those two rows swapped, the prefix would take both. The same holds for the exact "login
// item requires approval in System Settings" row, which must stay above the "login item " prefix.
std::optional<std::string> error_code_for(std::string_view command, std::string_view text) {
    for (const auto& entry : kTable) {
        // A row bound to another command is passed over, not taken as a final miss, because a
        // later row may still fit. "recording" from updates_install_now gets its updates code; the
        // same word from another command matches no row and ends with no code.
        if (!entry.command.empty() && entry.command != command) continue;
        // substr cuts at the end of a shorter text instead of failing, so a text shorter than the
        // prefix just compares unequal: "login item" has 10 characters and misses the 11-character
        // prefix "login item ", which ends in a space.
        const bool hit = entry.match == Match::Exact
                             ? text == entry.text
                             : text.substr(0, entry.text.size()) == entry.text;
        // Copies the code into a string the caller owns. Returning here is what makes the first
        // match win.
        if (hit) return std::string(entry.code);
    }
    // A near miss ends here as well: "Session expired." with a full stop is not equal to the
    // "Session expired" row and gets no code. An empty text also ends here, as no row has an empty
    // text to compare with.
    return std::nullopt;
}

}  // namespace quillmorne::commands

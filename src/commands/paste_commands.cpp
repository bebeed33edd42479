// Rows of text insertion.

#include "commands/commands.h"
#include "inject/text_insertion.h"

namespace quillmorne::commands {

void register_paste_commands(CommandTable& table) {
    // A delivery waits for activation, focus and the pick-up (up to about
    // two seconds): a blocking row, so no command worker waits on it. Its
    // lane keeps deliveries in call order and holds one blocking thread at
    // most, however many texts wait.
    table.add(
        "paste_text", Mode::Blocking,
        [](Call& call) {
            auto text = call.text("text");
            // The page's probed target: process ids as text under their wire names.
            auto app_text = call.optional_text("hwnd");
            auto focus_text = call.optional_text("focusHwnd");
            auto restore = call.optional_boolean("restoreClipboard");
            auto target_pid = call.optional_i32("targetPid");
            const auto probed = inject::read_probed_target(app_text, focus_text);
            auto& inserter = call.state<inject::TextInserter>("inserter");
            // A blocking row may wait for the target to take the text.
            auto outcome = inserter.paste_entry(text, probed, restore, target_pid, call.app(),
                                                inject::TextInserter::Wait::ForPickup);
            return Answer::success(inject::to_json(outcome));
        },
        RowOptions{"paste"});
}

}  // namespace quillmorne::commands

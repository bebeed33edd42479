// Rows of the dictation overlay: the pages present, update and hide the
// bubble; the overlay page reports readiness, render acknowledgements and
// its hit regions.

#include "commands/commands.h"
#include "window/overlay.h"

namespace quillmorne::commands {
namespace {

const RecordSpec<window::HitRegion>& hit_region_spec() {
    static const RecordSpec<window::HitRegion> spec{
        "HitRegion", {"x", "y", "width", "height"}, [](const Fields& f) {
            return window::HitRegion{f.number("x"), f.number("y"), f.number("width"),
                                     f.number("height")};
        }};
    return spec;
}

}  // namespace

void register_overlay_commands(CommandTable& table) {
    using window::Overlay;
    // Show, update and hide of the bubble run one at a time in call order, so
    // the events of one show keep the order the page gave them.
    const RowOptions in_order{"overlay"};

    table.add(
        "present_overlay", Mode::Async,
        [](Call& call) {
            Json data = call.any("data");
            auto& overlay = call.state<Overlay>("windowState");
            overlay.present(call.app(), std::move(data));
            return Answer::success();
        },
        in_order);

    table.add(
        "update_overlay_state", Mode::Async,
        [](Call& call) {
            Json data = call.any("data");
            auto& overlay = call.state<Overlay>("windowState");
            overlay.update(call.app(), std::move(data));
            return Answer::success();
        },
        in_order);

    table.add(
        "hide_overlay", Mode::Async,
        [](Call& call) {
            auto& overlay = call.state<Overlay>("windowState");
            overlay.hide(call.app());
            return Answer::success();
        },
        in_order);

    table.add("overlay_ready", Mode::Sync, [](Call& call) {
        auto& overlay = call.state<Overlay>("windowState");
        return Answer::from(overlay.ready(call.app(), call.invocation().window_label));
    });

    table.add("overlay_render_ack", Mode::Sync, [](Call& call) {
        Json data = call.any("data");
        auto& overlay = call.state<Overlay>("windowState");
        return Answer::from(overlay.render_ack(call.app(), call.invocation().window_label, data));
    });

    table.add("overlay_hit_regions", Mode::Sync, [](Call& call) {
        auto regions = call.records("regions", hit_region_spec());
        auto& overlay = call.state<Overlay>("windowState");
        return Answer::from(
            overlay.hit_regions(call.app(), call.invocation().window_label, std::move(regions)));
    });
}

}  // namespace quillmorne::commands

/*
 * Joins the simulated text applications to a desktop shell in both directions: key and focus
 * events from the shell go into the simulation, and each application's state goes out as a small
 * window. The constructor installs the feeds and the observer, then shows the applications already
 * present. Reports pass through a shared gate that counts the calls in progress, so the destructor
 * can withdraw the shell pointer and wait for the last call.
 */
#include "app/sim_desktop.h"

namespace quillmorne::app {
namespace {

// A password field shows one dot per character, as the field itself would.
std::string shown_text(const platform::sim::TextAppView& view) {
    if (!view.secure) return view.text;
    std::string dots;
    // Skips UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" gives one dot, not two.
    for (unsigned char c : view.text)
        if ((c & 0xC0) != 0x80) dots += "\u2022";
    return dots;
}

}  // namespace

std::string text_window_hint(util::UiLanguage language) {
    switch (language) {
        case util::UiLanguage::De:
            return "Rechte Strg-Taste (statt fn) halten, sprechen, loslassen.";
        case util::UiLanguage::Fr:
            return "Maintenez Ctrl droite (pour fn), parlez, puis rel\u00e2chez.";
        case util::UiLanguage::Es:
            return "Mant\u00e9n pulsado Ctrl derecho (en lugar de fn), habla y suelta.";
        case util::UiLanguage::It:
            return "Tieni premuto Ctrl destro (al posto di fn), parla e rilascia.";
        case util::UiLanguage::En:
            break;
    }
    return "Hold Right Ctrl (for fn), speak, and let go.";
}

SimDesktop::SimDesktop(const platform::sim::SimPlatform& sim, shell::Drivable& drivable,
                       util::UiLanguage language)
    : text_apps_(sim.text_apps), keyboard_(sim.services.keyboard) {
    {
        util::MutexLock lock(gate_->mutex);
        gate_->drivable = &drivable;
    }
    drivable.set_key_feed(platform::sim::kFnStandInKeysym, [this](const shell::RealKey& key) {
        keyboard_.key(key.keysym, key.down);
    });
    drivable.set_app_window_focus_feed(
        [workspace = sim.services.workspace, apps = sim.text_apps](std::int32_t pid) {
            workspace->set_frontmost(pid);
            apps->set_field_focused(pid, true);
        });
    const std::string hint = text_window_hint(language);
    // Held weakly, so that the observer does not keep the gate alive; once the gate is gone a
    // report does nothing.
    std::weak_ptr<Gate> weak = gate_;
    sim.text_apps->set_observer([weak, hint](const platform::sim::TextAppView& view) {
        if (auto gate = weak.lock()) show(*gate, view, hint);
    });
    // Comes after the observer is set: a change in between is then shown twice at worst, never
    // missed.
    for (const auto& view : sim.text_apps->views()) show(*gate_, view, hint);
}

SimDesktop::~SimDesktop() {
    text_apps_->set_observer(nullptr);
    // A report may already hold the gate here. Clearing the pointer turns away later ones, and the
    // wait lets those counted in finish with the shell.
    util::UniqueLock lock(gate_->mutex);
    gate_->drivable = nullptr;
    gate_->idle.wait(lock.native(), [&] {
        gate_->mutex.assert_held();
        return gate_->calls == 0;
    });
}

void SimDesktop::show(Gate& gate, const platform::sim::TextAppView& view, const std::string& hint) {
    shell::Drivable* drivable = nullptr;
    {
        util::MutexLock lock(gate.mutex);
        if (!gate.drivable) return;
        drivable = gate.drivable;
        ++gate.calls;
    }
    // Outside the lock: the shell only queues the change for its loop.
    if (view.present)
        (void)drivable->show_app_window(
            shell::AppWindowView{view.pid, view.name, shown_text(view), hint});
    else
        (void)drivable->remove_app_window(view.pid);
    util::MutexLock lock(gate.mutex);
    if (--gate.calls == 0) gate.idle.notify_all();
}

}  // namespace quillmorne::app

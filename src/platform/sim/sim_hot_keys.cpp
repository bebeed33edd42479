/*
 * Keeps a table of registered key combinations and one handler, and lets a test play the person
 * pressing keys. The handler is installed and combinations are registered on the main thread;
 * press then looks the combination up and hands its id to the handler. The two are independent: a
 * registered key without a handler, or a handler without a matching key, makes press answer false.
 * The state sits behind mutex_, which is released before the handler is called. The World
 * operations check their arguments and then call the same public methods.
 */
#include "platform/sim/sim_hot_keys.h"

#include "util/main_thread.h"
#include "util/thread_annotations.h"

namespace quillmorne::platform::sim {

HotKeyHandler SimHotKeys::install_handler(std::function<void(std::optional<HotKeyId>)> on_pressed) {
    QM_ASSERT_MAIN_THREAD();
    util::MutexLock lock(mutex_);
    // 0 means that nothing was installed, either because failure is scripted or because the single
    // slot is full; a handler already there stays.
    if (fail_install_ || handler_id_ != 0) return 0;
    handler_ = std::move(on_pressed);
    // Ids count up and are not reused, so an old id passed to remove_handler cannot take out a
    // later handler.
    handler_id_ = next_handler_++;
    ++installs_;
    return handler_id_;
}

void SimHotKeys::remove_handler(HotKeyHandler handler) {
    QM_ASSERT_MAIN_THREAD();
    util::MutexLock lock(mutex_);
    if (handler != 0 && handler == handler_id_) {
        handler_id_ = 0;
        handler_ = nullptr;
    }
}

std::int32_t SimHotKeys::register_hot_key(std::uint32_t key_code, std::uint32_t modifiers,
                                          HotKeyId id, HotKeyRef& ref) {
    QM_ASSERT_MAIN_THREAD();
    util::MutexLock lock(mutex_);
    // Both refusals come before ref is written, so on kExistsError the caller's ref keeps its old
    // value. The same key code with other modifiers is a different combination and is accepted.
    if (taken_.count({key_code, modifiers})) return kExistsError;
    for (const auto& [r, k] : keys_)
        if (k.key_code == key_code && k.modifiers == modifiers) return kExistsError;
    ref = next_ref_++;
    keys_[ref] = Registered{key_code, modifiers, id};
    return 0;
}

std::int32_t SimHotKeys::unregister_hot_key(HotKeyRef ref) {
    QM_ASSERT_MAIN_THREAD();
    util::MutexLock lock(mutex_);
    return keys_.erase(ref) ? 0 : -50;
}

bool SimHotKeys::press(std::uint32_t key_code, std::uint32_t modifiers) {
    std::function<void(std::optional<HotKeyId>)> handler;
    std::optional<HotKeyId> id;
    {
        util::MutexLock lock(mutex_);
        // Marking a combination taken does not silence a key registered earlier: taken_ is not
        // looked at here.
        for (const auto& [r, k] : keys_)
            if (k.key_code == key_code && k.modifiers == modifiers) id = k.id;
        if (!id || !handler_) return false;
        // The handler is copied so that it can run after the lock is gone; mutex_ must be free in
        // case it registers or removes a key.
        handler = handler_;
    }
    handler(id);
    return true;
}

bool SimHotKeys::press_unreadable() {
    std::function<void(std::optional<HotKeyId>)> handler;
    {
        util::MutexLock lock(mutex_);
        // No registered key is needed here, only a handler, which receives nullopt in place of an
        // id.
        if (!handler_) return false;
        handler = handler_;
    }
    handler(std::nullopt);
    return true;
}

void SimHotKeys::set_taken(std::uint32_t key_code, std::uint32_t modifiers, bool taken) {
    util::MutexLock lock(mutex_);
    if (taken)
        taken_.insert({key_code, modifiers});
    else
        taken_.erase({key_code, modifiers});
}

void SimHotKeys::fail_install(bool fail) {
    util::MutexLock lock(mutex_);
    fail_install_ = fail;
}

std::vector<SimHotKeys::Registered> SimHotKeys::registered() const {
    util::MutexLock lock(mutex_);
    std::vector<Registered> out;
    // Refs count up, so the list comes out in the order of registration.
    for (const auto& [r, k] : keys_) out.push_back(k);
    return out;
}

bool SimHotKeys::handler_installed() const {
    util::MutexLock lock(mutex_);
    return handler_id_ != 0;
}

int SimHotKeys::handler_installs() const {
    // Counts successful installs only, and removing a handler does not lower it.
    util::MutexLock lock(mutex_);
    return installs_;
}

void SimHotKeys::register_operations(const std::shared_ptr<SimHotKeys>& self, World& world) {
    auto modifiers_of = [](const Json& a) -> util::Result<std::uint32_t> {
        // Absent modifiers mean the default pair, while an explicit 0 is kept as no modifiers.
        if (!a.contains("modifiers")) return kHotKeyControl | kHotKeyOption;
        auto m = args::integer(a, "modifiers");
        if (!m || *m < 0 || *m > 0xFFFF) return util::make_error("modifiers must be 0 .. 65535");
        return static_cast<std::uint32_t>(*m);
    };
    auto key_of = [](const Json& a) -> util::Result<std::uint32_t> {
        auto k = args::integer(a, "keyCode");
        if (!k || *k < 0 || *k > 127) return util::make_error("keyCode must be 0 .. 127");
        return static_cast<std::uint32_t>(*k);
    };
    (void)world.add_operation("hotkeys.press",
                              [self, modifiers_of, key_of](const Json& a) -> util::Result<Json> {
                                  if (auto ok = args::only_keys(a, {"keyCode", "modifiers"}); !ok)
                                      return util::make_error(ok.error());
                                  auto key = key_of(a);
                                  auto mods = modifiers_of(a);
                                  if (!key) return util::make_error(key.error());
                                  if (!mods) return util::make_error(mods.error());
                                  return Json(self->press(*key, *mods));
                              });
    (void)world.add_operation(
        "hotkeys.take", [self, modifiers_of, key_of](const Json& a) -> util::Result<Json> {
            if (auto ok = args::only_keys(a, {"keyCode", "modifiers", "taken"}); !ok)
                return util::make_error(ok.error());
            auto key = key_of(a);
            auto mods = modifiers_of(a);
            if (!key) return util::make_error(key.error());
            if (!mods) return util::make_error(mods.error());
            // The contains test must come first: reading a missing key from a const Json is not
            // allowed.
            if (!a.contains("taken") || !a["taken"].is_boolean())
                return util::make_error("taken must be a boolean");
            self->set_taken(*key, *mods, a["taken"].get<bool>());
            return Json(nullptr);
        });
    (void)world.add_operation("hotkeys.fail_install", [self](const Json& a) -> util::Result<Json> {
        if (!a.is_object() || !a.contains("fail") || !a["fail"].is_boolean())
            return util::make_error("fail must be a boolean");
        self->fail_install(a["fail"].get<bool>());
        return Json(nullptr);
    });
    (void)world.add_operation("hotkeys.registered", [self](const Json&) -> util::Result<Json> {
        Json out = Json::array();
        for (const auto& k : self->registered())
            out.push_back(
                Json{{"keyCode", k.key_code}, {"modifiers", k.modifiers}, {"id", k.id.id}});
        return out;
    });
}

}  // namespace quillmorne::platform::sim

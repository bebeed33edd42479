#pragma once
// Simulated workspace: running applications (with names and icons), the
// frontmost one, bundles on disk (identifier and icon by path), Reduce Motion.
// Icons are solid colours drawn as AppKit would leave them (premultiplied).
//
// Operations (World): "workspace.set_frontmost" {pid|null},
// "workspace.add_app" {pid, name?, bundleId?, terminated?},
// "workspace.remove_app" {pid} (the application quit),
// "workspace.set_bundle" {path, bundleId|null, icon?: [r,g,b,a]|null},
// "workspace.set_reduce_motion" {on},
// "workspace.set_secure_input" {on, pid?, unreadable?} (Secure Input held by
// that pid; `unreadable`: the entry's value is not a 32-bit number),
// "workspace.set_parent" {pid, parent} (the process's parent pid as
// proc_pidinfo reports it),
// "workspace.set_app_details" {pid, executablePath?, bundlePath?,
// refusesActivation?} (an activation request of the app is refused or moves
// it to the front at once).
//
// Threads: any thread (drawing counts whether it ran on the main thread).

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/world.h"
#include "platform/workspace.h"
#include "util/thread_annotations.h"

namespace quillmorne::platform::sim {

// A 64 x 64 solid icon with straight colour (r, g, b) and alpha a, stored
// premultiplied.
DrawnIcon solid_icon(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a);

class SimWorkspace : public Workspace {
  public:
    std::optional<std::int32_t> frontmost_application_pid() override;
    std::vector<RunningApplication> running_applications_with_bundle_id(
        const std::string& bundle_id) override;
    std::optional<std::string> localized_name_for_pid(std::int32_t pid) override;
    std::optional<CfValue> bundle_identifier_at(const std::string& path) override;
    std::optional<DrawnIcon> draw_file_icon(const std::string& path) override;
    std::optional<DrawnIcon> draw_application_icon(std::int32_t pid) override;
    bool reduce_motion() override;
    std::optional<ApplicationDetails> frontmost_application() override;
    bool running_application_exists(std::int32_t pid) override;
    bool activate_application(std::int32_t pid, ActivationStyle style) override;

    struct App {
        std::int32_t pid = 0;
        std::optional<std::string> name;
        std::optional<std::string> bundle_id;
        bool terminated = false;
        std::optional<DrawnIcon> icon;
    };
    // What the context capture and activation read of an application.
    struct AppDetails {
        std::optional<std::string> executable_path;
        std::optional<std::string> bundle_path;
        bool refuses_activation = false;
    };
    void set_frontmost(std::optional<std::int32_t> pid);
    void add_app(App app);
    void remove_app(std::int32_t pid);
    // A bundle at the path: identifier (nullopt: a bundle without one) and icon.
    void set_bundle(const std::string& path, std::optional<CfValue> bundle_id,
                    std::optional<DrawnIcon> icon);
    void set_reduce_motion(bool on);
    int draws() const;
    int draws_off_main_thread() const;
    // Changes the details of one application (false when none has the pid).
    bool update_app_details(std::int32_t pid, const std::function<void(AppDetails&)>& change);
    // Calls of frontmost_application_pid so far (lets a test see a poll happen).
    int frontmost_queries() const;
    // Activation requests made, in order.
    std::vector<std::pair<std::int32_t, ActivationStyle>> activations() const;

    static void register_operations(const std::shared_ptr<SimWorkspace>& self, World& world);

    // ---- keyboard hook: Secure Input ----
    std::optional<SecureInputEntry> session_secure_input_entry() override;
    void set_secure_input(std::optional<SecureInputEntry> entry);
    static void register_secure_input_operations(const std::shared_ptr<SimWorkspace>& self,
                                                 World& world);
    // ---- processes, for call detection ----
    std::optional<std::string> bundle_id_of_pid(std::int32_t pid) override;
    std::vector<RunningApplication> running_applications() override;
    BsdInfo proc_bsd_info(std::int32_t pid) override;
    // A process's parent (proc_pidinfo answers for every pid with a parent set).
    void set_parent(std::int32_t pid, std::int32_t parent);
    static void register_process_operations(const std::shared_ptr<SimWorkspace>& self,
                                            World& world);

  private:
    struct Bundle {
        std::optional<CfValue> bundle_id;
        std::optional<DrawnIcon> icon;
    };
    void count_draw() QM_REQUIRES(mutex_);
    mutable util::Mutex mutex_;
    std::optional<std::int32_t> frontmost_ QM_GUARDED_BY(mutex_);
    std::vector<App> apps_ QM_GUARDED_BY(mutex_);
    std::map<std::string, Bundle> bundles_ QM_GUARDED_BY(mutex_);
    bool reduce_motion_ QM_GUARDED_BY(mutex_) = false;
    int draws_ QM_GUARDED_BY(mutex_) = 0;
    int off_main_ QM_GUARDED_BY(mutex_) = 0;
    std::optional<SecureInputEntry> secure_input_ QM_GUARDED_BY(mutex_);

    // ---- processes, for call detection ----
    std::map<std::int32_t, std::int32_t> parents_;
    std::vector<std::pair<std::int32_t, ActivationStyle>> activations_;
    std::map<std::int32_t, AppDetails> details_;
    int frontmost_queries_ = 0;
};

}  // namespace quillmorne::platform::sim

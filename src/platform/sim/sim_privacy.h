#pragma once
// Simulated privacy permissions and late-bound functions. A permission
// question is answered as scripted: at once, later (held until the test
// answers it), or never (the completion is dropped).
//
// Operations (World): "privacy.set_microphone" {status, classPresent?},
// "privacy.set_input_monitoring" {granted, grantOnRequest?},
// "privacy.set_tcc" {available, preflight}, "privacy.set_screen_capture"
// {granted, grantOnRequest?}, "privacy.set_responsible" {pid, responsible}.
//
// Threads: any thread.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/privacy.h"
#include "platform/sim/world.h"
#include "util/thread_annotations.h"

namespace quillmorne::platform::sim {

enum class SimQuestion { AnswerYes, AnswerNo, Hold, Drop };

class SimPrivacy : public Privacy {
  public:
    SimPrivacy();
    bool capture_device_class_present() override;
    std::int64_t microphone_authorization_status() override;
    void request_microphone_access(std::function<void(signed char)> completion) override;
    bool input_monitoring_granted() override;
    bool request_input_monitoring() override;
    std::optional<LibraryHandle> open_library(const std::string& path) override;
    bool library_has_symbol(LibraryHandle library, const std::string& name) override;
    bool process_has_symbol(const std::string& name) override;
    std::int32_t tcc_preflight(const std::string& service) override;
    void tcc_request(const std::string& service,
                     std::function<void(signed char)> completion) override;
    std::int32_t responsible_pid_for(std::int32_t pid) override;

    void set_capture_class_present(bool present);
    void set_microphone_status(std::int64_t status);
    void set_microphone_question(SimQuestion behaviour,
                                 std::optional<std::int64_t> status_after = std::nullopt);
    void set_input_monitoring(bool granted, bool grant_on_request);
    // A library at the path exporting the symbols (none: it does not open).
    void set_library(const std::string& path, std::optional<std::set<std::string>> symbols);
    void set_process_symbols(std::set<std::string> symbols);
    // Preflight answers, in order; the last one repeats.
    void set_tcc_preflight(std::vector<std::int32_t> answers);
    void set_tcc_question(SimQuestion behaviour);
    void set_responsible(std::int32_t pid, std::int32_t responsible);
    // Answers a held question (microphone or TCC); false when none is held.
    bool answer_held(bool granted);
    int library_opens() const;
    int tcc_preflights() const;
    int tcc_requests() const;
    int microphone_requests() const;

    static void register_operations(const std::shared_ptr<SimPrivacy>& self, World& world);

    // ---- screen recording ----
    bool screen_capture_preflight() override;
    bool request_screen_capture() override;
    // The preflight answer, and what a request answers (and grants when true).
    // The one screen-recording permission: the simulated screen capture
    // reads it too.
    void set_screen_capture(bool granted, bool grant_on_request);
    // The preflight answer alone.
    void set_screen_capture_granted(bool granted);
    int screen_capture_requests() const;
    static void register_screen_operations(const std::shared_ptr<SimPrivacy>& self, World& world);

  private:
    void ask(SimQuestion behaviour, std::function<void(signed char)> completion);
    mutable util::Mutex mutex_;
    bool capture_class_ QM_GUARDED_BY(mutex_) = true;
    std::int64_t mic_status_ QM_GUARDED_BY(mutex_) = 3;
    SimQuestion mic_question_ QM_GUARDED_BY(mutex_) = SimQuestion::AnswerYes;
    std::optional<std::int64_t> mic_status_after_ QM_GUARDED_BY(mutex_);
    bool input_monitoring_ QM_GUARDED_BY(mutex_) = true;
    bool grant_on_request_ QM_GUARDED_BY(mutex_) = true;
    std::map<std::string, std::optional<std::set<std::string>>> libraries_ QM_GUARDED_BY(mutex_);
    std::vector<std::string> opened_ QM_GUARDED_BY(mutex_);
    std::set<std::string> process_symbols_ QM_GUARDED_BY(mutex_);
    std::vector<std::int32_t> preflight_ QM_GUARDED_BY(mutex_){0};
    std::size_t preflight_index_ QM_GUARDED_BY(mutex_) = 0;
    SimQuestion tcc_question_ QM_GUARDED_BY(mutex_) = SimQuestion::AnswerYes;
    std::map<std::int32_t, std::int32_t> responsible_ QM_GUARDED_BY(mutex_);
    std::vector<std::function<void(signed char)>> held_ QM_GUARDED_BY(mutex_);
    int library_opens_ QM_GUARDED_BY(mutex_) = 0;
    int tcc_preflights_ QM_GUARDED_BY(mutex_) = 0;
    int tcc_requests_ QM_GUARDED_BY(mutex_) = 0;
    int mic_requests_ QM_GUARDED_BY(mutex_) = 0;

    // Screen recording: not granted at first; a request grants it, as the
    // person allowing it in System Settings would.
    bool screen_granted_ QM_GUARDED_BY(mutex_) = false;
    bool screen_grant_on_request_ QM_GUARDED_BY(mutex_) = true;
    int screen_requests_ QM_GUARDED_BY(mutex_) = 0;
};

}  // namespace quillmorne::platform::sim

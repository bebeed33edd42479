#pragma once
// Facts about the simulated machine and process, all settable.
//
// Operations (World): "system.set_languages" {languages: [text]},
// "system.set_launch_event" {eventId, propData} (each a four-character code
// text such as "oapp", or its number; propData may be null or absent; eventId
// null clears the event), "system.set_user_db_home" {path: text or null}.
//
// Threads: every method may be called from any thread.

#include <memory>
#include <mutex>

#include "platform/sim/world.h"
#include "platform/system_info.h"
#include "util/thread_annotations.h"

namespace quillmorne::platform::sim {

class SimSystemInfo : public SystemInfo {
  public:
    // Starts with the real user's home from the user database, the languages
    // {"en-US"}, the executable inside /Applications, no launch event and the
    // real process id.
    SimSystemInfo();

    std::optional<std::string> user_db_home() override;
    std::vector<std::string> preferred_languages() override;
    std::optional<std::filesystem::path> executable_path() override;
    std::optional<LaunchEvent> current_launch_event() override;
    std::int64_t process_id() override;

    void set_user_db_home(std::optional<std::string> home);
    void set_preferred_languages(std::vector<std::string> languages);
    void set_executable_path(std::optional<std::filesystem::path> path);
    void set_launch_event(std::optional<LaunchEvent> event);
    void set_process_id(std::int64_t pid);

    // The world keeps the port alive as long as it holds the operations.
    static void register_operations(const std::shared_ptr<SimSystemInfo>& self, World& world);

    static constexpr const char* kDefaultExecutable =
        "/Applications/quillmorne.app/Contents/MacOS/quillmorne";

  private:
    mutable util::Mutex mutex_;
    std::optional<std::string> home_ QM_GUARDED_BY(mutex_);
    std::vector<std::string> languages_ QM_GUARDED_BY(mutex_){"en-US"};
    std::optional<std::filesystem::path> executable_ QM_GUARDED_BY(mutex_){kDefaultExecutable};
    std::optional<LaunchEvent> launch_event_ QM_GUARDED_BY(mutex_);
    std::int64_t pid_ QM_GUARDED_BY(mutex_) = 0;
};

}  // namespace quillmorne::platform::sim

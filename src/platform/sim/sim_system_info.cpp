/*
 * Keeps a few facts about the machine and the process as plain values behind one mutex. Getters
 * return copies and setters replace the whole value, so a caller never holds a reference into
 * guarded state. The home and the process id start from the real system, the rest from the
 * defaults in the class. The World operations turn JSON into calls of the setters and check the
 * arguments before they change anything, so a refused call leaves the facts as they were.
 */
#include "platform/sim/sim_system_info.h"

#include <pwd.h>
#include <unistd.h>

#include "util/four_cc.h"
#include "util/thread_annotations.h"

namespace quillmorne::platform::sim {
namespace {

// Asks the user database for the effective user instead of reading the HOME variable, so a changed
// environment has no influence on the answer.
std::optional<std::string> real_user_home() {
    // getpwuid_r puts the texts that entry points to into this buffer, so pw_dir must be copied
    // into a string before the function returns. A buffer that is too small makes the call fail,
    // which ends as nullopt.
    std::vector<char> buf(16384);
    passwd entry{};
    passwd* found = nullptr;
    // A user without an entry is not an error for getpwuid_r: it returns 0 and leaves found null,
    // so both have to be tested.
    if (::getpwuid_r(::geteuid(), &entry, buf.data(), buf.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr) {
        return std::nullopt;
    }
    return std::string(found->pw_dir);
}

// A code given as "oapp" or as its number.
util::Result<std::uint32_t> code_argument(const Json& v, const char* key) {
    // The JSON type decides, not the content: the text "1234" is read as a code of four characters
    // and not as the number 1234.
    if (v.is_string()) {
        if (auto code = util::parse_four_cc(v.get<std::string>())) return *code;
        return util::make_error(std::string("argument ") + key + " must have four characters");
    }
    // The limit is tested before the cast, which would otherwise cut 4294967296 down to 0.
    if (auto n = util::as_uint64(v); n && *n <= 0xFFFFFFFFu) return static_cast<std::uint32_t>(*n);
    return util::make_error(std::string("argument ") + key + " must be a four-character code");
}

}  // namespace

// The database is asked once, here. A later change to the user's entry is not noticed;
// set_user_db_home is the way to change the answer.
SimSystemInfo::SimSystemInfo() : home_(real_user_home()), pid_(::getpid()) {}

std::optional<std::string> SimSystemInfo::user_db_home() {
    util::MutexLock lock(mutex_);
    return home_;
}

std::vector<std::string> SimSystemInfo::preferred_languages() {
    util::MutexLock lock(mutex_);
    return languages_;
}

std::optional<std::filesystem::path> SimSystemInfo::executable_path() {
    util::MutexLock lock(mutex_);
    return executable_;
}

std::optional<LaunchEvent> SimSystemInfo::current_launch_event() {
    util::MutexLock lock(mutex_);
    return launch_event_;
}

std::int64_t SimSystemInfo::process_id() {
    util::MutexLock lock(mutex_);
    return pid_;
}

void SimSystemInfo::set_user_db_home(std::optional<std::string> home) {
    util::MutexLock lock(mutex_);
    home_ = std::move(home);
}

void SimSystemInfo::set_preferred_languages(std::vector<std::string> languages) {
    util::MutexLock lock(mutex_);
    languages_ = std::move(languages);
}

void SimSystemInfo::set_executable_path(std::optional<std::filesystem::path> path) {
    util::MutexLock lock(mutex_);
    executable_ = std::move(path);
}

void SimSystemInfo::set_launch_event(std::optional<LaunchEvent> event) {
    util::MutexLock lock(mutex_);
    launch_event_ = event;
}

void SimSystemInfo::set_process_id(std::int64_t pid) {
    util::MutexLock lock(mutex_);
    pid_ = pid;
}

void SimSystemInfo::register_operations(const std::shared_ptr<SimSystemInfo>& self, World& world) {
    (void)world.add_operation("system.set_languages", [self](const Json& a) -> util::Result<Json> {
        if (auto ok = args::only_keys(a, {"languages"}); !ok) return util::make_error(ok.error());
        if (!a.contains("languages") || !a.at("languages").is_array()) {
            return util::make_error("argument languages must be a list of texts");
        }
        // Filled completely before the setter runs, so one entry that is not a text leaves the old
        // languages in place. An empty list is accepted and leaves no preferred language.
        std::vector<std::string> languages;
        for (const auto& l : a.at("languages")) {
            if (!l.is_string())
                return util::make_error("argument languages must be a list of texts");
            languages.push_back(l.get<std::string>());
        }
        self->set_preferred_languages(std::move(languages));
        return Json(nullptr);
    });
    (void)world.add_operation("system.set_launch_event",
                              [self](const Json& a) -> util::Result<Json> {
                                  if (auto ok = args::only_keys(a, {"eventId", "propData"}); !ok)
                                      return util::make_error(ok.error());
                                  // Clearing the event has to be asked for with an explicit null;
                                  // leaving the key out is an error.
                                  if (!a.contains("eventId"))
                                      return util::make_error("missing argument eventId");
                                  // Returns before propData is looked at, so its value does not
                                  // matter when the event is cleared.
                                  if (a.at("eventId").is_null()) {
                                      self->set_launch_event(std::nullopt);
                                      return Json(nullptr);
                                  }
                                  auto id = code_argument(a.at("eventId"), "eventId");
                                  if (!id) return util::make_error(id.error());
                                  // Starts from a new event each time, so propData from an earlier
                                  // call does not carry over when this one leaves it out or gives
                                  // null.
                                  LaunchEvent event;
                                  event.event_id = *id;
                                  if (a.contains("propData") && !a.at("propData").is_null()) {
                                      auto prop = code_argument(a.at("propData"), "propData");
                                      if (!prop) return util::make_error(prop.error());
                                      event.prop_data_enum = *prop;
                                  }
                                  self->set_launch_event(event);
                                  return Json(nullptr);
                              });
    (void)world.add_operation(
        "system.set_user_db_home", [self](const Json& a) -> util::Result<Json> {
            if (auto ok = args::only_keys(a, {"path"}); !ok) return util::make_error(ok.error());
            if (!a.contains("path")) return util::make_error("missing argument path");
            const Json& p = a.at("path");
            // Null makes user_db_home answer nullopt, as it does for a user without an entry. An
            // empty text is stored as it is and stays different from null.
            if (p.is_null()) {
                self->set_user_db_home(std::nullopt);
            } else if (p.is_string()) {
                self->set_user_db_home(p.get<std::string>());
            } else {
                return util::make_error("argument path must be a text or null");
            }
            return Json(nullptr);
        });
}

}  // namespace quillmorne::platform::sim

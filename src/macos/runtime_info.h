#pragma once
// Runtime information for the pages, the UI language and small helpers that
// other modules share (Core Foundation text, the frontmost application,
// Accessibility attributes).
//
// Threads: any thread; nothing here posts to the main thread. None of these
// fails: every failure is a fallback value or none.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/accessibility.h"
#include "platform/cf_value.h"
#include "platform/ports.h"
#include "util/json.h"
#include "util/language.h"

namespace quillmorne::macos {

inline constexpr const char* kClientVersion = "0.9.0";

// Text of a Core Foundation string: none for no value, a value that is not a
// string, a failed UTF-8 conversion; the text stops at the first NUL.
std::optional<std::string> cfstring_to_string(const std::optional<platform::CfValue>& value);

// pid -> attribute names switched on earlier, owned by one caller.
using AxAttributeTable = std::unordered_map<std::int32_t, std::vector<std::string>>;

class RuntimeInfo {
  public:
    explicit RuntimeInfo(const platform::Ports& ports);

    // The first preferred system language as util::ui_language_for reads it
    // (the one reading the application menu uses too); English without one.
    util::UiLanguage preferred_ui_language();
    // Command get_system_ui_language: "de", "en", "fr", "es" or "it".
    std::string get_system_ui_language();
    // Command get_client_runtime_info: the fixed-shape record, keys in order.
    util::Json get_client_runtime_info();
    // The running version as read at construction (running_version).
    const std::string& client_version() const { return client_version_; }

    // The pid of the frontmost application, when there is one and it is above 0.
    std::optional<std::int32_t> frontmost_pid();
    // One text attribute, after giving the element a 0.5 s messaging timeout
    // (which stays on the element).
    std::optional<std::string> ax_string_attribute(platform::AxElement element,
                                                   const std::string& attribute);
    // Switches every listed attribute off again (0.25 s timeout per
    // application, results not looked at) and leaves the table empty.
    // Applications that quit are skipped.
    void reset_ax_attributes(AxAttributeTable& table);

  private:
    std::string client_version_;
    std::shared_ptr<platform::SystemInfo> system_info_;
    std::shared_ptr<platform::MachineInfo> machine_;
    std::shared_ptr<platform::Workspace> workspace_;
    std::shared_ptr<platform::Accessibility> accessibility_;
};

}  // namespace quillmorne::macos

#pragma once
// The Accessibility interface: process trust and UI elements.
//
// Threads: any thread. Elements are opaque handles owned by the caller
// (release each one it created).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/cf_value.h"

namespace quillmorne::platform {

using AxElement = std::uint64_t;

struct AxCopyResult {
    std::int32_t error = 0;        // 0: success
    std::optional<CfValue> value;  // nullopt: the attribute gave null
};

struct AxElementResult {
    std::int32_t error = 0;            // 0: success
    std::optional<AxElement> element;  // nullopt: the attribute gave null
};

struct AxSettableResult {
    std::int32_t error = 0;  // 0: success
    bool settable = false;
};

class Accessibility {
  public:
    virtual ~Accessibility() = default;
    // AXIsProcessTrusted (no prompt).
    virtual bool is_process_trusted() = 0;
    // AXIsProcessTrustedWithOptions with the prompt option set: the system
    // may show its prompt. Answers whether the process is trusted now.
    virtual bool is_process_trusted_with_prompt() = 0;
    // The system's notice that this process's trust may have changed (the
    // distributed notification "com.apple.accessibility.api"), so that a
    // waiter need not poll is_process_trusted. `on_change` runs on any thread
    // after each notice until the returned watch is dropped; dropping it
    // waits for a call in progress. Null: this backend gives no notices.
    using TrustWatch = std::shared_ptr<void>;
    virtual TrustWatch watch_trust(std::function<void()> on_change) {
        (void)on_change;
        return nullptr;
    }
    // The application element for a pid; nullopt when the process is gone.
    virtual std::optional<AxElement> create_application_element(std::int32_t pid) = 0;
    virtual void set_messaging_timeout(AxElement element, float seconds) = 0;
    virtual AxCopyResult copy_attribute(AxElement element, const std::string& attribute) = 0;
    virtual std::int32_t set_bool_attribute(AxElement element, const std::string& attribute,
                                            bool value) = 0;
    virtual void release(AxElement element) = 0;

    // ---- element lists, for window titles ----
    // An attribute whose value is a list of elements (AXWindows); the caller
    // releases each element. nullopt when it cannot be read or is no list.
    virtual std::optional<std::vector<AxElement>> copy_element_list(
        AxElement element, const std::string& attribute) = 0;
    // ---- focused-application context and text insertion ----
    // An attribute whose value is an element (AXFocusedUIElement, AXWindow);
    // the element is the caller's to release.
    virtual AxElementResult copy_element_attribute(AxElement element,
                                                   const std::string& attribute) = 0;
    virtual AxSettableResult is_attribute_settable(AxElement element,
                                                   const std::string& attribute) = 0;
    virtual std::int32_t perform_action(AxElement element, const std::string& action) = 0;
    // CFEqual: the two handles name the same UI element.
    virtual bool elements_equal(AxElement a, AxElement b) = 0;
    // ---- speaker names ----
    // An attribute whose value is an array of plain values (AXDOMClassList),
    // each entry as it is (an entry that is no string, number or boolean is
    // of Type::Other). nullopt when it cannot be read or is no array.
    virtual std::optional<std::vector<CfValue>> copy_value_list(AxElement element,
                                                                const std::string& attribute) = 0;
};

}  // namespace quillmorne::platform

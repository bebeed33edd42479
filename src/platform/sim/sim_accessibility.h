#pragma once
// Simulated Accessibility: the trust flag, application elements by pid and
// attribute values by element. Timeouts and writes are recorded.
//
// Operations (World): "accessibility.set_trusted" {trusted, trustOnPrompt?},
// "accessibility.set_windows" {pid, titles: [text|null]} (the application's
// windows, front to back, with their AXTitle).
//
// Threads: any thread.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/accessibility.h"
#include "platform/sim/world.h"
#include "util/thread_annotations.h"

namespace quillmorne::platform::sim {

class SimAccessibility : public Accessibility {
  public:
    bool is_process_trusted() override;
    bool is_process_trusted_with_prompt() override;
    // Every change of the trust flag (set_trusted, a prompt that grants) is
    // announced to the watches.
    TrustWatch watch_trust(std::function<void()> on_change) override;
    std::optional<AxElement> create_application_element(std::int32_t pid) override;
    void set_messaging_timeout(AxElement element, float seconds) override;
    AxCopyResult copy_attribute(AxElement element, const std::string& attribute) override;
    std::int32_t set_bool_attribute(AxElement element, const std::string& attribute,
                                    bool value) override;
    void release(AxElement element) override;
    AxElementResult copy_element_attribute(AxElement element,
                                           const std::string& attribute) override;
    AxSettableResult is_attribute_settable(AxElement element,
                                           const std::string& attribute) override;
    std::int32_t perform_action(AxElement element, const std::string& action) override;
    bool elements_equal(AxElement a, AxElement b) override;

    void set_trusted(bool trusted, bool trust_on_prompt = false);
    int prompts() const;
    // An application whose element can be created (its handle is pid + 1000).
    void add_application(std::int32_t pid);
    void set_attribute(AxElement element, const std::string& attribute, AxCopyResult result);
    struct Write {
        AxElement element;
        std::string attribute;
        bool value;
    };
    std::vector<Write> writes() const;
    std::vector<std::pair<AxElement, float>> timeouts() const;
    std::vector<AxElement> released() const;
    void remove_application(std::int32_t pid);
    void set_element_attribute(AxElement element, const std::string& attribute,
                               AxElementResult result);
    void set_settable(AxElement element, const std::string& attribute, AxSettableResult result);
    // Setting AXFocused to true on `element` makes it the focused element of
    // `application` (or fails with `error` when that is not 0).
    void set_focus_behaviour(AxElement element, AxElement application, std::int32_t error);
    std::vector<std::pair<AxElement, std::string>> actions() const;

    static void register_operations(const std::shared_ptr<SimAccessibility>& self, World& world);

    // ---- element lists, for window titles ----
    std::optional<std::vector<AxElement>> copy_element_list(AxElement element,
                                                            const std::string& attribute) override;
    // The application's windows, front to back, each with its AXTitle (a
    // window element answers a null title for nullopt).
    void set_window_titles(std::int32_t pid, const std::vector<std::optional<std::string>>& titles);
    static void register_window_operations(const std::shared_ptr<SimAccessibility>& self,
                                           World& world);

    // ---- call pages (speaker names), in sim_ax_tree.cpp ----
    std::optional<std::vector<CfValue>> copy_value_list(AxElement element,
                                                        const std::string& attribute) override;
    void set_value_list(AxElement element, const std::string& attribute,
                        std::vector<CfValue> values);
    // A boolean attribute that writes change: 0 stores the written value,
    // another code refuses every write with that code.
    void set_write_result(AxElement element, const std::string& attribute, std::int32_t error);
    struct TreeNode {
        std::optional<std::string> title, value, description;
        std::optional<std::vector<CfValue>> classes;
        std::vector<TreeNode> children;
    };
    // The application's windows as element trees (replacing its windows).
    void set_tree(std::int32_t pid, const std::vector<TreeNode>& windows);
    // Operations "accessibility.set_tree" {pid, windows: [node]} with node
    // {title?, value?, description?, classes?: [text | number], children?:
    // [node]}; "accessibility.set_web_flags" {pid, enhanced?, manual?
    // (bool | null: unset), refuse?: bool}; "accessibility.web_flags" {pid} ->
    // {enhanced, manual} (bool or null).
    static void register_tree_operations(const std::shared_ptr<SimAccessibility>& self,
                                         World& world);

  private:
    struct TrustWatcher;
    void announce_trust_change();

    mutable util::Mutex mutex_;
    std::vector<std::weak_ptr<TrustWatcher>> trust_watchers_ QM_GUARDED_BY(mutex_);
    bool trusted_ QM_GUARDED_BY(mutex_) = true;
    bool trust_on_prompt_ QM_GUARDED_BY(mutex_) = false;
    int prompts_ QM_GUARDED_BY(mutex_) = 0;
    std::set<std::int32_t> applications_ QM_GUARDED_BY(mutex_);
    std::map<std::pair<AxElement, std::string>, AxCopyResult> attributes_ QM_GUARDED_BY(mutex_);
    std::vector<Write> writes_ QM_GUARDED_BY(mutex_);
    std::vector<std::pair<AxElement, float>> timeouts_ QM_GUARDED_BY(mutex_);
    std::vector<AxElement> released_ QM_GUARDED_BY(mutex_);

    // ---- element lists ----
    std::map<std::pair<AxElement, std::string>, std::vector<AxElement>> lists_;
    AxElement next_window_element_ = 1'000'000;
    std::map<std::pair<AxElement, std::string>, AxElementResult> element_attributes_;
    std::map<std::pair<AxElement, std::string>, AxSettableResult> settable_;
    std::map<AxElement, std::pair<AxElement, std::int32_t>> focus_behaviour_;
    std::vector<std::pair<AxElement, std::string>> actions_;
    std::map<std::pair<AxElement, std::string>, std::vector<CfValue>> value_lists_;
    std::map<std::pair<AxElement, std::string>, std::int32_t> write_results_;
};

}  // namespace quillmorne::platform::sim

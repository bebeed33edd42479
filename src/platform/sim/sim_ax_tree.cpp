// What the simulated Mac adds for speaker names: call pages as element trees
// (DOM class lists, values, titles, descriptions, children) and the web
// accessibility switches of an application, which writes change.

#include <string>

#include "platform/sim/sim_accessibility.h"
#include "util/text.h"
#include "util/thread_annotations.h"

namespace quillmorne::platform::sim {

namespace {

// Turns UTF-8 into the UTF-16 units that CfValue strings are built from. The loop has no step of
// its own: it relies on decode_utf8 to move i forward, also when decoding fails. A failed decode
// becomes U+FFFD, so broken bytes show up in the result and do not end the conversion.
std::u16string tree_utf16(const std::string& text) {
    std::u16string out;
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = util::decode_utf8(text, i).value_or(0xFFFD);
        if (cp >= 0x10000) {
            // Above the 16-bit range a character takes two units. U+1F600 leaves 0xF600 after the
            // subtraction; its upper ten bits, 0x3D, give 0xD83D and its lower ten, 0x200, give
            // 0xDE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

constexpr const char* kTreeEnhanced = "AXEnhancedUserInterface";
constexpr const char* kTreeManual = "AXManualAccessibility";

// Checks one node and then its children by recursion. The first bad node at any level fails the
// whole tree, so a caller never receives part of one.
util::Result<SimAccessibility::TreeNode> parse_tree_node(const Json& j, int depth) {
    // Windows are parsed at depth 0, so 301 levels pass and the next one fails. The limit is what
    // bounds this recursion on the call stack.
    if (depth > 300) return util::make_error("tree nested too deep");
    if (auto ok = args::only_keys(j, {"title", "value", "description", "classes", "children"}); !ok)
        return util::make_error(ok.error());
    SimAccessibility::TreeNode node;
    // A missing key and a null both leave the field empty, and set_tree then writes no attribute
    // for it. An empty text is kept as a value.
    for (auto [key, out] : {std::pair{"title", &node.title}, std::pair{"value", &node.value},
                            std::pair{"description", &node.description}}) {
        if (!j.contains(key) || j[key].is_null()) continue;
        if (!j[key].is_string()) return util::make_error(std::string(key) + " must be a text");
        *out = j[key].get<std::string>();
    }
    // Null counts as absent here, while an empty list is stored as a list with no entries.
    // copy_value_list later tells the two apart.
    if (j.contains("classes") && !j["classes"].is_null()) {
        if (!j["classes"].is_array()) return util::make_error("classes must be a list");
        std::vector<CfValue> classes;
        for (const auto& c : j["classes"]) {
            // Integers are kept as integer values, so a scripted class list can mix in entries
            // that are not text.
            if (c.is_string())
                classes.push_back(CfValue::of_string(tree_utf16(c.get<std::string>())));
            else if (c.is_number_integer())
                classes.push_back(CfValue::of_integer(c.get<std::int64_t>()));
            else
                return util::make_error("a class is a text or an integer");
        }
        node.classes = std::move(classes);
    }
    // Unlike the other keys, children may be left out but not null: a null is no array and ends in
    // the error below.
    if (j.contains("children")) {
        if (!j["children"].is_array()) return util::make_error("children must be a list");
        for (const auto& c : j["children"]) {
            auto child = parse_tree_node(c, depth + 1);
            if (!child) return child;
            node.children.push_back(std::move(*child));
        }
    }
    return node;
}

}  // namespace

std::optional<std::vector<CfValue>> SimAccessibility::copy_value_list(
    AxElement element, const std::string& attribute) {
    // The list is copied out under the lock, so the caller can go on using it while another thread
    // replaces the stored one. No value means the attribute was not set as a list; an empty vector
    // means it was set with no entries.
    util::MutexLock lock(mutex_);
    auto it = value_lists_.find({element, attribute});
    if (it == value_lists_.end()) return std::nullopt;
    return it->second;
}

void SimAccessibility::set_value_list(AxElement element, const std::string& attribute,
                                      std::vector<CfValue> values) {
    util::MutexLock lock(mutex_);
    value_lists_[{element, attribute}] = std::move(values);
}

void SimAccessibility::set_write_result(AxElement element, const std::string& attribute,
                                        std::int32_t error) {
    // Only the code for the pair is replaced. The attribute's stored value stays as it was.
    util::MutexLock lock(mutex_);
    write_results_[{element, attribute}] = error;
}

// Numbers every node as an element and files its attributes under that number. The lock is held to
// the end, so readers of these maps see no half-built tree. Another call for the same pid draws
// fresh numbers and replaces the window list, so the application then leads to the new tree only.
void SimAccessibility::set_tree(std::int32_t pid, const std::vector<TreeNode>& windows) {
    util::MutexLock lock(mutex_);
    applications_.insert(pid);
    auto text = [](const std::optional<std::string>& s) {
        return AxCopyResult{
            0, s ? std::optional<CfValue>(CfValue::of_string(tree_utf16(*s))) : std::nullopt};
    };
    // Depth first with an explicit stack: a deep page cannot exhaust this one.
    struct Pending {
        const TreeNode* node;
        AxElement element;
    };
    std::vector<Pending> stack;
    std::vector<AxElement> top;
    for (const auto& w : windows) {
        // Numbers are given when a node is pushed, not when it is visited. That lets a parent's
        // child list be written before the children themselves are processed.
        top.push_back(next_window_element_++);
        stack.push_back({&w, top.back()});
    }
    // An application's element is its pid plus 1000, so pid 42 is element 1042. The web flag
    // operations below compute the same sum and must stay in step with it.
    lists_[{static_cast<AxElement>(pid) + 1000, "AXWindows"}] = top;
    while (!stack.empty()) {
        // The entry is taken by value, because pop_back destroys the original and the pushes below
        // may move the stack's storage.
        auto [node, element] = stack.back();
        stack.pop_back();
        // Absent fields write nothing, so a read can distinguish a node without a title from one
        // whose title is empty.
        if (node->title) attributes_[{element, "AXTitle"}] = text(node->title);
        if (node->value) attributes_[{element, "AXValue"}] = text(node->value);
        if (node->description) attributes_[{element, "AXDescription"}] = text(node->description);
        if (node->classes) value_lists_[{element, "AXDOMClassList"}] = *node->classes;
        std::vector<AxElement> children;
        for (const auto& c : node->children) {
            children.push_back(next_window_element_++);
            stack.push_back({&c, children.back()});
        }
        // Leaves get an entry too: their child list is found and empty, not missing.
        lists_[{element, "AXChildren"}] = std::move(children);
    }
}

void SimAccessibility::register_tree_operations(const std::shared_ptr<SimAccessibility>& self,
                                                World& world) {
    (void)world.add_operation("accessibility.set_tree",
                              [self](const Json& a) -> util::Result<Json> {
                                  if (auto ok = args::only_keys(a, {"pid", "windows"}); !ok)
                                      return util::make_error(ok.error());
                                  auto pid = args::integer(a, "pid");
                                  if (!pid) return util::make_error(pid.error());
                                  if (!a.contains("windows") || !a["windows"].is_array())
                                      return util::make_error("windows must be a list");
                                  // Every window is parsed before set_tree runs, so a malformed
                                  // one returns an error and leaves the earlier tree in place.
                                  std::vector<TreeNode> windows;
                                  for (const auto& w : a["windows"]) {
                                      auto node = parse_tree_node(w, 0);
                                      if (!node) return util::make_error(node.error());
                                      windows.push_back(std::move(*node));
                                  }
                                  self->set_tree(static_cast<std::int32_t>(*pid), windows);
                                  return Json(nullptr);
                              });
    (void)world.add_operation(
        "accessibility.set_web_flags", [self](const Json& a) -> util::Result<Json> {
            if (auto ok = args::only_keys(a, {"pid", "enhanced", "manual", "refuse"}); !ok)
                return util::make_error(ok.error());
            auto pid = args::integer(a, "pid");
            if (!pid) return util::make_error(pid.error());
            const AxElement app = static_cast<AxElement>(*pid) + 1000;
            // Only a literal true turns refusal on; a missing or differently typed value counts as
            // false.
            const bool refuse =
                a.contains("refuse") && a["refuse"].is_boolean() && a["refuse"].get<bool>();
            for (auto [key, attribute] :
                 {std::pair{"enhanced", kTreeEnhanced}, std::pair{"manual", kTreeManual}}) {
                // The write result is set for both attributes even if their keys are missing. A
                // call with just a pid therefore clears an earlier refusal and keeps the stored
                // flag values.
                self->set_write_result(app, attribute, refuse ? -25200 : 0);
                if (!a.contains(key)) continue;
                if (a[key].is_boolean())
                    self->set_attribute(app, attribute,
                                        AxCopyResult{0, CfValue::of_bool(a[key].get<bool>())});
                else if (a[key].is_null())
                    self->set_attribute(app, attribute, AxCopyResult{-25205, std::nullopt});
                else
                    return util::make_error(std::string(key) + " must be a boolean or null");
            }
            return Json(nullptr);
        });
    (void)world.add_operation(
        "accessibility.web_flags", [self](const Json& a) -> util::Result<Json> {
            auto pid = args::integer(a, "pid");
            if (!pid) return util::make_error(pid.error());
            const AxElement app = static_cast<AxElement>(*pid) + 1000;
            Json out = Json::object();
            for (auto [key, attribute] :
                 {std::pair{"enhanced", kTreeEnhanced}, std::pair{"manual", kTreeManual}}) {
                auto v = self->copy_attribute(app, attribute);
                // The answer has three states. Null covers a read that fails, as after null was
                // scripted above, and also a missing value or one that is not a boolean. The value
                // is tested before it is dereferenced.
                out[key] = v.error == 0 && v.value && v.value->type == CfValue::Type::Boolean
                               ? Json(v.value->boolean)
                               : Json(nullptr);
            }
            return out;
        });
}

}  // namespace quillmorne::platform::sim

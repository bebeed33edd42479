/*
 * Maps a system language identifier to an interface language and that language to its two-letter
 * code, falling back to English both ways.
 */
#include "util/language.h"

#include <string>

#include "util/text.h"

namespace quillmorne::util {

UiLanguage ui_language_for(std::string_view identifier) {
    const std::string lower = ascii_lower(identifier);
    // Without a separator find_first_of gives npos and substr keeps the whole string. The view
    // points into lower, which must outlive it.
    const std::string_view primary = std::string_view(lower).substr(0, lower.find_first_of("-_."));
    if (primary == "de") return UiLanguage::De;
    if (primary == "fr") return UiLanguage::Fr;
    if (primary == "es") return UiLanguage::Es;
    if (primary == "it") return UiLanguage::It;
    return UiLanguage::En;
}

std::string_view ui_language_code(UiLanguage language) {
    switch (language) {
        case UiLanguage::De:
            return "de";
        case UiLanguage::Fr:
            return "fr";
        case UiLanguage::Es:
            return "es";
        case UiLanguage::It:
            return "it";
        case UiLanguage::En:
            break;
    }
    return "en";
}

}  // namespace quillmorne::util

#pragma once
// The interface language the application shows, chosen from the system's
// first preferred language. One parser, so that the menu and the pages agree.

#include <string_view>

namespace quillmorne::util {

// The five interface languages; English is the fallback.
enum class UiLanguage { De, En, Fr, Es, It };

// A language identifier ("de-AT", "fr_CA", "es.UTF-8", "IT"): its ASCII
// letters lower-cased, the part before the first '-', '_' or '.', which must
// be exactly "de", "fr", "es" or "it"; anything else is English. Nothing is
// trimmed: an identifier with blanks around it is not one of them.
UiLanguage ui_language_for(std::string_view identifier);
// "de", "en", "fr", "es", "it".
std::string_view ui_language_code(UiLanguage language);

}  // namespace quillmorne::util

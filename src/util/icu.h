#pragma once
// ICU's common library, loaded at its first use (meeting text: lower-casing,
// trimming, counting characters): a start does not map it and its data
// library, and a missing library is an error value of the caller.
//
// The declarations of ICU's C headers stay visible for the types and
// constants; call the functions through the table only (the program does not
// link ICU). Their exported names carry ICU's version, as the headers'
// renaming gives them.
//
// Threads: icu() may be called from any thread; the library is loaded once,
// by the first caller.

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <string>
#include <string_view>

#include "util/result.h"
#include "util/shared_library.h"

namespace quillmorne::util {

// The entry points the program uses, typed as ICU declares them.
struct IcuApi {
    SharedLibrary library;
    decltype(&::u_strFromUTF8WithSub) from_utf8 = nullptr;
    decltype(&::u_strToUTF8WithSub) to_utf8 = nullptr;
    decltype(&::u_strToLower) to_lower = nullptr;
    decltype(&::u_tolower) char_to_lower = nullptr;
    decltype(&::u_isUWhiteSpace) is_white_space = nullptr;
};

// The loaded library, or why it cannot be had.
const Result<IcuApi>& icu();

// UTF-16 of `text`, each ill-formed sequence read as U+FFFD (as ICU's
// UnicodeString reads UTF-8).
std::u16string icu_from_utf8(const IcuApi& icu, std::string_view text);
// UTF-8 of `text`; a lone surrogate becomes U+FFFD.
std::string icu_to_utf8(const IcuApi& icu, std::u16string_view text);
// Full lower-casing of the root locale (special casings included); the text
// as it is should ICU fail.
std::u16string icu_lower(const IcuApi& icu, std::u16string_view text);

// The file name of the ICU common library the headers belong to.
std::string icu_common_library_name();

namespace detail {
// Loads `soname`; icu() calls this once with icu_common_library_name().
Result<IcuApi> load_icu(const std::string& soname);
}  // namespace detail

}  // namespace quillmorne::util

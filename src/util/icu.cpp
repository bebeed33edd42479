/*
 * Loads a few ICU functions at run time and wraps them as conversions between UTF-8 and UTF-16 and
 * as lower-casing. The wrappers take the table as an argument, so a caller first gets it from
 * icu() and checks that it loaded. They report no errors: a failed conversion gives an empty
 * string, and failed lower-casing gives back the input.
 */
#include "util/icu.h"

#include <unicode/uvernum.h>

#include <algorithm>
#include <climits>

// The exported name of an ICU function: the headers rename each to carry the
// version ("u_strToLower" is "u_strToLower_72"); expanded before it is quoted.
#define QM_ICU_QUOTE(name) #name
// The extra level matters: an argument of # is not macro-expanded, so quoting directly would give
// the name without its version suffix.
#define QM_ICU_NAME(name) QM_ICU_QUOTE(name)

namespace quillmorne::util {

namespace detail {

Result<IcuApi> load_icu(const std::string& soname) {
    IcuApi api;
    return load_api(api, soname,
                    {{QM_ICU_NAME(u_strFromUTF8WithSub), api.from_utf8},
                     {QM_ICU_NAME(u_strToUTF8WithSub), api.to_utf8},
                     {QM_ICU_NAME(u_strToLower), api.to_lower},
                     {QM_ICU_NAME(u_tolower), api.char_to_lower},
                     {QM_ICU_NAME(u_isUWhiteSpace), api.is_white_space}});
}

}  // namespace detail

namespace {

// ICU lengths are int32_t: longer texts are cut there, as UnicodeString cuts them.
int32_t icu_length(std::size_t size) {
    // Clamping before the cast keeps a size above INT32_MAX from turning negative, which ICU would
    // take as a NUL-terminated or invalid length.
    return static_cast<int32_t>(std::min<std::size_t>(size, INT32_MAX));
}

constexpr UChar32 kReplacement = 0xFFFD;

}  // namespace

std::u16string icu_from_utf8(const IcuApi& icu, std::string_view text) {
    const int32_t length = icu_length(text.size());
    // Each byte gives at most one UTF-16 unit.
    std::u16string out(static_cast<std::size_t>(length), u'\0');
    int32_t written = 0;
    UErrorCode status = U_ZERO_ERROR;
    icu.from_utf8(out.data(), length, &written, text.data(), length, kReplacement, nullptr,
                  &status);
    // ASCII text fills the buffer exactly and leaves no room for a terminating NUL. ICU reports
    // that as a warning, which U_FAILURE does not count.
    if (U_FAILURE(status)) return {};
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::string icu_to_utf8(const IcuApi& icu, std::u16string_view text) {
    const int32_t length = icu_length(text.size());
    // Each UTF-16 unit gives at most three bytes.
    const auto capacity = std::min<std::size_t>(std::size_t{3} * length, INT32_MAX);
    // One unit such as U+20AC takes three bytes, while a surrogate pair takes four for its two
    // units, so this suffices unless the INT32_MAX cap applies.
    std::string out(capacity, '\0');
    int32_t written = 0;
    UErrorCode status = U_ZERO_ERROR;
    icu.to_utf8(out.data(), static_cast<int32_t>(capacity), &written, text.data(), length,
                kReplacement, nullptr, &status);
    if (U_FAILURE(status)) return {};
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::u16string icu_lower(const IcuApi& icu, std::u16string_view text) {
    const int32_t length = icu_length(text.size());
    // Lower-casing can lengthen text: U+0130 becomes two units. The spare 16 units usually avoid a
    // second pass.
    std::u16string out(text.size() + 16, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t needed =
            icu.to_lower(out.data(), icu_length(out.size()), text.data(), length, "", &status);
        // On overflow ICU returns the full length it needs. Twenty U+0130 need 40 units but get
        // 36, so the second attempt runs with exactly 40.
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.assign(static_cast<std::size_t>(needed), u'\0');
            continue;
        }
        if (U_FAILURE(status)) break;
        out.resize(static_cast<std::size_t>(needed));
        return out;
    }
    return std::u16string(text.substr(0, static_cast<std::size_t>(length)));
}

// The major version is fixed at compile time and matches the suffix in the looked-up names, which
// a library of another major version would not normally export.
std::string icu_common_library_name() {
    return "libicuuc.so." + std::to_string(U_ICU_VERSION_MAJOR_NUM);
}

const Result<IcuApi>& icu() {
    static const Result<IcuApi> loaded = detail::load_icu(icu_common_library_name());
    return loaded;
}

}  // namespace quillmorne::util

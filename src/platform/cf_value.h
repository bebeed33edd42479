#pragma once
// A Core Foundation value as the system hands it over (attribute values,
// preferences, registry properties, bundle identifiers). Strings keep their
// UTF-16 code units exactly as stored, so conversion faults (lone surrogates,
// embedded NULs) stay visible to the code that converts them.

#include <cstdint>
#include <optional>
#include <string>

namespace quillmorne::platform {

struct CfValue {
    enum class Type { String, Boolean, Number, Other };
    Type type = Type::Other;
    std::u16string string;                // String
    bool boolean = false;                 // Boolean
    std::optional<std::int64_t> integer;  // Number stored as an integer
    double real = 0.0;                    // Number stored as a float (integer empty)

    static CfValue of_string(std::u16string units) {
        CfValue v;
        v.type = Type::String;
        v.string = std::move(units);
        return v;
    }
    static CfValue of_bool(bool b) {
        CfValue v;
        v.type = Type::Boolean;
        v.boolean = b;
        return v;
    }
    static CfValue of_integer(std::int64_t n) {
        CfValue v;
        v.type = Type::Number;
        v.integer = n;
        return v;
    }
    static CfValue of_real(double d) {
        CfValue v;
        v.type = Type::Number;
        v.real = d;
        return v;
    }
};

}  // namespace quillmorne::platform

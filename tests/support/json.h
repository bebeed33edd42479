#pragma once
// JSON text of a test case, read by the strict reader the system uses; a text
// the reader refuses fails the test and gives null.

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "util/json.h"

namespace quillmorne::testing {

inline util::Json parse(std::string_view text) {
    auto r = util::parse_strict(text);
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? std::move(r).value() : util::Json();
}

}  // namespace quillmorne::testing

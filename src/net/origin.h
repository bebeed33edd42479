#pragma once
// Base addresses of the maker's service are used only as clean HTTPS
// origins: https, and the text is byte for byte its own origin's ASCII
// serialisation (no user, path, query, fragment, upper case or default port).

#include <string>
#include <string_view>

#include "util/result.h"

namespace quillmorne::net {

// The text unchanged when it is a clean HTTPS origin; otherwise
// "Invalid backend origin" (not a URL) or "Backend must be a clean HTTPS origin".
util::Result<std::string> validate_backend_origin(std::string_view text);

}  // namespace quillmorne::net

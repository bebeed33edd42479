/*
 * Parses an address and accepts it only if its serialised origin reproduces it.
 */
#include "net/origin.h"

#include "util/url.h"

namespace quillmorne::net {

util::Result<std::string> validate_backend_origin(std::string_view text) {
    auto url = util::parse_url(text);
    if (!url) return util::make_error("Invalid backend origin");
    // Even a lone trailing slash fails the comparison, since an origin has no path.
    if (url->scheme != "https" || url->host_needs_idna || url->origin() != text)
        return util::make_error("Backend must be a clean HTTPS origin");
    return std::string(text);
}

}  // namespace quillmorne::net

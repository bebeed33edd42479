/*
 * Prints the type's name to stderr and aborts when a managed state is asked for but absent, or is
 * registered twice.
 */
#include "shell/shell.h"

#include <cstdio>
#include <cstdlib>

#include "util/brotli.h"
#include "util/text.h"

namespace quillmorne::shell {

void StateRegistry::state_missing(const char* type_name) {
    std::fprintf(stderr, "state not managed: %s\n", type_name);
    std::abort();
}

void Builder::duplicate_state(const char* type_name) {
    std::fprintf(stderr, "state managed twice: %s\n", type_name);
    std::abort();
}

}  // namespace quillmorne::shell

#pragma once
// The shell's operation names (appconfig/operation_names.h) under the shell's
// own name.

#include "appconfig/operation_names.h"

namespace quillmorne::shell {
namespace names = appconfig::names;
}  // namespace quillmorne::shell

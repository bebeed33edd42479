#pragma once
// The shell's operation names (app_manifest/operation_names.h) under the shell's
// own name.

#include "app_manifest/operation_names.h"

namespace quillmorne::shell {
namespace names = app_manifest::names;
}  // namespace quillmorne::shell

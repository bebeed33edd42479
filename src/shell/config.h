#pragma once
// The shell is started from the application's configuration values
// (app_manifest/app_config.h); these are their names inside the shell.

#include "app_manifest/app_config.h"

namespace quillmorne::shell {

using app_manifest::AccessGrant;
using app_manifest::AccessList;
using app_manifest::AppConfig;
using app_manifest::AppContext;
using app_manifest::Asset;
using app_manifest::Assets;
using app_manifest::glob_match;
using app_manifest::PackageInfo;
using app_manifest::WindowOptions;

}  // namespace quillmorne::shell

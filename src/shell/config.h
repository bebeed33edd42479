#pragma once
// The shell is started from the application's configuration values
// (appconfig/app_config.h); these are their names inside the shell.

#include "appconfig/app_config.h"

namespace quillmorne::shell {

using appconfig::AccessGrant;
using appconfig::AccessList;
using appconfig::AppConfig;
using appconfig::AppContext;
using appconfig::Asset;
using appconfig::Assets;
using appconfig::glob_match;
using appconfig::PackageInfo;
using appconfig::WindowOptions;

}  // namespace quillmorne::shell

// The library headers plus the test framework: parsed once per build.
#include "pch_lib.h"

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

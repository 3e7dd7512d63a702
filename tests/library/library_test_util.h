// Shared helpers of the library tests: a private temporary folder and raw
// file access.
#pragma once

#include "common/files.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace vade::library::testing {

using vade::testing::read_bytes;
using vade::testing::TempDir;
using vade::testing::write_bytes;


}  // namespace vade::library::testing

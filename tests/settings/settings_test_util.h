// Shared helpers of the settings tests: a private temporary folder, raw
// file access and a record that exercises every field.
#pragma once

#include "common/files.h"

#include <filesystem>
#include <string>
#include <string_view>

#include "settings/settings.h"

namespace vade::settings::testing {

using vade::testing::read_bytes;
using vade::testing::TempDir;
using vade::testing::write_bytes;


// Every list non-empty, every integer near its limit, texts with quotes,
// backslashes, control characters, NUL and multi-byte characters.
Settings rich_settings();

// The JSON text without the whitespace outside its strings.
std::string strip_layout(std::string_view json_text);

}  // namespace vade::settings::testing

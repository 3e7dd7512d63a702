// Shared helpers of the scheduler tests: a private temporary folder and raw
// file access.
#pragma once

#include "common/files.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vade::schedule::testing {

using vade::testing::read_bytes;
using vade::testing::TempDir;
using vade::testing::write_bytes;

// The names in a folder, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    out.push_back(entry.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vade::schedule::testing

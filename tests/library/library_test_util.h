// Shared helpers of the library tests: a private temporary folder and raw
// file access.
#pragma once

#include "common/files.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "library/song.h"

namespace vade::library::testing {

using vade::testing::read_bytes;
using vade::testing::TempDir;
using vade::testing::write_bytes;

// A song of the given path, and title and length when given.
inline Song song_at(std::string path, std::string title = "", std::optional<double> duration = {}) {
  Song s;
  s.path = std::move(path);
  s.title = std::move(title);
  s.duration = duration;
  return s;
}

}  // namespace vade::library::testing

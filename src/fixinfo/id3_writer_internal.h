// The ID3 writer with a hook between the copy's check and its rename, so
// tests can change the original at that moment. Not for other callers.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "library/song.h"

namespace vade::fixinfo {

std::optional<std::string> write_id3_tags(const std::filesystem::path& path, const library::Fix& fix,
                                          std::optional<std::string_view> cover,
                                          const std::function<void(const std::filesystem::path&)>& before_rename);

// The size of the ID3v2 tag at the start of these bytes (header, frames,
// padding and footer), or 0 when they do not start with one.
std::size_t leading_id3v2_size(std::string_view head);

}  // namespace vade::fixinfo

// FIXED_INFO: the song information the user accepted for single files,
// which overrides a file's own tags whenever a track is opened.
//
// One process-wide map from path text to (title, artist, album) behind a
// reader-writer lock. It is absent until the first library load installs
// it; every install replaces it whole.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>

namespace vade::library {

struct FixedNames {
  std::string title;
  std::string artist;
  std::string album;

  bool operator==(const FixedNames&) const = default;
};

using FixedInfoMap = std::unordered_map<std::string, FixedNames>;

// Replaces the whole map. The new map is built by the caller, so the write
// lock is held only for the swap.
void install_fixed_info(FixedInfoMap map);

// Copies of the names for a path (exact, case-sensitive match on its text
// form); nothing when the path has no entry or no map was installed yet.
std::optional<FixedNames> find_fixed_info(const std::string& path_text);

}  // namespace vade::library

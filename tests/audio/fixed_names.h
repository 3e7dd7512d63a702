// Stands in for the library's accepted fixes, which the shell hands to the
// track opener: each call replaces the whole set and installs the lookup.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "audio/deck/track.h"

namespace vade::audio::testing {

struct FixedNamesForTests {
  std::mutex lock;
  std::map<std::string, TrackNames> names;
};

inline FixedNamesForTests& fixed_names_for_tests() {
  static FixedNamesForTests fixed;
  return fixed;
}

inline std::optional<TrackNames> fixed_names_from_tests(const std::string& path_text) {
  FixedNamesForTests& fixed = fixed_names_for_tests();
  std::lock_guard guard(fixed.lock);
  auto it = fixed.names.find(path_text);
  if (it == fixed.names.end()) return std::nullopt;
  return it->second;
}

inline void use_fixed_names(std::map<std::string, TrackNames> names) {
  {
    FixedNamesForTests& fixed = fixed_names_for_tests();
    std::lock_guard guard(fixed.lock);
    fixed.names = std::move(names);
  }
  set_fixed_names_lookup(&fixed_names_from_tests);
}

}  // namespace vade::audio::testing

/*
 * Keeps one process-wide map behind a shared_mutex: install swaps a new map in under the exclusive
 * lock, and lookups copy one entry out under the shared lock so that nothing refers into the map
 * after the lock is released.
 */
#include "library/fixed_info.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace vade::library {
namespace {

struct FixedInfo {
  std::shared_mutex lock;
  std::optional<FixedInfoMap> map;
};

FixedInfo& fixed_info() {
  // Allocated once and never deleted, so no static destructor runs at exit.
  static FixedInfo* const info = new FixedInfo;  // lives until the process ends
  return *info;
}

}  // namespace

void install_fixed_info(FixedInfoMap map) {
  std::optional<FixedInfoMap> old;
  {
    std::unique_lock lock(fixed_info().lock);
    // The old map ends up in old, whose destructor runs after this block's lock is released.
    old = std::exchange(fixed_info().map, std::move(map));
  }
  // The old map is freed outside the lock.
}

std::optional<FixedNames> find_fixed_info(const std::string& path_text) {
  std::shared_lock lock(fixed_info().lock);
  const auto& map = fixed_info().map;
  if (!map) return std::nullopt;
  auto it = map->find(path_text);
  if (it == map->end()) return std::nullopt;
  // A copy, because the map may be replaced as soon as the shared lock is dropped.
  return it->second;
}

}  // namespace vade::library

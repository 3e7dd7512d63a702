// What the system says about the volume (mounted file system) that holds a
// folder: its free and total bytes and where it is mounted.
//
// Pure queries of the system; no state and no lock. Safe on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vade::platform {

struct VolumeSpace {
  std::uint64_t available = 0;  // bytes an unprivileged user may still use
  std::uint64_t total = 0;      // size of the volume in bytes
};

// The figures of the volume that holds `path`; none when the system cannot
// tell (a missing path included).
std::optional<VolumeSpace> volume_space(const std::filesystem::path& path);

// The mount point of the volume that holds the existing `path` (the longest
// mount point in the mount table that is a prefix of its real path); empty
// when it cannot be found.
std::filesystem::path mount_point_of(const std::filesystem::path& path);

}  // namespace vade::platform

/*
 * Reports on the file system under a path: statvfs gives its free and total bytes, and its mount
 * point is found by resolving the path and scanning /proc/self/mountinfo for the longest mount
 * point that contains it.
 */
#include "platform/volume.h"

#include <sys/statvfs.h>

#include <fstream>
#include <string>
#include <system_error>

namespace vade::platform {

namespace fs = std::filesystem;

std::optional<VolumeSpace> volume_space(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // Counts are in fragment units, with f_bsize used when none is reported: 1000 available blocks
  // of 4096 give 4,096,000 bytes.
  const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  return VolumeSpace{static_cast<std::uint64_t>(st.f_bavail) * unit,
                     static_cast<std::uint64_t>(st.f_blocks) * unit};
}

namespace {

// Mount table fields escape space, tab, line feed and backslash as \ooo.
std::string unescape_mount_field(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // "/mnt/my\040disk" reads "/mnt/my disk"; a backslash without three octal digits after it is
    // kept.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

bool is_under(const std::string& path, const std::string& mount) {
  if (mount == "/") return true;
  if (path.compare(0, mount.size(), mount) != 0) return false;
  // "/mnt/a" is under "/mnt", but "/mntx" is not.
  return path.size() == mount.size() || path[mount.size()] == '/';
}

}  // namespace

fs::path mount_point_of(const fs::path& path) {
  std::error_code ec;
  // Links are resolved so the path matches the table's real paths; a missing path gives empty.
  const fs::path real = fs::canonical(path, ec);
  if (ec) return {};
  const std::string target = real.string();
  std::ifstream table("/proc/self/mountinfo");
  std::string best;
  std::string line;
  while (std::getline(table, line)) {
    // id parent major:minor root mount-point ...
    std::size_t pos = 0;
    for (int field = 0; field < 4 && pos != std::string::npos; ++field) {
      pos = line.find(' ', pos);
      if (pos != std::string::npos) ++pos;
    }
    if (pos == std::string::npos) continue;
    const std::size_t end = line.find(' ', pos);
    const std::string mount = unescape_mount_field(line.substr(pos, end - pos));
    // On equal length the later line wins, so of mounts stacked at one point the last listed is
    // taken.
    if (is_under(target, mount) && mount.size() >= best.size()) best = mount;
  }
  return best;
}

}  // namespace vade::platform

// Retention of an archive: forgets entries whose file is gone, deletes old
// files by age and by the archive's total size, and never touches a kept
// file or the file being recorded.
//
// A file is deleted only when its path, with "." and ".." resolved and its
// folder's links followed, lies under the base folder, the name ends in
// ".mp3" and lstat shows a regular file; it is removed with unlink only.
// An entry that fails these tests is dropped and its file left alone. No
// retention runs where the base is "/".
//
// Lock rules: apply_retention holds manifest_lock(base) from reading the
// keep marks to writing the manifest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "broadcast/archive/archive_manifest.h"

namespace vade::broadcast {

inline constexpr double kBytesPerGb = 1073741824.0;  // 2^30

struct RetentionRules {
  std::uint32_t keep_days = 0;  // 0: nothing by age
  double max_total_gb = 0;      // 0 or less: no size limit
};

// The file being recorded.
struct OpenArchive {
  std::string path;
  std::uint64_t bytes = 0;
};

// The size cap in bytes: max(gb, 0) × 2^30, rounded down, saturating; NaN
// gives 0 (no cap).
std::uint64_t retention_cap_bytes(double max_total_gb);

// Positions (ascending) of the entries retention takes, by age then by
// size; the entries' files are not looked at.
std::vector<std::size_t> retention_victims(const std::vector<ArchiveEntry>& entries,
                                           const std::optional<OpenArchive>& open,
                                           const RetentionRules& rules, std::int64_t now_unix);

// Whether an entry's path names a file of the archive in `base` under the
// guards above: the test before retention deletes it and before the page
// may play it.
bool is_archive_file(const std::filesystem::path& base, const std::string& path);

// One retention run over the recorder's entries: forgets entries whose file
// cannot be queried, brings the open file's bytes up to date, takes keep
// marks from the file on disk, deletes the victims (under the guards) and
// writes the manifest, also when nothing changed.
void apply_retention(const std::filesystem::path& base, std::vector<ArchiveEntry>& entries,
                     const std::optional<OpenArchive>& open, const RetentionRules& rules,
                     std::int64_t now_unix);

}  // namespace vade::broadcast

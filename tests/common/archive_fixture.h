// An archive as the recorder leaves it, planted by a test: files under a
// base folder and the manifest that lists them; and the MP3 files a folder
// holds. Used from one test thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "broadcast/archive/archive_manifest.h"
#include "broadcast/archive/archive_recorder.h"

namespace vade::testing {

class ArchiveFixture {
 public:
  // Entries listed here carry `kbps`.
  explicit ArchiveFixture(std::filesystem::path base, std::uint32_t kbps = 128)
      : base_(std::move(base)), kbps_(kbps) {}

  const std::filesystem::path& base() const { return base_; }
  // The folder template that records into the base: "<base>/{year}/{month}".
  std::string folder() const { return (base_ / "{year}" / "{month}").string(); }
  std::filesystem::path manifest() const { return base_ / broadcast::kManifestFileName; }
  // The month folder files are planted in: "<base>/2026/03".
  std::filesystem::path month() const { return base_ / "2026" / "03"; }

  // A file of `bytes` bytes at `path` (its folders made) and its entry,
  // not listed.
  broadcast::ArchiveEntry file(const std::filesystem::path& path, std::int64_t created,
                               std::uint64_t bytes = 4, bool keep = false) const;
  // `entry` listed, whatever its path names: appended to the entries and
  // the manifest written anew.
  broadcast::ArchiveEntry list(broadcast::ArchiveEntry entry);
  // A file of `bytes` bytes named `name` in the month folder, listed.
  broadcast::ArchiveEntry add(const std::string& name, std::int64_t created,
                              std::uint64_t bytes = 4, bool keep = false);

  const std::vector<broadcast::ArchiveEntry>& entries() const { return entries_; }

 private:
  std::filesystem::path base_;
  std::uint32_t kbps_;
  std::vector<broadcast::ArchiveEntry> entries_;
};

// The ".mp3" files under `folder` at any depth, sorted; none for a missing
// folder.
std::vector<std::filesystem::path> mp3_files(const std::filesystem::path& folder);

// A zone-less local moment and a monotonic clock that runs with it.
broadcast::ArchiveClock archive_moment(int year, int month, int day, int hour, int min, int sec = 0);

}  // namespace vade::testing

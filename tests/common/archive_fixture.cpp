#include "common/archive_fixture.h"

#include <algorithm>
#include <utility>

#include "common/files.h"

namespace vade::testing {

namespace fs = std::filesystem;
using broadcast::ArchiveEntry;

ArchiveEntry ArchiveFixture::file(const fs::path& path, std::int64_t created, std::uint64_t bytes,
                                  bool keep) const {
  fs::create_directories(path.parent_path());
  write_bytes(path, std::string(bytes, 'x'));
  return ArchiveEntry{path.string(), created, bytes, keep, kbps_};
}

ArchiveEntry ArchiveFixture::list(ArchiveEntry entry) {
  entries_.push_back(std::move(entry));
  broadcast::write_manifest(base_, entries_);
  return entries_.back();
}

ArchiveEntry ArchiveFixture::add(const std::string& name, std::int64_t created,
                                 std::uint64_t bytes, bool keep) {
  return list(file(month() / name, created, bytes, keep));
}

std::vector<fs::path> mp3_files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".mp3") out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vade::testing

/*
 * Plants archive files and the manifest that lists them, finds the MP3 files in a folder, and
 * builds fixed clocks for archive tests. file only writes a file; list appends an entry and
 * rewrites the whole manifest from every entry so far; add does both in the month folder.
 */
#include "common/archive_fixture.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <utility>

#include "common/files.h"

namespace vade::testing {

namespace fs = std::filesystem;
using broadcast::ArchiveEntry;

// The file holds `bytes` copies of 'x', and its entry carries the fixture's kbps; nothing is
// listed.
ArchiveEntry ArchiveFixture::file(const fs::path& path, std::int64_t created, std::uint64_t bytes,
                                  bool keep) const {
  fs::create_directories(path.parent_path());
  write_bytes(path, std::string(bytes, 'x'));
  return ArchiveEntry{path.string(), created, bytes, keep, kbps_};
}

// The manifest is rewritten from all entries on every call, so on disk it always matches entries_.
ArchiveEntry ArchiveFixture::list(ArchiveEntry entry) {
  entries_.push_back(std::move(entry));
  broadcast::write_manifest(base_, entries_);
  return entries_.back();
}

ArchiveEntry ArchiveFixture::add(const std::string& name, std::int64_t created,
                                 std::uint64_t bytes, bool keep) {
  return list(file(month() / name, created, bytes, keep));
}

// An error, such as a missing folder, ends the walk and keeps what was found so far. Sorting makes
// the result independent of the order the directory returns.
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

// The fields are read as UTC by timegm and turned back by gmtime_r, so `local` holds them with no
// zone applied, normalised: day 32 of month 1 becomes 1 February. The monotonic clock is the same
// count of seconds.
broadcast::ArchiveClock archive_moment(int year, int month, int day, int hour, int min, int sec) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  const std::time_t x = ::timegm(&t);
  broadcast::ArchiveClock c;
  ::gmtime_r(&x, &c.local);
  c.unix_seconds = x;
  c.monotonic = broadcast::Monotonic(std::chrono::seconds(x));
  return c;
}

}  // namespace vade::testing

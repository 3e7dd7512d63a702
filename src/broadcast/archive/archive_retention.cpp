/*
 * Decides which manifest entries retention takes, then carries that out on disk. retention_victims
 * works on the entries alone: it orders them oldest first, marks those older than keep_days, then
 * marks more of the oldest until the unmarked total fits the size cap, passing over kept entries
 * and the open file. apply_retention wraps it: it forgets entries whose file is gone, updates the
 * open file's size, reloads keep marks under manifest_lock, unlinks each victim that passes
 * deletable_file and writes the manifest.
 */
#include "broadcast/archive/archive_retention.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>
#include <system_error>
#include <utility>

namespace vade::broadcast {

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kSecondsPerDay = 86400;

// Matches on the exact path string; with no open file nothing matches.
bool is_open_file(const ArchiveEntry& e, const std::optional<OpenArchive>& open) {
  return open && e.path == open->path;
}

// Clamps instead of wrapping: max - 5 plus 10 gives max, not 4.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// True when `inner` is `outer` or lies below it, both canonical.
bool lies_under(const fs::path& inner, const fs::path& outer) {
  // Compares component by component, so "/ab" is not under "/a" even though the strings share a
  // prefix.
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// True when the base is "/" as written or resolves through links to "/"; if resolving fails, only
// the lexical test counts.
bool is_root(const fs::path& base) {
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(base, ec);
  return base.lexically_normal() == "/" || (!ec && resolved == "/");
}

}  // namespace

std::uint64_t retention_cap_bytes(double max_total_gb) {
  // A cap of 0 means no size limit to retention_victims.
  if (std::isnan(max_total_gb) || max_total_gb <= 0) return 0;
  const double bytes = max_total_gb * kBytesPerGb;
  // 2^64 is exact as a double; anything from there on saturates.
  if (bytes >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  // For example 1.5 GB gives 1.5 × 1073741824 = 1610612736 bytes.
  return static_cast<std::uint64_t>(bytes);
}

std::vector<std::size_t> retention_victims(const std::vector<ArchiveEntry>& entries,
                                           const std::optional<OpenArchive>& open,
                                           const RetentionRules& rules, std::int64_t now_unix) {
  // Positions sorted by creation time; the sort is stable, so equal times keep manifest order.
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return entries[a].created < entries[b].created;
  });
  // One flag per entry, shared by both passes, so the size pass counts only what the age pass
  // left.
  std::vector<bool> marked(entries.size(), false);

  if (rules.keep_days > 0) {
    // keep_days 7 gives 604800 seconds; keep_days is 32-bit, so the product fits in int64.
    const std::int64_t span = static_cast<std::int64_t>(rules.keep_days) * kSecondsPerDay;
    // A cutoff before the earliest time marks nothing.
    const std::int64_t cutoff = now_unix < std::numeric_limits<std::int64_t>::min() + span
                                    ? std::numeric_limits<std::int64_t>::min()
                                    : now_unix - span;
    for (std::size_t i : order) {
      const ArchiveEntry& e = entries[i];
      // Strictly before the cutoff: an entry created exactly at it stays.
      if (e.created < cutoff && !e.keep && !is_open_file(e, open)) marked[i] = true;
    }
  }

  if (const std::uint64_t cap = retention_cap_bytes(rules.max_total_gb); cap > 0) {
    // Kept entries and the open file count toward the total even though they can never be taken,
    // so the total can stay above the cap.
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!marked[i]) total = saturating_add(total, entries[i].bytes);
    }
    // Oldest first: with a 10 GB cap, 12 GB in total and oldest files of 1 and 1.5 GB, both are
    // marked and 9.5 GB remain.
    for (std::size_t i : order) {
      if (total <= cap) break;
      const ArchiveEntry& e = entries[i];
      if (marked[i] || e.keep || is_open_file(e, open)) continue;
      marked[i] = true;
      // The min stops the total from wrapping below zero after it saturated.
      total -= std::min(total, e.bytes);
    }
  }

  // Ascending positions, which the single merge walk in apply_retention needs.
  std::vector<std::size_t> victims;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (marked[i]) victims.push_back(i);
  }
  return victims;
}

namespace {

// The file an entry names, with "." and ".." resolved and its folder's links
// followed, when retention may delete it; the name itself is not followed.
std::optional<fs::path> deletable_file(const fs::path& base, const std::string& path) {
  const fs::path file(path);
  // A relative path is never deleted.
  if (!file.is_absolute()) return std::nullopt;
  const fs::path name = file.filename();
  if (!name.string().ends_with(".mp3")) return std::nullopt;
  std::error_code ec;
  // The base must exist and must not resolve to "/".
  const fs::path root = fs::canonical(base, ec);
  if (ec || root == "/") return std::nullopt;
  // Only the folder is resolved; the name is appended unresolved, so a link used as the file name
  // fails the lstat test below.
  const fs::path folder = fs::canonical(file.parent_path(), ec);
  if (ec || !lies_under(folder, root)) return std::nullopt;
  fs::path resolved = folder / name;
  struct stat st {};
  // lstat does not follow a link, so a link, a folder or anything but a regular file is refused.
  if (::lstat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return resolved;
}

}  // namespace

bool is_archive_file(const fs::path& base, const std::string& path) {
  return deletable_file(base, path).has_value();
}

void apply_retention(const fs::path& base, std::vector<ArchiveEntry>& entries,
                     const std::optional<OpenArchive>& open, const RetentionRules& rules,
                     std::int64_t now_unix) {
  // A root base leaves everything alone, the manifest write included.
  if (is_root(base)) return;

  // Only entries lstat cannot query are forgotten; a dangling link still queries and stays.
  std::erase_if(entries, [](const ArchiveEntry& e) {
    struct stat st {};
    return ::lstat(e.path.c_str(), &st) != 0;
  });
  if (open) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const ArchiveEntry& e) { return e.path == open->path; });
    // The size pass must see the open file's live size, not the size last written to the manifest.
    if (it != entries.end()) it->bytes = open->bytes;
  }

  // Held from the marks to the write, so a file kept just now is never
  // deleted and its mark never written over.
  std::lock_guard hold(manifest_lock(base));
  // set_keep writes marks under this same lock, so the marks read here are current until the write
  // below.
  take_keep_marks(base, entries);

  const std::vector<std::size_t> victims = retention_victims(entries, open, rules, now_unix);
  if (!victims.empty()) {
    std::vector<ArchiveEntry> kept;
    kept.reserve(entries.size() - victims.size());
    auto next = victims.begin();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // next walks the ascending victims beside i, so one pass splits kept entries from victims.
      if (next == victims.end() || *next != i) {
        kept.push_back(std::move(entries[i]));
        continue;
      }
      ++next;
      // Failing the guards only drops the entry; its file stays as it is.
      if (auto file = deletable_file(base, entries[i].path)) ::unlink(file->c_str());
    }
    entries = std::move(kept);
  }

  // Written even when nothing was removed, so forgotten entries and the open file's size reach the
  // disk.
  write_manifest(base, entries);
}

}  // namespace vade::broadcast

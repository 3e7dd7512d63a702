/*
 * Backs the fix-info cache with one process-wide in-memory copy of the file, loaded lazily for one
 * data folder at a time under a single mutex. Each check or store locks, makes sure the held map
 * belongs to the asked folder (reading its file when not), and then reads or updates the map. A
 * store also trims the map and rewrites the whole file from it. A damaged file gives an empty map
 * plus a flag, so that the next store first sets the old file aside.
 */
#include "fixinfo/fix_cache.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "json/record.h"
#include "json/writer.h"
#include "platform/mutex.h"
#include "platform/state_file.h"

namespace vade::fixinfo {

namespace {

namespace fs = std::filesystem;

// Ages are in seconds: 60 × 86,400 = 5,184,000 and 3 × 86,400 = 259,200.
constexpr std::uint64_t kFreshWithCandidates = 5'184'000;  // 60 days
constexpr std::uint64_t kFreshWhenEmpty = 259'200;         // 3 days
constexpr std::size_t kMaxCandidates = 10;
constexpr std::size_t kMaxEntries = 5000;
constexpr std::size_t kEvictCount = 500;

struct FixCacheEntry {
  std::uint64_t at = 0;  // Unix seconds of the store
  std::vector<Candidate> found;

  static constexpr std::string_view json_name = "FixCacheEntry";
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("at", self.at, json::Field::required);
    f("found", self.found, json::Field::required);
  }
};

using EntryMap = std::unordered_map<std::string, FixCacheEntry>;

struct Held {
  fs::path path;
  EntryMap map;
  // The file on disk could not be read: the next write keeps it as ".bad".
  bool bad_on_disk = false;
};

struct FixCache {
  platform::Mutex mu;
  std::optional<Held> held GUARDED_BY(mu);
};

// Never destroyed: lookups may still run on pool threads at exit.
FixCache& fix_cache() {
  static FixCache* cache = new FixCache;
  return *cache;
}

// The outer object is a map (a repeated key: the later entry counts); an
// entry, and each candidate in it, refuses repeated keys.
Held read_cache_file(const fs::path& path) {
  // Starts as an empty cache for this path with the damage flag clear, which is the answer for a
  // missing file.
  Held out{path, {}, false};
  platform::JsonFileRead file = platform::read_json_file(path);
  if (file.status == platform::JsonFileRead::Status::missing) return out;
  // The flag is raised before parsing, so every early return below reports the file as damaged;
  // only a full read clears it again.
  out.bad_on_disk = true;
  if (file.status != platform::JsonFileRead::Status::ok || !file.value.is_object()) return out;
  const json::ReadContext strict{json::Dupes::refuse};
  EntryMap map;
  map.reserve(file.value.members.size());
  try {
    for (json::Member& m : file.value.members) {
      FixCacheEntry entry;
      json::read_value(m.value, entry, strict);
      map.insert_or_assign(std::move(m.key), std::move(entry));
    }
  } catch (const json::ReadError&) {
    // One unreadable entry discards the whole file: the partly filled map is dropped rather than
    // kept.
    return out;
  }
  out.map = std::move(map);
  out.bad_on_disk = false;
  return out;
}

Held& held_for(FixCache& cache, const fs::path& data_dir) REQUIRES(cache.mu) {
  fs::path path = data_dir / kFixCacheFile;
  // Asking for another data folder replaces the held copy, so the previous folder's entries in
  // memory are dropped and its file is read again on its next use.
  if (!cache.held || cache.held->path != path) cache.held = read_cache_file(path);
  return *cache.held;
}

bool is_fresh(const FixCacheEntry& entry, std::uint64_t now) {
  // A stamp in the future gives age 0. Example: an empty entry with at = 1000 checked at now =
  // 260,200 has age 259,200, which is not below 259,200, so it is stale.
  const std::uint64_t age = now > entry.at ? now - entry.at : 0;
  return age < (entry.found.empty() ? kFreshWhenEmpty : kFreshWithCandidates);
}

// Removes the oldest entries (equal stamps by key) 500 at a time until at
// most 5000 remain: one store adds one entry, so that is 500 once.
void evict_oldest(EntryMap& map) {
  if (map.size() <= kMaxEntries) return;
  const std::size_t over = map.size() - kMaxEntries;
  // Rounds the excess up to a multiple of 500: 5,001 entries give over = 1 and drop 500, and 5,600
  // give over = 600 and drop 1,000. The drop is capped at the map's size.
  const std::size_t drop = std::min(map.size(), (over + kEvictCount - 1) / kEvictCount * kEvictCount);
  std::vector<EntryMap::const_iterator> order;
  order.reserve(map.size());
  for (auto it = map.cbegin(); it != map.cend(); ++it) order.push_back(it);
  auto older = [](EntryMap::const_iterator a, EntryMap::const_iterator b) {
    if (a->second.at != b->second.at) return a->second.at < b->second.at;
    return a->first < b->first;
  };
  // nth_element moves the `drop` oldest iterators to the front (in no order among themselves)
  // without a full sort. Erasing them one by one leaves the other stored iterators valid, because
  // unordered_map erase invalidates only the erased element.
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(drop - 1),
                   order.end(), older);
  for (std::size_t i = 0; i < drop; ++i) map.erase(order[i]);
}

std::string cache_text(const EntryMap& map) {
  std::string out;
  // A size guess to limit reallocation while writing; the text may be longer or shorter.
  out.reserve(map.size() * 512);
  json::Writer w(out, json::Layout::compact);
  w.begin_object();
  for (const auto& [key, entry] : map) {
    w.key(key);
    json::write_value(w, entry);
  }
  w.end_object();
  return out;
}

}  // namespace

std::uint64_t unix_now() {
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // A clock before the epoch gives a negative count, which is clamped to 0 rather than wrapped
  // around.
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(since.count());
}

std::optional<std::vector<Candidate>> fix_cache_check(const fs::path& data_dir,
                                                      const std::string& key) {
  return fix_cache_check(data_dir, key, unix_now());
}

void fix_cache_store(const fs::path& data_dir, const std::string& key,
                     const std::vector<Candidate>& found) {
  fix_cache_store(data_dir, key, found, unix_now());
}

std::optional<std::vector<Candidate>> fix_cache_check(const fs::path& data_dir,
                                                      const std::string& key, std::uint64_t now) {
  FixCache& cache = fix_cache();
  platform::MutexLock lock(cache.mu);
  const Held& held = held_for(cache, data_dir);
  auto it = held.map.find(key);
  if (it == held.map.end() || !is_fresh(it->second, now)) return std::nullopt;
  return it->second.found;
}

void fix_cache_store(const fs::path& data_dir, const std::string& key,
                     const std::vector<Candidate>& found, std::uint64_t now) {
  FixCache& cache = fix_cache();
  platform::MutexLock lock(cache.mu);
  Held& held = held_for(cache, data_dir);
  // Only the first 10 candidates are kept, in the order they were given.
  const std::size_t kept = std::min(found.size(), kMaxCandidates);
  // Storing an existing key replaces its entry with a new stamp, so storing again restarts its
  // age.
  held.map.insert_or_assign(
      key, FixCacheEntry{now, std::vector<Candidate>(found.begin(),
                                                     found.begin() + static_cast<std::ptrdiff_t>(kept))});
  evict_oldest(held.map);

  // The damaged file is copied aside before the rewrite replaces it, so its contents are not lost.
  if (held.bad_on_disk) platform::keep_bad_copy(held.path);
  platform::WriteOptions options;
  options.temp_stem = std::string(kFixCacheFile) + ".tmp";
  // A failed write is not reported: the entry stays in memory.
  if (!platform::replace_file(held.path, cache_text(held.map), options)) held.bad_on_disk = false;
}

}  // namespace vade::fixinfo

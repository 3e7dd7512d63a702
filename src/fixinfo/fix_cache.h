// The fix-info cache: the raw candidates of every lookup that reached a
// music service, under the song's comparison key ("artist|title"), kept in
// memory and in "fixinfo-cache.json" in the data folder.
//
// An entry is fresh for 60 days when it holds candidates and for 3 days
// when it is empty (an entry stamped in the future is fresh). A store keeps
// the first 10 candidates, then, above 5000 entries, removes the 500
// oldest (equal stamps by key), and rewrites the file compactly through the
// state-file routine; a failed write is ignored (the entry stays in
// memory). The file is read once per data folder, at the first check or
// store there (another folder's first use reads afresh). It is one JSON
// object of entries, each {"at", "found"} or [at, found]; a repeated entry
// key keeps the later entry, while a missing, damaged or strange file (a
// repeated key inside an entry or a candidate, a value of the wrong kind)
// is an empty cache, and the store that replaces a damaged file keeps it
// as "fixinfo-cache.json.bad" first.
//
// Lock rules: one process-wide lock covers each check and each store whole,
// the first read and the write of the file included; it is the only writer
// of the file. Never call these while holding another lock; the lookup
// never holds it while it asks services.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fixinfo/candidate.h"

namespace vade::fixinfo {

inline constexpr char kFixCacheFile[] = "fixinfo-cache.json";

// The current time in whole Unix seconds; 0 before 1970.
std::uint64_t unix_now();

// A fresh entry's candidates, or nothing.
std::optional<std::vector<Candidate>> fix_cache_check(const std::filesystem::path& data_dir,
                                                      const std::string& key);
void fix_cache_store(const std::filesystem::path& data_dir, const std::string& key,
                     const std::vector<Candidate>& found);

// The same at a given time (tests and benches).
std::optional<std::vector<Candidate>> fix_cache_check(const std::filesystem::path& data_dir,
                                                      const std::string& key, std::uint64_t now);
void fix_cache_store(const std::filesystem::path& data_dir, const std::string& key,
                     const std::vector<Candidate>& found, std::uint64_t now);

}  // namespace vade::fixinfo

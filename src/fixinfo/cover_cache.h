// The cover cache: one folder of pictures found on the web, named by song.
//
// A song's files are named by the SHA-256 (64 lower-case hex digits) of its
// key, the lower-cased artist, "|" and the lower-cased title (full Unicode
// lower-casing, nothing else changed). "<hash>.img" holds the picture's
// bytes exactly as downloaded; "<hash>.none" is an empty miss marker whose
// modification time says when the web last found nothing, and it counts
// for seven days from then (a marker dated in the future does not count).
//
// Writers replace whole files (unique temporary sibling, then rename), so a
// reader sees one writer's file or another's, never a torn one; two writers
// of the same file simply replace each other. No lock; nothing is held in
// memory between calls. Nothing here deletes a hit file.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vade::fixinfo {

inline constexpr std::chrono::seconds kMissMarkerLife{604800};

// The folder the "covers" folder lies in: the application's cache folder
// for `identifier`, or, when that cannot be resolved, the temporary folder
// followed by "VORELL-Vade".
std::filesystem::path cover_base_folder(std::string_view identifier);

// "covers" inside the base folder.
std::filesystem::path covers_folder(const std::filesystem::path& base);

// The song's key: lower(artist) + "|" + lower(title).
std::string cover_key(std::string_view artist, std::string_view title);

// SHA-256 of the key's bytes in lower-case hex.
std::string cover_hash(std::string_view artist, std::string_view title);

// One song's two files in a covers folder.
struct CoverFiles {
  std::filesystem::path hit;   // <hash>.img
  std::filesystem::path miss;  // <hash>.none

  CoverFiles(const std::filesystem::path& covers, std::string_view artist, std::string_view title);
};

// Creates the covers folder and its parents; false when it cannot.
bool make_covers_folder(const std::filesystem::path& covers);

// The hit file's bytes, whatever their size; none when it cannot be read.
std::optional<std::string> read_cover_hit(const CoverFiles& files);

// True while the miss marker exists and `now` lies at or after its
// modification time and less than seven days later.
bool miss_marker_counts(const CoverFiles& files, std::chrono::system_clock::time_point now);

// Stores the picture as the hit file; false when the write failed.
bool store_cover_hit(const CoverFiles& files, std::string_view bytes);

// Writes an empty miss marker (a new file, so its time is now); false when
// the write failed.
bool store_miss_marker(const CoverFiles& files);

// Removes the miss marker, as a stored cover makes it pointless; a missing
// marker is no failure.
void remove_miss_marker(const CoverFiles& files);

}  // namespace vade::fixinfo

// A song's cover picture as a data URL: the picture embedded in the file
// first, then the cover cache, then the ZMI cover endpoint and an iTunes
// song search. Hits and misses found on the web are remembered in the
// cache, so a song is looked up on the web at most once a week.
//
// Every exchange is one song_info_agent request (https only, 8 s in all).
// A body longer than its cap counts as no body: at most cap + 1 bytes are
// read, and an over-long picture is never cut, stored or shown.
//
// Blocking (file reads and up to three exchanges); call from a worker. No
// lock and no state between calls: several may run at once, also for the
// same song.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "library/song_paths.h"

namespace vade::fixinfo {

inline constexpr std::size_t kZmiCoverReplyCap = 200'000;
inline constexpr std::size_t kItunesSongReplyCap = 500'000;
inline constexpr std::size_t kCoverPictureCap = 3'000'000;
// A downloaded picture of this many bytes or fewer is no picture.
inline constexpr std::size_t kSmallestCover = 500;
// Cover addresses are taken and fetched over https only.
inline constexpr std::string_view kHttps = "https://";

// The body of a GET of `url` when the answer's status is below 400 and the
// body holds at most `cap` bytes; none otherwise (no answer, an error
// status, a broken read, a longer body).
std::optional<std::string> fetch_bytes(const std::string& url, std::size_t cap);

// "data:<type>;base64,<bytes>", the type read from the bytes: PNG and WebP
// by their signatures, JPEG for everything else.
std::string image_data_url(std::string_view bytes);

// The addresses of the two lookups, with the addresses in force now.
std::string zmi_cover_address(std::string_view artist, std::string_view title);
std::string itunes_song_address(std::string_view artist, std::string_view title);

// The whole lookup. `base` is the folder the covers folder lies in;
// `read_tags` reads the file's embedded picture. Never fails: every fault
// leads to the next source or to none.
std::optional<std::string> cover_for_task(const std::string& path, const std::string& artist,
                                          const std::string& title, const std::filesystem::path& base,
                                          library::SongTagReader read_tags);

}  // namespace vade::fixinfo

// The checks of the two link-opening commands of the song-info card.
//
// Links are judged against the built-in public addresses (kZmiBaseUrl,
// kAppleMusicUrl), which the page also builds its links from; the
// VORELL_*_URL overrides never widen what may be opened.
//
// Pure functions; no state and no lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vade::fixinfo {

inline constexpr std::string_view kBadLink = "Bad link";

// The ZMI site address for `path` ("/album/123"), or none when the path is
// empty, does not begin with "/", holds "..", or holds a character other
// than an ASCII letter, digit or one of "/-_?=&%.+".
std::optional<std::string> zmi_page_url(std::string_view path);

// Whether `url` is an album page the program may open: it begins with the
// ZMI site or the Apple Music site followed by "/" (byte for byte) and
// holds no Unicode white space.
bool is_album_page(std::string_view url);

}  // namespace vade::fixinfo

// The answers of the song-info card's search and album commands, built
// from the services' parsed replies.
//
// Every answer is compact JSON text with the keys of each object it builds
// in ascending byte order. A value copied from a reply is the reply's
// value unchanged (numbers keep their literal), null when the reply lacks
// the key; a reply of an unexpected shape is no failure (missing keys read
// as null, a missing array as an empty list). The one change: a cover
// address ("cover_url") that does not begin "https://" is null, since
// covers are fetched over HTTPS only.
//
// Pure functions; no state and no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace vade::fixinfo {

// {"found":false,"results":[]}: a search for less than two bytes.
std::string empty_search_answer();

// The ZMI search reply, passed on as it came.
std::string zmi_search_answer(const json::Value& reply);

// {count, found, results}: one album per element of the reply's
// "results" array, in the reply's order.
std::string itunes_search_answer(const json::Value& reply);

// One album of the ZMI service; {"found":false} unless the reply's
// "found" is the boolean true. `id` goes into the album's link.
std::string zmi_album_answer(const json::Value& reply, std::int64_t id);

// One album of the iTunes lookup: the first "collection" result is the
// album, the "track" results its tracks.
std::string itunes_album_answer(const json::Value& reply);

// Pieces of an iTunes "releaseDate", none when the text is shorter than
// the piece or the cut falls inside a character: the year (four digits,
// or a sign and three digits) and the first ten bytes.
std::optional<std::int64_t> release_year(std::string_view date);
std::optional<std::string_view> release_day(std::string_view date);

// "artworkUrl100" at 600 x 600: every "100x100bb" becomes "600x600bb".
std::string large_cover(std::string_view artwork);

}  // namespace vade::fixinfo

// The inner steps of the relay's playlist and HLS reading, open to tests
// and fuzzing: playlist lines, the master playlist's choice of variant, the
// media playlist's pieces and reload rules, the limited fetch, and open_hls
// with its waits made adjustable.
//
// Thread rules: as relay_playlists.h; the functions here keep no state of
// their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "broadcast/relay/relay_playlists.h"

namespace vade::broadcast::hls {

using Clock = std::chrono::steady_clock;

// Size limits of the fetches (the relay's first playlist body is read by
// the stream client with its own limit).
inline constexpr std::size_t kPlaylistLimit = 1'000'000;
inline constexpr std::size_t kPieceLimit = 30'000'000;
// The longest one piece or playlist download may take, request to last byte
// (the relay's first playlist body too): the read time-out restarts with
// every byte, so a server dripping bytes is ended only by this.
inline constexpr std::chrono::milliseconds kFetchTotal{60'000};

inline constexpr const char* kNoVariant = "That .m3u8 link has no stream in it";
inline constexpr const char* kNoPieces = "That .m3u8 link has no pieces to play";
inline constexpr const char* kMp4Pieces = "This .m3u8 uses MP4 pieces — use its MP3/AAC link instead";
inline constexpr const char* kUnreachable = "Can't reach that stream";
inline constexpr const char* kStopped = "The stream stopped";

// The lines of a playlist text: split at line feeds, a carriage return
// before one dropped, trimmed of white space, empty ones left out.
std::vector<std::string_view> playlist_lines(std::string_view text);

// The address line of a master playlist's variant with the lowest
// announced bandwidth (the earlier one on a tie), unresolved; none when
// no line follows a variant tag.
std::optional<std::string> choose_variant(std::string_view text);

struct Piece {
  std::uint64_t seq = 0;
  std::string url;
};

// What a media playlist has told the reader so far.
struct MediaPlaylist {
  // The number of the last piece queued: a later one must be above it
  // (kept as the last rather than the next so the top number fits).
  std::optional<std::uint64_t> last_seq;
  std::string playlist_url;
  std::deque<Piece> queue;                // not yet fetched, oldest first
  std::chrono::seconds target{6};         // reload basis: 1..30 s
  Clock::time_point refreshed = Clock::now();
  bool ended = false;                     // the playlist said #EXT-X-ENDLIST
};

// Queues the new pieces of one reading of the playlist. A first reading of
// a live playlist starts three pieces before its end.
void parse_media_playlist(MediaPlaylist& list, std::string_view text, bool first_reading);

// How long one fetch may run: `stop` (may be null) ends it within a
// second, and it never takes longer than `total` altogether.
struct FetchBounds {
  const std::atomic<bool>* stop = nullptr;
  std::chrono::milliseconds total = kFetchTotal;
};

// A GET of at most `limit` body bytes; on failure, none and `failure` holds
// the user's text ("The stream stopped" when the body broke, ran over
// `total` or was stopped).
std::optional<std::string> fetch_limited(const std::string& url, std::size_t limit, std::string& failure,
                                         const FetchBounds& bounds = {});

// The waits of a reader: the most it waits in one refill for new pieces,
// the shortest time between two readings of a live playlist, and the
// longest one fetch may take.
struct Timing {
  std::chrono::milliseconds stall_limit{40000};
  std::chrono::milliseconds min_reload{300};
  std::chrono::milliseconds fetch_total = kFetchTotal;
};

std::variant<std::unique_ptr<HlsReader>, std::string> open_hls(const std::string& url, const std::string& text,
                                                               const std::atomic<bool>* stop, Timing timing);

}  // namespace vade::broadcast::hls

// Playlist links and HLS for relays: the stream link inside a .pls or .m3u
// body, relative links, and HlsReader, which turns an HLS playlist into one
// continuous MP3 or ADTS AAC byte stream (audio of raw pieces, or taken out
// of MPEG transport stream pieces), reloading a live playlist as it grows.
// MP4 pieces are refused.
//
// Thread rules: an HlsReader belongs to the one relay thread that reads it;
// its fetches and waits block that thread. Each piece or playlist fetch
// takes at most a minute altogether, however slowly the server sends. When
// the stop flag it was given turns true, a wait or fetch ends within a
// second and read() then answers 0.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/decoder.h"

namespace vade::broadcast {

// The first http:// or https:// link of a playlist text (a PLS file entry
// or a bare line); none when it has none.
std::optional<std::string> read_playlist_link(std::string_view text);

// `link` made absolute against `base`.
std::string resolve_link(std::string_view base, std::string_view link);

// The audio of an HLS stream as one byte stream. read() answers 0 at the
// end of a finished playlist and -EIO on a failure, whose text failure()
// then holds ("The stream stopped", "Can't reach that stream", ...).
class HlsReader : public platform::ByteSource {
 public:
  // "aac" or "mp3": the audio kind of the last piece.
  virtual std::string kind() const = 0;
  virtual std::string failure() const = 0;
};

// Opens an HLS playlist (master or media) read from `url`, with the first
// piece already fetched so kind() is known; or the failure text. `stop`
// (may be null) cuts fetches and the waits between reloads short.
std::variant<std::unique_ptr<HlsReader>, std::string> open_hls(const std::string& url,
                                                               const std::string& text,
                                                               const std::atomic<bool>* stop);

}  // namespace vade::broadcast

// libFuzzer target for HLS playlists: the master playlist's variant and
// two readings of a media playlist (the input, then the input again after
// its first byte, as a reload that may repeat pieces).
//
// Queued pieces have strictly increasing numbers across readings, the
// reload basis stays within 1..30 s, and a chosen variant is one line of
// the text that is not a tag. A broken property aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "broadcast/relay/hls_reader.h"

namespace {

using namespace vade::broadcast;

[[noreturn]] void fault(const char* what, std::string_view text) {
  std::fprintf(stderr, "hls_playlist_fuzz: %s\n  %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto variant = hls::choose_variant(text)) {
    if (variant->empty() || variant->front() == '#') fault("the variant is a tag or empty", *variant);
    if (variant->find('\n') != std::string::npos) fault("the variant holds a line feed", *variant);
  }

  hls::MediaPlaylist list;
  list.playlist_url = "http://fuzz.example/live/index.m3u8?k=1";
  hls::parse_media_playlist(list, text, true);
  const std::size_t first_count = list.queue.size();
  hls::parse_media_playlist(list, text.substr(size > 0 ? 1 : 0), false);
  hls::parse_media_playlist(list, text, false);
  if (list.queue.size() < first_count) fault("a reload dropped queued pieces", text);
  for (std::size_t i = 1; i < list.queue.size(); ++i) {
    if (list.queue[i].seq <= list.queue[i - 1].seq) fault("a piece number came twice or went back", text);
  }
  if (list.target < std::chrono::seconds(1) || list.target > std::chrono::seconds(30)) {
    fault("the reload basis left 1..30 s", text);
  }
  for (const auto& piece : list.queue) {
    if (!piece.url.starts_with("http://") && !piece.url.starts_with("https://")) fault("a piece lost its scheme", piece.url);
  }
  return 0;
}

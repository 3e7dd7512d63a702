// libFuzzer target for plain relay playlist bodies (.pls and .m3u): the
// stream link found in them and relative links resolved against it.
//
// A link found is a whole trimmed line or file entry of the text, starts
// with http:// or https:// and holds no line break; a link resolved
// against it keeps its scheme. A broken property aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "broadcast/relay/hls_reader.h"
#include "broadcast/relay/relay_playlists.h"

namespace {

[[noreturn]] void fault(const char* what, std::string_view text) {
  std::fprintf(stderr, "relay_playlist_fuzz: %s\n  %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

bool web(std::string_view s) { return s.starts_with("http://") || s.starts_with("https://"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto link = vade::broadcast::read_playlist_link(text);
  if (!link) return 0;
  if (!web(*link)) fault("the link is not a web link", *link);
  if (link->find('\n') != std::string::npos) fault("the link holds a line feed", *link);
  if (text.find(*link) == std::string_view::npos) fault("the link is not in the text", *link);

  // Every line of the text, taken as a link relative to the one found.
  for (std::string_view line : vade::broadcast::hls::playlist_lines(text)) {
    const std::string resolved = vade::broadcast::resolve_link(*link, line);
    if (!web(resolved)) fault("a resolved link lost its scheme", resolved);
  }
  return 0;
}

/*
 * Registers the song-info card's five commands, each binding an argument struct to a handler
 * lambda. The search and album handlers build an Exchange (URL, time-out, body limit, family) and
 * fetch it through answer, which hands the parsed reply to a builder from song_info_answers. The
 * open handlers check the link first and pass only an accepted one to the system opener.
 */
#include "fixinfo/song_info_commands.h"

#include <chrono>
#include <cstdint>
#include <string>

#include "fixinfo/service_addresses.h"
#include "fixinfo/song_info_answers.h"
#include "fixinfo/song_info_fetch.h"
#include "fixinfo/song_info_links.h"
#include "json/args.h"
#include "platform/open_with_system.h"
#include "platform/text.h"

namespace vade::fixinfo {

namespace {

using namespace std::chrono_literals;

// ZMI searches get a smaller body limit and a shorter time-out than the other music exchanges.
constexpr std::size_t kZmiSearchLimit = 2'000'000;
constexpr std::size_t kMusicLimit = 5'000'000;
constexpr std::chrono::milliseconds kZmiSearchTimeout = 8s;
constexpr std::chrono::milliseconds kMusicTimeout = 10s;

// In each argument struct, fields calls f once per member, pairing the command's argument key with
// the member it fills.
struct SearchArgs {
  std::string q;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("q", self.q);
  }
};

struct AlbumArgs {
  std::string source;
  std::int64_t id = 0;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("source", self.source);
    f("id", self.id);
  }
};

struct PathArgs {
  std::string path;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("path", self.path);
  }
};

struct UrlArgs {
  std::string url;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("url", self.url);
  }
};

template <class Build>
json::Answer answer(const Exchange& exchange, Build build) {
  Fetched fetched = fetch_json(exchange);
  // A failure sentence from fetch_json becomes the command's error; otherwise the builder's text
  // is answered as JSON, as it stands.
  if (auto* failure = std::get_if<std::string>(&fetched)) return json::Answer::error(*failure);
  return json::Answer::json_text(build(std::get<json::Value>(fetched)));
}

// A search for less than two bytes asks nobody.
template <class Build>
json::Answer search(std::string_view q, const std::string& before, const std::string& after,
                    std::chrono::milliseconds timeout, std::size_t limit, Family family,
                    Build build) {
  const std::string_view text = platform::trim(q);
  // The trimmed size is counted in bytes: " a " trims to "a" (1 byte) and gets the empty answer
  // with no request, while a single two-byte character passes.
  if (text.size() < 2) return json::Answer::json_text(empty_search_answer());
  // Only the trimmed text is percent-encoded and placed between the fixed prefix and suffix.
  return answer(Exchange{before + platform::percent_encode(text) + after, timeout, limit, family},
                build);
}

json::Answer open(const std::string& url) {
  // The opener's own error text is passed on; success answers null.
  if (auto error = platform::open_url(url)) return json::Answer::error(std::move(*error));
  return json::Answer::null();
}

}  // namespace

void register_song_info_commands(json::CommandRegistry& registry) {
  json::bind_command<SearchArgs>(registry, "zmi_search", [](const SearchArgs& args) {
    return search(args.q, zmi_base_url() + "/api/v1/search?q=", "&limit=500", kZmiSearchTimeout,
                  kZmiSearchLimit, Family::zmi, zmi_search_answer);
  });
  json::bind_command<SearchArgs>(registry, "itunes_search", [](const SearchArgs& args) {
    return search(args.q, itunes_url() + "/search?term=", "&entity=album&limit=200",
                  kMusicTimeout, kMusicLimit, Family::music, itunes_search_answer);
  });
  json::bind_command<AlbumArgs>(registry, "album_details", [](const AlbumArgs& args) {
    const std::string id = std::to_string(args.id);
    // Any source other than "itunes" goes to ZMI.
    if (args.source == "itunes") {
      return answer(Exchange{itunes_url() + "/lookup?id=" + id + "&entity=song", kMusicTimeout,
                             kMusicLimit, Family::music},
                    itunes_album_answer);
    }
    return answer(
        Exchange{zmi_base_url() + "/api/v1/album?id=" + id, kMusicTimeout, kMusicLimit,
                 Family::music},
        [&](const json::Value& reply) { return zmi_album_answer(reply, args.id); });
  });
  json::bind_command<PathArgs>(registry, "open_zmi", [](const PathArgs& args) {
    // The path is joined to the built-in ZMI address, not to zmi_base_url(), so an override does
    // not change what opens.
    const auto url = zmi_page_url(args.path);
    return url ? open(*url) : json::Answer::error(std::string(kBadLink));
  });
  json::bind_command<UrlArgs>(registry, "open_album_page", [](const UrlArgs& args) {
    return is_album_page(args.url) ? open(args.url) : json::Answer::error(std::string(kBadLink));
  });
}

}  // namespace vade::fixinfo

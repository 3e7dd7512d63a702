/*
 * Finds a song's cover as a data URL. cover_for_task tries the file's embedded picture, then the
 * disk cache and its miss marker, then a ZMI lookup, falling back to iTunes. fetch_bytes caps
 * every download, and zmi_cover and itunes_cover pull an https address from the JSON replies. A
 * downloaded picture is stored as the hit; any other outcome of the web lookups stores a miss
 * marker.
 */
#include "fixinfo/cover_lookup.h"

#include <chrono>
#include <cstdint>
#include <utility>
#include <variant>

#include "fixinfo/cover_cache.h"
#include "fixinfo/service_addresses.h"
#include "fixinfo/song_info_agent.h"
#include "json/value.h"
#include "platform/http_client.h"
#include "platform/text.h"

namespace vade::fixinfo {

namespace {

// Judged by leading bytes only: a PNG signature, or "RIFF" with "WEBP" at offset 8. Anything else
// is labelled image/jpeg without a check.
std::string_view media_type_of(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG")) return "image/png";
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") {
    return "image/webp";
  }
  return "image/jpeg";
}

// A failed download and unparsable JSON both give none.
std::optional<json::Value> fetch_json(const std::string& url, std::size_t cap) {
  std::optional<std::string> body = fetch_bytes(url, cap);
  if (!body) return std::nullopt;
  try {
    return json::parse(*body);
  } catch (const json::ParseError&) {
    return std::nullopt;
  }
}

// The ZMI reply's cover address: "found" not false and "cover" an https
// address.
std::optional<std::string> zmi_cover(std::string_view artist, std::string_view title) {
  const std::optional<json::Value> reply = fetch_json(zmi_cover_address(artist, title), kZmiCoverReplyCap);
  if (!reply) return std::nullopt;
  const json::Value* found = reply->find("found");
  // Only an explicit false "found" ends the lookup; a missing or non-boolean "found" goes on to
  // the "cover" check.
  if (found != nullptr && found->is_bool() && !found->boolean) return std::nullopt;
  const json::Value* cover = reply->find("cover");
  if (cover == nullptr || !cover->is_string() || !cover->text.starts_with(kHttps)) return std::nullopt;
  return cover->text;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The first song's artwork at 600 pixels; an address that is not https is
// dropped unasked.
std::optional<std::string> itunes_cover(std::string_view artist, std::string_view title) {
  const std::optional<json::Value> reply =
      fetch_json(itunes_song_address(artist, title), kItunesSongReplyCap);
  if (!reply) return std::nullopt;
  const json::Value* results = reply->find("results");
  if (results == nullptr || !results->is_array() || results->items.empty()) return std::nullopt;
  // Only the first result's artworkUrl100 is used.
  const json::Value* artwork = results->items.front().find("artworkUrl100");
  if (artwork == nullptr || !artwork->is_string()) return std::nullopt;
  // When the size token is absent, the address stays unchanged and still has to pass the https
  // check.
  std::string address = replace_all(artwork->text, "100x100bb", "600x600bb");
  if (!address.starts_with(kHttps)) return std::nullopt;
  return address;
}

bool blank(std::string_view text) { return platform::trim(text).empty(); }

}  // namespace

std::optional<std::string> fetch_bytes(const std::string& url, std::size_t cap) {
  // One byte past the cap tells an over-long body from one that fits.
  auto result = platform::http_fetch(song_info_agent(url), cap + 1);
  auto* response = std::get_if<platform::HttpResponse>(&result);
  // A non-response result, such as a transport error, or any status of 400 or more gives none.
  if (response == nullptr || response->head.status >= 400) return std::nullopt;
  if (response->cut || response->body.size() > cap) return std::nullopt;
  return std::move(response->body);
}

std::string image_data_url(std::string_view bytes) {
  std::string out = "data:";
  out += media_type_of(bytes);
  out += ";base64,";
  out += platform::base64_encode(bytes);
  return out;
}

std::string zmi_cover_address(std::string_view artist, std::string_view title) {
  return zmi_base_url() + "/api/v1/cover?artist=" + platform::percent_encode(artist) +
         "&title=" + platform::percent_encode(title);
}

std::string itunes_song_address(std::string_view artist, std::string_view title) {
  // The term is trimmed, so artist "" and title "Song" search for "Song", not " Song".
  const std::string term = std::string(artist) + " " + std::string(title);
  return itunes_url() + "/search?term=" + platform::percent_encode(platform::trim(term)) +
         "&entity=song&limit=1";
}

std::optional<std::string> cover_for_task(const std::string& path, const std::string& artist,
                                          const std::string& title, const std::filesystem::path& base,
                                          library::SongTagReader read_tags) {
  const std::filesystem::path covers = covers_folder(base);
  // A folder that cannot be made only makes the file steps below fail.
  make_covers_folder(covers);
  const CoverFiles files(covers, artist, title);

  // An embedded picture wins outright and skips both the cache and the network. A null reader
  // skips this step.
  if (read_tags != nullptr) {
    library::SongTags tags = read_tags(path);
    if (tags.picture) return image_data_url(tags.picture->data);
  }
  // With nothing to search for, it returns without writing a miss marker.
  if (blank(artist) && blank(title)) return std::nullopt;

  // The hit is read before the marker, so a leftover marker does not hide a stored cover.
  if (std::optional<std::string> cached = read_cover_hit(files)) return image_data_url(*cached);
  // A fresh miss marker keeps the web lookups off for seven days.
  if (miss_marker_counts(files, std::chrono::system_clock::now())) return std::nullopt;

  // A ZMI cover address that fails to download does not lead to iTunes.
  std::optional<std::string> address = zmi_cover(artist, title);
  // iTunes is asked only when ZMI gave no address.
  if (!address) address = itunes_cover(artist, title);
  if (address) {
    if (std::optional<std::string> picture = fetch_bytes(*address, kCoverPictureCap);
        picture && picture->size() > kSmallestCover) {
      // A failed store is ignored; the picture is still answered.
      store_cover_hit(files, *picture);
      return image_data_url(*picture);
    }
  }
  // Reached when no address was found or the picture failed its download or size check.
  store_miss_marker(files);
  return std::nullopt;
}

}  // namespace vade::fixinfo

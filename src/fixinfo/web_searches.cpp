/*
 * Runs the fix-info track searches against iTunes, the ZMI service and Deezer and turns each reply
 * into Candidate records. Each search builds a URL and calls the local fetch_json, which sets the
 * shared `answered` flag and gives a parsed value or nothing. Each then reads its service's own
 * field names through value_text, number_of and first_text, so a missing or odd field becomes an
 * empty text or no number rather than an error. Covers and previews are kept only as https
 * addresses, and years are cut to their first four characters. The ZMI search accepts several
 * reply shapes, tried in a fixed order.
 */
#include "fixinfo/web_searches.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <system_error>
#include <utility>
#include <variant>

#include "fixinfo/service_addresses.h"
#include "fixinfo/song_info_agent.h"
#include "json/writer.h"
#include "platform/http_client.h"
#include "platform/text.h"

namespace vade::fixinfo {

namespace {

using json::Value;

// A number's decimal text: an integer as plain digits, a float as the
// shortest text that reads back the same.
std::string number_text(const Value& v) {
  const std::string& lit = v.text;
  // Integer literals try int64 first, then uint64 for values above the int64 range, such as
  // "18446744073709551615"; anything wider or with a fraction goes through double.
  if (v.is_integer_literal()) {
    std::int64_t i = 0;
    if (auto r = std::from_chars(lit.data(), lit.data() + lit.size(), i);
        r.ec == std::errc{} && r.ptr == lit.data() + lit.size()) {
      return std::to_string(i);
    }
    std::uint64_t u = 0;
    if (auto r = std::from_chars(lit.data(), lit.data() + lit.size(), u);
        r.ec == std::errc{} && r.ptr == lit.data() + lit.size()) {
      return std::to_string(u);
    }
  }
  const double d = json::literal_to_double(lit);
  // An infinite or NaN reading gives the empty text, which first_text treats as absent.
  if (!std::isfinite(d)) return {};
  return json::format_f64(d);
}

// A string trimmed, a number as its decimal text, anything else empty.
std::string value_text(const Value* v) {
  if (v == nullptr) return {};
  // Text of only white space trims to empty and so also counts as absent.
  if (v->is_string()) return std::string(platform::trim(v->text));
  if (v->is_number()) return number_text(*v);
  return {};
}

// The first of the keys whose value_text is not empty.
std::string first_text(const Value& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    // For example, keys {"title", "name"} with title "  " and name "Blue" give "Blue", since the
    // blank title trims to empty.
    std::string text = value_text(object.find(key));
    if (!text.empty()) return text;
  }
  return {};
}

std::string https_only(std::string text) {
  if (!text.starts_with("https://")) text.clear();
  return text;
}

std::string first_four_chars(std::string_view text) {
  return std::string(platform::cut_chars(text, 4));
}

std::optional<double> number_of(const Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return json::literal_to_double(v->text);
}

// Text read as a decimal number the way services write them: an optional
// sign, digits with an optional point and exponent; never inf or nan.
std::optional<double> read_decimal(std::string_view text) {
  // from_chars does not take a leading '+', so it is removed here, and "+-3" is refused rather
  // than read as -3.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty() || text.find('(') != std::string_view::npos) return std::nullopt;
  double d = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  // The whole text must be read, so "3.5s" gives none.
  if (r.ec != std::errc{} || r.ptr != text.data() + text.size() || !std::isfinite(d)) {
    return std::nullopt;
  }
  return d;
}

// The first of "duration", "duration_seconds", "seconds", "length" that
// tells a length: a positive number, "m:s", or a positive number as text.
std::optional<double> zmi_duration(const Value& item) {
  for (std::string_view key : {"duration", "duration_seconds", "seconds", "length"}) {
    const Value* v = item.find(key);
    if (v == nullptr) continue;
    // A zero or negative number moves on to the next key rather than ending the search.
    if (v->is_number()) {
      const double d = json::literal_to_double(v->text);
      if (d > 0) return d;
      continue;
    }
    if (!v->is_string()) continue;
    const std::string_view text = v->text;
    if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
      const auto minutes = read_decimal(platform::trim(text.substr(0, colon)));
      const auto seconds = read_decimal(platform::trim(text.substr(colon + 1)));
      // For example, "3:25" gives 3*60 + 25 = 205; the m:s form is taken without a positive check,
      // and a bad half moves on to the next key.
      if (minutes && seconds) return *minutes * 60 + *seconds;
      continue;
    }
    if (const auto d = read_decimal(platform::trim(text)); d && *d > 0) return d;
  }
  return std::nullopt;
}

// The service's match value, as 0..1 or as a percentage.
std::uint8_t zmi_score(const Value& item) {
  for (std::string_view key : {"score", "match_score", "match"}) {
    const Value* v = item.find(key);
    if (v == nullptr || !v->is_number()) continue;
    double c = json::literal_to_double(v->text);
    // Values up to 1 are taken as fractions (0.87 gives 87, and 1 itself gives 100) and larger
    // ones as percentages; 250 clamps to 100, a negative value to 0, and the cast drops any
    // fraction.
    if (c <= 1) c *= 100;
    return static_cast<std::uint8_t>(std::clamp(c, 0.0, 100.0));
  }
  // An item with no numeric score key scores 0.
  return 0;
}

std::optional<Candidate> zmi_candidate(const Value& item) {
  const Value* album_obj = item.find("album");
  // An "album" or "artist" that is not an object counts as absent, so the flat item keys are read
  // instead, and a text "album" then serves as the album name.
  if (album_obj != nullptr && !album_obj->is_object()) album_obj = nullptr;
  const Value* artist_obj = item.find("artist");
  if (artist_obj != nullptr && !artist_obj->is_object()) artist_obj = nullptr;

  Candidate c;
  c.album = album_obj != nullptr ? first_text(*album_obj, {"title", "name"})
                                 : first_text(item, {"album", "album_title", "album_name"});
  c.artist = artist_obj != nullptr ? first_text(*artist_obj, {"name", "title"})
                                   : first_text(item, {"artist", "artist_name"});
  std::string cover = first_text(item, {"cover", "cover_url", "artwork", "image"});
  std::string year = first_text(item, {"year", "release_year"});
  if (album_obj != nullptr) {
    // The item's own cover and year come first; the nested album's are only fallbacks.
    if (cover.empty()) cover = first_text(*album_obj, {"cover", "cover_url", "image"});
    if (year.empty()) year = first_text(*album_obj, {"year", "release_year"});
  }
  // As a last resort, the first four characters of a release date are used, so "2008-06-17" gives
  // "2008".
  if (year.empty()) year = first_four_chars(first_text(item, {"release_date", "released"}));
  c.duration = zmi_duration(item);
  c.score = zmi_score(item);
  c.title = first_text(item, {"title", "track", "name", "track_title"});
  // A candidate needs a title; an item without one is dropped after its other fields were read.
  if (c.title.empty()) return std::nullopt;
  c.year = first_four_chars(year);
  c.cover = https_only(std::move(cover));
  c.preview = https_only(first_text(item, {"preview", "preview_url"}));
  c.source = "ZMI";
  return c;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::optional<json::Value> fetch_json(const std::string& url, std::atomic<bool>& answered) {
  const auto result = platform::http_fetch(song_info_agent(url), kSearchReplyLimit);
  if (const auto* failure = std::get_if<platform::HttpFailure>(&result)) {
    // A body that broke off still came after a status line.
    if (failure->kind == platform::HttpFailure::Kind::body) answered = true;
    return std::nullopt;
  }
  const auto& response = std::get<platform::HttpResponse>(result);
  // Any response, an error status included, marks the service as answered; this code only ever
  // sets the flag.
  answered = true;
  // A body cut at the limit is never taken for a whole reply.
  if (response.head.status >= 400 || response.cut) return std::nullopt;
  try {
    return json::parse(response.body);
  } catch (const json::ParseError&) {
    return std::nullopt;
  }
}

std::vector<Candidate> search_itunes_tracks(std::string_view artist, std::string_view title,
                                            std::atomic<bool>& answered) {
  // Artist and title are joined by a space and trimmed, so an empty artist leaves just the title.
  std::string term(artist);
  term += ' ';
  term += title;
  const std::string url = itunes_url() + "/search?term=" +
                          platform::percent_encode(platform::trim(term)) +
                          "&entity=song&limit=12";
  std::vector<Candidate> found;
  const auto reply = fetch_json(url, answered);
  const Value* results = reply ? reply->find("results") : nullptr;
  if (results == nullptr || !results->is_array()) return found;
  for (const Value& song : results->items) {
    Candidate c;
    c.title = value_text(song.find("trackName"));
    c.artist = value_text(song.find("artistName"));
    c.album = value_text(song.find("collectionName"));
    c.year = first_four_chars(value_text(song.find("releaseDate")));
    // Milliseconds become fractional seconds with no rounding, so 215500 gives 215.5.
    if (const auto ms = number_of(song.find("trackTimeMillis"))) c.duration = *ms / 1000;
    c.cover = https_only(replace_all(value_text(song.find("artworkUrl100")), "100x100bb",
                                     "600x600bb"));
    c.preview = https_only(value_text(song.find("previewUrl")));
    c.source = "iTunes";
    found.push_back(std::move(c));
  }
  return found;
}

std::vector<Candidate> search_zmi_track(std::string_view artist, std::string_view title,
                                        std::atomic<bool>& answered) {
  const std::string url = zmi_base_url() + "/api/v1/track?artist=" +
                          platform::percent_encode(artist) +
                          "&title=" + platform::percent_encode(title);
  std::vector<Candidate> found;
  const auto reply = fetch_json(url, answered);
  if (!reply) return found;
  // An explicit "found": false or any "error" member means no match; a missing "found" does not.
  if (const Value* f = reply->find("found"); f != nullptr && f->is_bool() && !f->boolean) {
    return found;
  }
  if (reply->find("error") != nullptr) return found;

  const std::vector<Value>* items = nullptr;
  // The first array among these keys holds the matches, tried in the order listed.
  for (std::string_view key : {"results", "tracks", "matches", "data"}) {
    const Value* v = reply->find(key);
    if (v != nullptr && v->is_array()) {
      items = &v->items;
      break;
    }
  }
  const Value* single = nullptr;
  if (items == nullptr) {
    const Value* track = reply->find("track");
    // With no match array, the reply is one track: its "track" member if that is an object, else
    // the reply itself.
    single = track != nullptr && track->is_object() ? track : &*reply;
  }
  const auto take = [&](const Value& item) {
    // Entries that are not objects are skipped, as are items that zmi_candidate refuses for
    // lacking a title.
    if (!item.is_object()) return;
    if (auto c = zmi_candidate(item)) found.push_back(std::move(*c));
  };
  if (items != nullptr) {
    for (const Value& item : *items) take(item);
  } else {
    take(*single);
  }
  return found;
}

std::vector<Candidate> search_deezer(std::string_view artist, std::string_view title,
                                     std::atomic<bool>& answered) {
  std::string query;
  // An empty artist searches the bare title; otherwise the query uses Deezer's field form, such as
  // artist:"A" track:"B", which is then percent-encoded whole.
  if (artist.empty()) {
    query = title;
  } else {
    query = "artist:\"" + std::string(artist) + "\" track:\"" + std::string(title) + "\"";
  }
  const std::string url =
      deezer_url() + "/search?q=" + platform::percent_encode(query) + "&limit=10";
  std::vector<Candidate> found;
  const auto reply = fetch_json(url, answered);
  const Value* data = reply ? reply->find("data") : nullptr;
  if (data == nullptr || !data->is_array()) return found;
  for (const Value& track : data->items) {
    const Value* album = track.find("album");
    const Value* performer = track.find("artist");
    Candidate c;
    c.title = value_text(track.find("title"));
    // Artist and album come from the nested objects, and a missing one leaves the field empty.
    c.artist = value_text(performer != nullptr ? performer->find("name") : nullptr);
    c.album = value_text(album != nullptr ? album->find("title") : nullptr);
    c.duration = number_of(track.find("duration"));
    c.cover = https_only(value_text(album != nullptr ? album->find("cover_xl") : nullptr));
    c.preview = https_only(value_text(track.find("preview")));
    c.source = "Deezer";
    // Unlike the ZMI search, a track is kept here even with an empty title.
    found.push_back(std::move(c));
  }
  return found;
}

}  // namespace vade::fixinfo

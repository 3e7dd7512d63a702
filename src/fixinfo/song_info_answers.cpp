/*
 * Turns the parsed replies of the ZMI and iTunes services into the JSON answer texts of the search
 * and album commands. Each answer function walks the reply with one Writer that appends to one
 * string. Each file-local helper emits one key and its value, so the order of helper calls is the
 * key order of the output object. Keys go in ascending byte order, so a new key must be written at
 * its sorted place. The date, year and cover helpers rely on release_day, release_year and
 * large_cover below, which check UTF-8 boundaries and rewrite the artwork size.
 */
#include "fixinfo/song_info_answers.h"

#include <cmath>

#include "fixinfo/service_addresses.h"
#include "json/writer.h"

namespace vade::fixinfo {

namespace {

using json::Value;
using json::Writer;

// The member `key` of `object` written as it came, or null.
void copy(Writer& w, std::string_view key, const Value& object, std::string_view from) {
  // The key is written before the look-up, so an absent member still yields the key with null and
  // every answer object keeps the same keys.
  w.key(key);
  const Value* v = object.find(from);
  if (v == nullptr) {
    w.null();
  } else {
    w.value(*v);
  }
}

// For members whose name is the same in the reply and the answer, as ZMI's "artist" or "genre".
void copy(Writer& w, std::string_view key, const Value& object) { copy(w, key, object, key); }

const Value* text_member(const Value& object, std::string_view key) {
  const Value* v = object.find(key);
  // A member that exists but is not text counts as absent, so callers need not check its type.
  return v != nullptr && v->is_string() ? v : nullptr;
}

bool cut_at_boundary(std::string_view text, std::size_t bytes) {
  // For example, with bytes 4: "201" is too short (false), "2019" is a whole cut (true), and for
  // "2019-…" the fifth byte '-' is not of the form 10xxxxxx (true).
  if (text.size() < bytes) return false;
  // A continuation byte there means the cut splits a character.
  return text.size() == bytes || (static_cast<unsigned char>(text[bytes]) & 0xC0) != 0x80;
}

// Covers are fetched over HTTPS only: any other address is no cover.
bool is_https(const Value& address) { return address.is_string() && address.text.starts_with("https://"); }

// iTunes' artwork at 600 x 600; an empty text without one.
void write_cover(Writer& w, const Value& object) {
  w.key("cover_url");
  const Value* artwork = text_member(object, "artworkUrl100");
  // No artwork member gives the empty text, while an artwork that is present but not https gives
  // null.
  if (artwork == nullptr) {
    w.string("");
  } else if (is_https(*artwork)) {
    w.string(large_cover(artwork->text));
  } else {
    w.null();
  }
}

// ZMI's cover as it came when it is an https address, else null.
void copy_cover(Writer& w, const Value& object) {
  w.key("cover_url");
  const Value* cover = object.find("cover_url");
  if (cover != nullptr && is_https(*cover)) {
    w.value(*cover);
  } else {
    w.null();
  }
}

void write_day(Writer& w, const Value& object) {
  w.key("date");
  const Value* date = text_member(object, "releaseDate");
  // release_day is called only on text; a missing, non-text, too short or split date all end in
  // null.
  const auto day = date != nullptr ? release_day(date->text) : std::nullopt;
  if (day) {
    w.string(*day);
  } else {
    w.null();
  }
}

void write_year(Writer& w, const Value& object) {
  w.key("year");
  const Value* date = text_member(object, "releaseDate");
  const auto year = date != nullptr ? release_year(date->text) : std::nullopt;
  if (year) {
    w.integer(*year);
  } else {
    w.null();
  }
}

// "trackTimeMillis" in whole seconds, halves away from zero.
void write_secs(Writer& w, const Value& track) {
  w.key("secs");
  const Value* millis = track.find("trackTimeMillis");
  // A non-number, such as the duration written as text, reads as no duration.
  if (millis == nullptr || !millis->is_number()) {
    w.null();
    return;
  }
  // For example, 215500 ms gives 215.5, which rounds to 216 seconds and is written as a double.
  w.f64(std::round(json::literal_to_double(millis->text) / 1000.0));
}

bool is_wrapper(const Value& item, std::string_view type) {
  const Value* wrapper = text_member(item, "wrapperType");
  return wrapper != nullptr && wrapper->text == type;
}

const Value* array_member(const Value& object, std::string_view key) {
  const Value* v = object.find(key);
  return v != nullptr && v->is_array() ? v : nullptr;
}

}  // namespace

std::optional<std::int64_t> release_year(std::string_view date) {
  // Needs at least four bytes that end on a character boundary: "2019-03-01" gives 2019, "+201"
  // gives 201 and "-044" gives -44, while any non-digit after the optional sign gives none.
  if (!cut_at_boundary(date, 4)) return std::nullopt;
  const std::string_view head = date.substr(0, 4);
  const bool signed_year = head[0] == '+' || head[0] == '-';
  std::int64_t year = 0;
  for (std::size_t i = signed_year ? 1 : 0; i < 4; ++i) {
    if (head[i] < '0' || head[i] > '9') return std::nullopt;
    year = year * 10 + (head[i] - '0');
  }
  return head[0] == '-' ? -year : year;
}

std::optional<std::string_view> release_day(std::string_view date) {
  // For example, "2019-03-01T08:00:00Z" gives "2019-03-01"; the view points into `date`, so it
  // lives only as long as the caller's text.
  if (!cut_at_boundary(date, 10)) return std::nullopt;
  return date.substr(0, 10);
}

std::string large_cover(std::string_view artwork) {
  static constexpr std::string_view kSmall = "100x100bb";
  static constexpr std::string_view kLarge = "600x600bb";
  std::string out;
  std::size_t from = 0;
  // Each search restarts after the replaced piece, so ".../100x100bb.jpg" becomes
  // ".../600x600bb.jpg"; a text without the piece is copied whole by the final append.
  for (std::size_t at = artwork.find(kSmall); at != std::string_view::npos;
       at = artwork.find(kSmall, from)) {
    out.append(artwork.substr(from, at - from));
    out.append(kLarge);
    from = at + kSmall.size();
  }
  out.append(artwork.substr(from));
  return out;
}

std::string empty_search_answer() { return R"({"found":false,"results":[]})"; }

std::string zmi_search_answer(const Value& reply) {
  std::string out;
  // The whole reply is written out again in compact form rather than reshaped, so its keys and
  // nesting stay the service's own.
  Writer(out).value(reply);
  return out;
}

std::string itunes_search_answer(const Value& reply) {
  const Value* results = array_member(reply, "results");
  // A reply without a "results" array still answers, with count 0 and found false, in the same key
  // order as the full answer.
  if (results == nullptr) return R"({"count":0,"found":false,"results":[]})";
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("count");
  // count is the number of "results" elements, and each one becomes an album object even when it
  // lacks every key.
  w.uint(results->items.size());
  w.key("found");
  w.boolean(!results->items.empty());
  w.key("results");
  w.begin_array();
  for (const Value& album : results->items) {
    w.begin_object();
    copy(w, "artist", album, "artistName");
    write_cover(w, album);
    write_day(w, album);
    copy(w, "genre", album, "primaryGenreName");
    copy(w, "id", album, "collectionId");
    copy(w, "link", album, "collectionViewUrl");
    copy(w, "title", album, "collectionName");
    copy(w, "tracks", album, "trackCount");
    write_year(w, album);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

std::string zmi_album_answer(const Value& reply, std::int64_t id) {
  const Value* found = reply.find("found");
  // Only the boolean true passes; a missing "found", the text "true" or false all give the short
  // answer.
  if (found == nullptr || !found->is_bool() || !found->boolean) return R"({"found":false})";
  std::string out;
  Writer w(out);
  w.begin_object();
  copy(w, "artist", reply);
  copy_cover(w, reply);
  // The answer's "date" is ZMI's "year" member, unchanged.
  copy(w, "date", reply, "year");
  w.key("found");
  w.boolean(true);
  copy(w, "genre", reply);
  copy(w, "label", reply);
  w.key("link");
  // The public address: the page opens it through open_album_page.
  w.string(std::string(kZmiBaseUrl) + "/album/" + std::to_string(id));
  copy(w, "title", reply);
  w.key("tracks");
  w.begin_array();
  // A missing or non-array "tracks" leaves an empty list; the key itself is always written.
  if (const Value* tracks = array_member(reply, "tracks")) {
    for (const Value& track : tracks->items) {
      w.begin_object();
      copy(w, "feat", track);
      copy(w, "n", track, "track_num");
      copy(w, "title", track);
      w.end_object();
    }
  }
  w.end_array();
  w.end_object();
  return out;
}

std::string itunes_album_answer(const Value& reply) {
  const Value* results = array_member(reply, "results");
  const Value* album = nullptr;
  if (results != nullptr) {
    // The first "collection" item wins and later ones are ignored; the same array is scanned again
    // below for tracks.
    for (const Value& item : results->items) {
      if (is_wrapper(item, "collection")) {
        album = &item;
        break;
      }
    }
  }
  // Without an album record every album key reads as missing.
  static const Value kNone;
  const Value& record = album != nullptr ? *album : kNone;

  std::string out;
  Writer w(out);
  w.begin_object();
  copy(w, "artist", record, "artistName");
  write_cover(w, record);
  write_day(w, record);
  w.key("found");
  // found tells only whether a collection item existed; the other album keys are written either
  // way, as null or as the empty cover.
  w.boolean(album != nullptr);
  copy(w, "genre", record, "primaryGenreName");
  copy(w, "label", record, "copyright");
  copy(w, "link", record, "collectionViewUrl");
  copy(w, "title", record, "collectionName");
  w.key("tracks");
  w.begin_array();
  if (results != nullptr) {
    for (const Value& track : results->items) {
      // Items of any other wrapperType, the collection included, are skipped, so the tracks keep
      // the reply's order.
      if (!is_wrapper(track, "track")) continue;
      w.begin_object();
      copy(w, "artist", track, "artistName");
      copy(w, "disc", track, "discNumber");
      copy(w, "n", track, "trackNumber");
      write_secs(w, track);
      copy(w, "title", track, "trackName");
      w.end_object();
    }
  }
  w.end_array();
  w.end_object();
  return out;
}

}  // namespace vade::fixinfo

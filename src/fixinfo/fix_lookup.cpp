/*
 * Carries out the fix-info lookup. fixinfo_lookup_task works out artist and title from the file
 * name, the library entry and the tags, then hands them to fix_lookup. That function applies the
 * live and generic-title rules, consults the cache under the normalised "artist|title" key and, on
 * a miss, runs the three searches on threads of their own. Their candidates are judged and cut to
 * kMostAnswered, and a note explains an empty answer. The searches share only an atomic flag,
 * whose value after they end tells whether some service answered.
 */
#include "fixinfo/fix_lookup.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <thread>
#include <utility>

#include "fixinfo/file_names.h"
#include "fixinfo/fix_cache.h"
#include "fixinfo/fix_scoring.h"
#include "fixinfo/web_searches.h"
#include "library/song.h"
#include "platform/text.h"

namespace vade::fixinfo {

namespace {

struct Asked {
  std::vector<Candidate> found;  // iTunes, then the ZMI service, then Deezer
  bool reached = false;          // some service answered
};

// The three services at once, each on a thread of its own.
Asked ask_services(std::string_view artist, std::string_view title) {
  using Search = std::vector<Candidate> (*)(std::string_view, std::string_view,
                                            std::atomic<bool>&);
  static constexpr std::array<Search, 3> kSearches = {search_itunes_tracks, search_zmi_track,
                                                      search_deezer};
  // Each search receives this same flag; its value after all joins becomes `reached`.
  std::atomic<bool> answered{false};
  std::array<std::vector<Candidate>, kSearches.size()> lists;
  std::array<std::exception_ptr, kSearches.size()> failures;
  std::exception_ptr start_failure;
  std::vector<std::thread> threads;
  threads.reserve(kSearches.size());
  for (std::size_t i = 0; i < kSearches.size(); ++i) {
    try {
      // Each thread writes only its own slot of lists and failures, so no lock is needed; the
      // joins below make those writes visible to this thread.
      threads.emplace_back([&, i] {
        try {
          lists[i] = kSearches[i](artist, title, answered);
        } catch (...) {
          failures[i] = std::current_exception();
        }
      });
    } catch (...) {
      // No more threads are started, but the ones already running are still joined before
      // rethrowing, since destroying a joinable std::thread ends the program.
      start_failure = std::current_exception();
      break;
    }
  }
  for (std::thread& t : threads) t.join();
  if (start_failure) std::rethrow_exception(start_failure);
  // Only the first failure in service order is rethrown; the other lists are then discarded.
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }

  Asked asked;
  asked.reached = answered.load();
  // Concatenated in service order (iTunes, ZMI, Deezer); the stable sort in judging keeps that
  // order among equal ranks.
  for (auto& list : lists) {
    std::move(list.begin(), list.end(), std::back_inserter(asked.found));
  }
  return asked;
}

}  // namespace

std::string file_stem(std::string_view path) {
  // The last name that is not empty and not ".", as a path reads it.
  std::string_view name;
  std::size_t from = 0;
  // The condition uses <= so that the piece after the last slash is read too. Example:
  // "music/a/./" yields "a", and "x/song.mp3" yields "song.mp3". After the last piece, from
  // becomes size + 1 and the loop ends.
  while (from <= path.size()) {
    std::size_t slash = path.find('/', from);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(from, slash - from);
    if (!part.empty() && part != ".") name = part;
    from = slash + 1;
  }
  // ".." names no file, and neither does a path made only of slashes and dots.
  if (name.empty() || name == "..") return {};
  const std::size_t dot = name.rfind('.');
  // The condition dot > 0 keeps ".mp3" whole, while "a.b.mp3" becomes "a.b".
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return platform::lossy_utf8(name);
}

FixLookup fix_lookup(const std::filesystem::path& data_dir, std::string_view path,
                     std::string_view artist, std::string_view title,
                     std::optional<double> duration, bool force) {
  FixLookup out;
  out.path = std::string(path);
  out.file = file_stem(path);
  // The recording counts as live when either the file stem or the given title looks like one.
  out.live = looks_vade(out.file) || looks_vade(title);
  out.artist = std::string(platform::trim(artist));
  out.title = std::string(platform::trim(title));
  if (out.live && !force) {
    out.note = kLiveNote;
    return out;
  }
  if (is_generic_title(title)) {
    out.note = kGenericTitleNote;
    return out;
  }

  // The key is built the same way for check and store, so a stored answer is found again for the
  // same artist and title.
  const std::string key = norm_text(artist) + "|" + norm_text(title);
  Asked asked;
  if (auto hit = fix_cache_check(data_dir, key)) {
    asked.found = std::move(*hit);
    // A cache hit counts as reached, so an empty cached answer gives the nothing-found note rather
    // than the unreachable one.
    asked.reached = true;
    out.cached = true;
  } else {
    asked = ask_services(out.artist, out.title);
    // Nothing is stored when no service answered, so an outage is never remembered as an empty
    // result.
    if (asked.reached) fix_cache_store(data_dir, key, asked.found);
  }

  Judged judged = judge_candidates(asked.found, SongName{artist, title, out.file, duration},
                                   out.live);
  out.automatic = judged.automatic;
  out.candidates = std::move(judged.candidates);
  if (out.candidates.size() > kMostAnswered) out.candidates.resize(kMostAnswered);
  if (out.candidates.empty()) out.note = asked.reached ? kNothingFoundNote : kUnreachableNote;
  return out;
}

FixLookup fixinfo_lookup_task(const std::filesystem::path& data_dir, const std::string& path,
                              const std::optional<std::string>& artist,
                              const std::optional<std::string>& title, bool force,
                              library::SongTagReader read_tags) {
  const library::Library library = library::load_library(data_dir);
  const auto listed = std::find_if(library.songs.begin(), library.songs.end(),
                                   [&](const library::Song& s) { return s.path == path; });
  // The library's entry is preferred; otherwise song_for_path gives the song for the path through
  // the tag reader.
  const library::Song song = listed != library.songs.end()
                                 ? *listed
                                 : library::song_for_path(library.songs, path, read_tags);

  const ParsedName parsed = parse_file_name(file_stem(path));
  std::string a = parsed.artist;
  std::string t = parsed.title;
  // The file name's artist wins. The song's own artist fills in only when the name gave none and
  // the song carries no fix.
  if (a.empty() && !song.fixed) a = std::string(platform::trim(song.artist));
  // When the file name says nothing but the song's title does, that title is parsed the way a file
  // name is, and its artist is used only when none was found yet.
  if (is_generic_title(t) && !is_generic_title(song.title)) {
    ParsedName from_tag = parse_file_name(song.title);
    t = std::move(from_tag.title);
    if (a.empty()) a = std::move(from_tag.artist);
  }
  // A given value replaces the worked-out one even when it is empty.
  if (artist) a = *artist;
  if (title) t = *title;

  FixLookup out = fix_lookup(data_dir, path, a, t, song.duration, force);
  // For a live recording, the shown title comes from vade_title of the worked-out title rather
  // than the trimmed search title.
  if (out.live) out.title = vade_title(t);
  return out;
}

}  // namespace vade::fixinfo

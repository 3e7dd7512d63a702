// The fix-info lookup of one song: what the song is called, a fresh answer
// from the fix-info cache or the three music services asked at once, and
// the matches judged (fix_scoring.h) down to at most three, best first.
//
// Live recordings are not looked up unless forced, titles that say nothing
// never; a note then says why there are no candidates. Any failure of a
// service only gives fewer candidates; whether some service answered at
// all is kept per lookup, so lookups running at once never see each
// other's. The cache is stored only when a service answered.
//
// Blocking (as long as the slowest service, at most about 8 s); runs on a
// worker. Several lookups may run at once: each starts and joins its own
// three threads, and touches no lock but the cache's (fix_cache.h), never
// while the services are asked. Throws only when a search thread cannot
// be started or ends abnormally, after the started ones have ended.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fixinfo/candidate.h"
#include "json/record.h"
#include "library/song_paths.h"

namespace vade::fixinfo {

inline constexpr std::string_view kLiveNote =
    "This looks like a live or unreleased recording, so VORELL Vade won't guess.";
inline constexpr std::string_view kGenericTitleNote =
    "The file name doesn't say which song this is. Type the artist and title, then Search.";
inline constexpr std::string_view kNothingFoundNote =
    "Nothing found on iTunes, ZMI or Deezer. Check the spelling, or keep it as live.";
inline constexpr std::string_view kUnreachableNote =
    "Can't reach the music services right now (check the internet).";

// The answer of a lookup.
struct FixLookup {
  std::string path;    // as the page sent it
  std::string file;    // the file's name without folder and last extension
  std::string artist;  // searched for, trimmed
  std::string title;   // searched for, trimmed; a live recording's shown title
  bool live = false;
  std::vector<Candidate> candidates;  // at most three, best first
  bool automatic = false;  // the first may be applied without asking
  bool cached = false;     // the candidates came from the fix-info cache
  std::string note;        // empty, or one of the notes above

  bool operator==(const FixLookup&) const = default;

  static constexpr std::string_view json_name = "FixLookup";
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("path", self.path);
    f("file", self.file);
    f("artist", self.artist);
    f("title", self.title);
    f("live", self.live);
    f("candidates", self.candidates);
    f("auto", self.automatic);
    f("cached", self.cached);
    f("note", self.note);
  }
};

// The file's name without folder and last extension ("/" the only
// separator; a name that is only an extension, like ".mp3", is kept), with
// invalid UTF-8 replaced; empty when the path names no file.
std::string file_stem(std::string_view path);

// The lookup for the given artist and title.
FixLookup fix_lookup(const std::filesystem::path& data_dir, std::string_view path,
                     std::string_view artist, std::string_view title,
                     std::optional<double> duration, bool force);

// The page's lookup: artist and title worked out from the file name, the
// library's entry and the tags (read through `read_tags`), unless given;
// a given one, even empty, replaces the worked-out one.
FixLookup fixinfo_lookup_task(const std::filesystem::path& data_dir, const std::string& path,
                              const std::optional<std::string>& artist,
                              const std::optional<std::string>& title, bool force,
                              library::SongTagReader read_tags);

}  // namespace vade::fixinfo

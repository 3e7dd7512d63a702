// Songs, the music library and library.json.
//
// The library has no copy in memory: every user loads library.json, works
// on its own copy and writes it back whole. A caller that changes the file
// goes through update_library, which holds the library's process-wide lock
// from the load to the save so that no change made meanwhile is lost.
//
// Every load also replaces FIXED_INFO (library/fixed_info.h) with the
// loaded library's accepted fixes, so track opens see what the user
// accepted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "json/value.h"
#include "json/writer.h"

namespace vade::library {

inline constexpr std::string_view kLibraryFileName = "library.json";

// The refusal of a change while library.json exists but cannot be read:
// saving would throw away whatever the file still holds.
inline constexpr std::string_view kUnreadableLibraryText =
    "Can't read the library, so nothing was changed.";

// One playable item; `path` (a file path or a relay link) is its identity.
// Texts are valid UTF-8.
struct Song {
  std::string path;
  std::string title;
  std::string artist;
  std::string album;
  std::optional<double> duration;  // seconds; absent when it cannot be told
  std::uint64_t mtime = 0;         // Unix seconds of the file when read, 0 unknown
  std::string year;
  bool fixed = false;  // title, artist, album and year come from an accepted Fix
  bool live = false;   // the accepted Fix marks a live recording

  bool operator==(const Song&) const = default;

  static constexpr std::string_view json_name = "Song";
  // Written with `year` only when not empty, `fixed` and `live` only when
  // true, `duration` null when absent or not finite.
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("path", self.path, json::Field::required);
    f("title", self.title, json::Field::required);
    f("artist", self.artist, json::Field::required);
    f("album", self.album, json::Field::required);
    f("duration", self.duration);
    f("mtime", self.mtime, json::Field::required);
    f("year", self.year, json::Field::omit_empty);
    f("fixed", self.fixed, json::Field::omit_empty);
    f("live", self.live, json::Field::omit_empty);
  }
};

// Song information the user accepted for one file.
struct Fix {
  std::string title;
  std::string artist;
  std::string album;
  std::string year;
  std::string cover;  // web address of the cover picture
  bool live = false;
  std::string source;  // where the information came from

  bool operator==(const Fix&) const = default;

  static constexpr std::string_view json_name = "Fix";
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("title", self.title);
    f("artist", self.artist);
    f("album", self.album);
    f("year", self.year);
    f("cover", self.cover);
    f("live", self.live);
    f("source", self.source);
  }
};

// Accepted fixes keyed by file path. Kept sorted so that saving the same
// library twice gives the same bytes.
using FixMap = std::map<std::string, Fix>;

struct Library {
  std::vector<std::string> folders;
  std::vector<std::string> files;
  std::vector<Song> songs;
  FixMap fixed;

  bool operator==(const Library&) const = default;

  static constexpr std::string_view json_name = "Library";
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("folders", self.folders);
    f("files", self.files);
    f("songs", self.songs);
    f("fixed", self.fixed);
  }
};

}  // namespace vade::library

// ---- JSON forms -------------------------------------------------------------
// Specialisations of the json layer's templates, so every way of writing or
// reading these types takes them.
namespace vade::json {

// The members of `fixed`: a path given twice keeps the later Fix.
template <>
void read_value<library::Fix>(const Value& v, library::FixMap& out, const ReadContext& ctx);

}  // namespace vade::json

namespace vade::library {

// The compact JSON of a library (what is saved and what the library
// commands answer) and of one song, appended to `out`.
void write_library_json(const Library& library, std::string& out);
void write_song_json(const Song& song, std::string& out);

// ---- library.json -------------------------------------------------------------

struct LoadedLibrary {
  Library library;
  // The file exists but could not be read or parsed; `library` is empty.
  bool unreadable = false;
};

// Reads library.json from the data folder. A missing file, or one of only
// white space, is the empty library; any other fault gives the empty
// library with `unreadable` set. Replaces FIXED_INFO with the result.
LoadedLibrary load_library_checked(const std::filesystem::path& data_dir);

// The same, for readers: every fault is the empty library.
Library load_library(const std::filesystem::path& data_dir);

// The compact JSON of the library in library.json, as write_library_json
// gives it after load_library. When the file holds exactly the bytes the
// program last saved, or last found already in that form, they are answered
// as they are, without a parse; any other file (edited, replaced, missing)
// is loaded, which replaces FIXED_INFO, and written afresh.
std::string library_json_text(const std::filesystem::path& data_dir);

// Writes the library whole over library.json (folder created first, unique
// temporary sibling, rename). Returns the system's error text on failure,
// when library.json keeps its previous contents. Does not touch FIXED_INFO.
std::optional<std::string> save_library(const std::filesystem::path& data_dir,
                                        const Library& library);

// The process-wide lock of one data folder's library.json. update_library
// takes it; never hold it around a call of update_library.
std::mutex& library_lock(const std::filesystem::path& data_dir);

struct LibraryUpdate {
  // The library as `change` left it (as loaded when it was not called).
  Library library;
  // Whether library.json was written.
  bool saved = false;
  // The save's error text, or the refusal over an unreadable file.
  std::optional<std::string> error;
};

// One load-change-save under the library lock. `change` edits the loaded
// library and returns false to leave the file as it is. Over a library.json
// that exists but cannot be read nothing is changed and `change` is not
// called. After a save FIXED_INFO holds the saved library's fixes. Every
// other change of the same library waits while `change` runs; loads do not.
LibraryUpdate update_library(const std::filesystem::path& data_dir,
                             const std::function<bool(Library&)>& change);

// Replaces FIXED_INFO with the library's fixes (title, artist, album of
// each). The map is built before the swap. A load that was already reading
// when this ran does not put its older map back.
void install_fixed_info(const Library& library);

}  // namespace vade::library

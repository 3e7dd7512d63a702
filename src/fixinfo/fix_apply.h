// Making an accepted fix permanent, and taking it back.
//
// fixinfo_apply_task caches the fix's cover, writes the fix into the MP3
// file's tag when asked (and the file is not playing), stores the Fix in
// library.json and refreshes FIXED_INFO. fixinfo_undo_task removes the Fix
// and reads the file's own tags again; it never changes the file.
//
// Lock rules: each library read-change-write runs under library_lock of
// the data folder (library/song.h), so a library scan or another fix at
// the same time loses nothing. The cover download and the tag write run
// before that, without the lock. A library.json that exists but cannot be
// read is never saved over; an apply checks that before it touches the
// file or the cover cache. When the save fails, FIXED_INFO is put back to
// what the unchanged library says.
//
// Blocking (network, file and tag work); call from a worker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "library/song.h"
#include "library/song_paths.h"

namespace vade::fixinfo {

inline constexpr std::size_t kFixTextChars = 200;
inline constexpr std::size_t kFixYearChars = 4;

inline constexpr char kEmptyTitleText[] = "The title can't be empty.";
inline constexpr char kPlayingNote[] =
    "It's playing on a deck right now, so the file wasn't changed \u2014 saved in VORELL Vade only.";

// A save failure after the tag was written tells the user so, as the file
// keeps the new tag while the library does not.
std::string tags_already_written(const std::string& failure);

// The fix as it is stored and written: title, artist and album trimmed
// (Unicode white space) and cut to 200 characters, the year trimmed and cut
// to 4 characters, the cover kept only when it is an https address of at
// least 8 bytes; live and source unchanged.
library::Fix clean_fix(library::Fix fix);

// The library with `fix` stored for `path` (replacing an earlier one), the
// fixes put back on their songs, and the song's mtime set to `mtime` when
// one is given.
void put_fix(library::Library& library, const std::string& path, const library::Fix& fix,
             std::optional<std::uint64_t> mtime);

// The library without a fix for `path`, its song (first match) showing the
// file's own names from `tags` (duration only when known), no year, not
// fixed, not live; mtime unchanged.
void take_fix(library::Library& library, const std::string& path, const library::SongTags& tags);

// Downloads the cover (at most the cover cap; a larger picture is none) and
// stores it in the covers cache under the fix's artist and title, removing
// the song's miss marker. The picture's bytes when more than 500 bytes came;
// none otherwise, and the cache is then left alone. Never fails.
std::optional<std::string> cache_fix_cover(const std::filesystem::path& covers_base,
                                           const library::Fix& fix);

struct ApplyResult {
  library::Song song;
  std::string note;
};

// The blocking work of fixinfo_apply with a cleaned fix: the song as the
// library now shows it and the note, or the failure text.
std::variant<ApplyResult, std::string> fixinfo_apply_task(
    const std::filesystem::path& data_dir, const std::filesystem::path& covers_base,
    const std::string& path, const library::Fix& fix, bool write_file, bool playing,
    library::SongTagReader read_tags);

// The blocking work of fixinfo_undo: the song read again, or the failure.
std::variant<library::Song, std::string> fixinfo_undo_task(const std::filesystem::path& data_dir,
                                                           const std::string& path,
                                                           library::SongTagReader read_tags);

}  // namespace vade::fixinfo

// Saved playlists: M3U text files, and the M3U and PLS files users import.
//
// Saved playlists live in the "playlists" folder of the data folder, one
// "<cleaned name>.m3u8" each. None of this keeps state or takes a lock;
// callers run it on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "library/song.h"
#include "library/song_paths.h"

namespace vade::library {

inline constexpr std::string_view kPlaylistsFolderName = "playlists";
inline constexpr std::string_view kPlaylistExtension = ".m3u8";

// A playlist name made safe as a file name: trimmed, the characters no file
// name should hold and control characters replaced by "-", dots and spaces
// taken off both ends, "My playlist" when nothing is left, then at most 80
// characters and at most 250 bytes (so the name with ".m3u8" fits a file
// name), cut at a character boundary.
std::string sanitize_playlist_name(std::string_view name);

// The saved playlist's file for a name: <data>/playlists/<cleaned>.m3u8.
std::filesystem::path playlist_file_path(const std::filesystem::path& data_dir,
                                         std::string_view name);

// The entries of a playlist, in file order, duplicates kept.
using PlaylistEntries = std::vector<std::string>;

// Reads an M3U/M3U8 or (by the "pls" extension, any case) PLS file into
// file paths and relay links: UTF-8 with or without a byte-order mark, or
// Latin-1 when not valid UTF-8; relative entries are joined onto the
// playlist's folder; "file:///" entries become absolute paths; plain web
// links become relay links of 60 minutes named by the #EXTINF title before
// them. Only a regular file is read. The error is the sentence for the user.
std::variant<PlaylistEntries, std::string> parse_playlist(const std::filesystem::path& file);

// One song per path, same order, duplicates kept; the library is loaded
// once and files are read through `read_tags`. Never fails: a missing file
// still gets a song from song_for_path.
std::vector<Song> songs_for_paths(const std::filesystem::path& data_dir,
                                  const std::vector<std::string>& paths, SongTagReader read_tags);

// The bytes of an M3U file: "#EXTM3U", then per song "#EXTINF:<seconds>,
// <display text>" and the path, every line ended by LF, no byte-order
// mark. A song whose path holds a line feed cannot be written as one
// line and is left out.
std::string m3u_text(const std::vector<Song>& songs);

// Writes m3u_text over `target` through a unique temporary sibling named
// after the target's stem and a rename, so an unrelated file named like the
// temporary is never touched. Returns the sentence for the user on failure;
// the target then keeps its old contents.
std::optional<std::string> write_m3u(const std::filesystem::path& target,
                                     const std::vector<Song>& songs);

}  // namespace vade::library

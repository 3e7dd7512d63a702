// The library's rebuild: the folder walk that finds audio files, the
// rebuild of the song list from the library's folders and files, the
// accepted fixes put back on top, and the display order of songs.
//
// Pure work on the caller's own copy of the library; the walk and the tag
// reads touch the disk but no shared state except the fixed-info map,
// which read_tags reads under its own lock. No library lock is taken here.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "library/song.h"
#include "library/song_paths.h"

namespace vade::library {

// Deepest level of subfolders walked below an added folder (level 0).
inline constexpr unsigned kWalkDepth = 12;
// No further folder is entered once the list holds more paths than this.
inline constexpr std::size_t kWalkPathLimit = 100000;

// The audio file extensions, in the order the file dialogs list them.
inline constexpr std::array<std::string_view, 8> kAudioExtensions = {
    "mp3", "m4a", "aac", "mp4", "flac", "wav", "ogg", "oga"};

// A path as the library stores and shows it: its bytes as UTF-8, each
// invalid sequence replaced.
std::string text_of(const std::filesystem::path& path);

// Whether the extension (after the last ".", not a leading one) is one of
// mp3 m4a aac mp4 flac wav ogg oga, in any ASCII case.
bool is_audio_file(const std::filesystem::path& path);

// Appends the audio files below `folder` to `out`: names in byte order,
// depth first, hidden names (".") skipped, regular files only, links
// neither followed nor appended; nothing is reported.
void scan_audio_folder(const std::filesystem::path& folder, std::vector<std::filesystem::path>& out,
                       unsigned depth = 0);

// The library with its song list rebuilt from `folders` and `files`:
// unchanged files (same path text and mtime) keep their stored song and are
// never opened; new and changed ones are read with `read_tags`. Missing
// single files leave `files`. Sorted with compare_songs, then apply_fixes.
Library rebuild_library(Library library, SongTagReader read_tags);

// Puts each accepted fix back on the song with its path.
void apply_fixes(Library& library);

// The full Unicode lower-case mapping of a text, as GLib gives it; bytes
// that are not UTF-8 are replaced first.
std::string lower_text(std::string_view text);

// The display order: Unicode-lower-cased artist, then title, by bytes.
bool compare_songs(const Song& a, const Song& b);

}  // namespace vade::library

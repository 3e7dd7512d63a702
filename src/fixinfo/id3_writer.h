// Writing a fix into an MP3 file's own ID3v2 tag.
//
// write_id3_tags sets TIT2 (title), TPE1 (artist) and TALB (album) when
// they are not empty, TYER when the year reads as a whole number (written
// with at least four characters, "95" gives "0095", "-1" gives "-001"; any
// TDRC and TYER go first, so there is exactly one), and, with cover bytes,
// replaces the front cover (APIC type 3, and any picture that cannot be
// read) by a "Cover" picture, "image/png" for PNG bytes and "image/jpeg"
// otherwise; other pictures stay. Every frame it makes is UTF-16 with a
// byte-order mark, ASCII text too. The other frames of the old tag stay
// (frames an ID3v2.3 tag cannot hold are dropped, and frames marked to be
// discarded on a change are); the tag is saved as ID3v2.3, the ID3v1 and
// APE tags and the audio bytes stay as they are, and nothing is copied
// between tag kinds.
//
// The file is never rewritten in place: the tag is written into a copy
// that replaces the file only when its audio bytes match the original's
// (see safe_replace.h). A file whose name does not end in ".mp3" (any
// letter case) is not opened.
//
// Blocking; takes no lock. The caller makes sure no deck plays the file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "library/song.h"

namespace vade::fixinfo {

// The largest cover, in bytes, that goes into a tag; a larger one is no
// cover at all, never a cut-off picture.
inline constexpr std::size_t kTagCoverCap = 3'000'000;

inline constexpr char kNotMp3Note[] = "Only MP3 files can be changed \u2014 saved in VORELL Vade only.";

// "Couldn't write into the file (<reason>) — saved in VORELL Vade only."
std::string write_failed_note(const std::string& reason);

// Writes title, artist, album, year and the cover bytes (none: every
// picture stays) of `fix` into the file's tag. Nothing when the tag was
// written, else the note for the user; the file is then unchanged.
std::optional<std::string> write_id3_tags(const std::filesystem::path& path, const library::Fix& fix,
                                          std::optional<std::string_view> cover);

}  // namespace vade::fixinfo

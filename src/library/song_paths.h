// Turning a path into a Song: relay links, library songs and plain files.
//
// A relay link is a song path naming another station's stream:
//   <stream URL>#vorell=<minutes>;<percent-encoded name>
// Any path beginning "http://" or "https://", in any letter case, is a
// link, tagged or not; untagged or broken links play 60 minutes under the
// stream's host name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/song.h"

namespace vade::library {

// The album of every relay link's song (satellite antenna, space, "Relay").
inline constexpr std::string_view kRelayAlbum = "\xF0\x9F\x93\xA1 Relay";
inline constexpr std::uint32_t kDefaultRelayMinutes = 60;
inline constexpr std::uint32_t kMaxRelayMinutes = 1440;

struct RelayLink {
  std::string url;   // everything before the first "#"
  std::string name;  // the decoded name, or the host when there is none
  std::uint32_t minutes = kDefaultRelayMinutes;  // always 1..1440

  bool operator==(const RelayLink&) const = default;
};

// True when the text begins with "http://" or "https://" in any letter case.
bool is_link(std::string_view path);

// Never fails: what cannot be read falls back to the host and 60 minutes.
RelayLink parse_relay_link(std::string_view link);

// The link for a stream address, a play time and a display name: the
// trimmed address cut at its first "#", the minutes clamped to 1..1440 and
// the trimmed name percent-encoded as a URI component.
std::string make_relay_link(std::string_view address, std::int64_t minutes,
                            std::string_view name);

// The song of a link: the link as path, the parsed name as title, no
// artist, the relay album and minutes × 60 seconds as duration.
Song link_song(std::string_view link);

struct Picture {
  std::string media_type;
  std::string data;
};

// What a file's tags say, with the accepted fix and the file-name guess
// already applied to the names. Texts are valid UTF-8.
struct SongTags {
  std::optional<double> duration;  // seconds, when the length is known
  std::string title;
  std::string artist;
  std::string album;
  std::optional<Picture> picture;  // the embedded picture, if any
};

// Reads a file's tags, normally through the track opener. The shell hands
// one to every call that reads files (the library cannot depend on the
// audio engine); names_only_tags serves where no opener is at hand. Never
// null.
using SongTagReader = SongTags (*)(const std::filesystem::path& path);

// The names without opening the file: the accepted fix, else the file's
// name; no duration and no picture.
SongTags names_only_tags(const std::filesystem::path& path);

// The file's last-write time in Unix seconds, rounded down; 0 when the file
// cannot be looked at or the time lies before 1970.
std::uint64_t file_mtime(const std::filesystem::path& path);

// A link's song; else a copy of the first library song with exactly this
// path; else a song read from the file (tags through `read_tags`, duration
// and time). Never fails: an unreadable file still gives a song.
Song song_for_path(const std::vector<Song>& songs, std::string_view path,
                   SongTagReader read_tags);

}  // namespace vade::library

// The track opener: turns an audio file (or the relay's byte stream) into
// an OpenTrack that yields interleaved stereo float frames at the file's
// own sample rate, packet by packet, with the song's names and cover.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/decoder.h"

namespace vade::audio {

// Title, artist and album, in that order.
struct TrackNames {
  std::string title;
  std::string artist;
  std::string album;

  bool operator==(const TrackNames&) const = default;
};

// The first embedded picture, kept only when under kCoverLimit bytes.
struct Cover {
  std::string media_type;
  std::string data;
};

inline constexpr std::size_t kCoverLimit = 3'000'000;

// Seconds per tick = num / den.
struct TimeBase {
  std::uint32_t num = 0;
  std::uint32_t den = 0;
};

// One opened audio source ready for decoding. Owned by whoever opened it
// and moved as a whole (never copied); used by one thread at a time.
// Dropping it closes the file.
struct OpenTrack {
  // Total number of frames, when the container states it.
  std::optional<std::uint64_t> frames;
  // Final once open_track returns.
  std::string title;
  std::string artist;
  std::string album;
  std::optional<Cover> cover;
  std::unique_ptr<platform::MediaReader> reader;
  std::unique_ptr<platform::AudioDecoder> decoder;
  // Interleaved samples of the last decoded buffer; reused and only grown.
  std::vector<float> sample_buffer;
  std::optional<TimeBase> time_base;
  // Packets of other tracks are skipped.
  std::uint32_t track_id = 0;
  // Hz; always present (a track without one is refused).
  std::uint32_t sample_rate = 0;
};

// What a deck keeps about a loaded track and the page receives; a duration
// that is absent or not finite is written as null.
struct TrackMeta {
  std::string path;  // invalid text bytes replaced
  std::string title;
  std::string artist;
  std::string album;
  std::optional<double> duration;  // seconds, when the frame count is known

  static constexpr std::string_view json_name = "TrackMeta";
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("path", self.path);
    f("title", self.title);
    f("artist", self.artist);
    f("album", self.album);
    f("duration", self.duration);
  }
};

// An opened track, or the user message saying why not.
using TrackOrMessage = std::variant<OpenTrack, std::string>;

// Opens, probes and names a file. Blocks on file reads: run it off the
// event-loop and mixer threads.
TrackOrMessage open_track(const std::filesystem::path& path);

// A file opened for reading as audio, with the extension hint its name
// gives: regular files only, and opening a FIFO does not wait for a
// writer.
struct AudioFile {
  std::unique_ptr<platform::ByteSource> source;
  std::optional<std::string> hint;
};
using AudioFileOrMessage = std::variant<AudioFile, std::string>;
AudioFileOrMessage open_audio_file(const std::filesystem::path& path);

// What the tags and the track list of a file settle, before any decoder:
// the track it plays, its length in frames when stated, and the names
// (the fallback filled in where the tags give no title or artist) and
// cover.
struct TrackChoice {
  platform::TrackInfo track;
  std::optional<TimeBase> time_base;
  std::optional<std::uint64_t> frames;
  TrackNames names;
  std::optional<Cover> cover;
};
using TrackChoiceOrMessage = std::variant<TrackChoice, std::string>;
TrackChoiceOrMessage choose_track(const std::optional<platform::TagRevision>& leading,
                                  const std::optional<platform::TagRevision>& container,
                                  const std::vector<platform::TrackInfo>& tracks, const TrackNames& fallback);

// The inner step of open_track over any byte source (the relay passes its
// network reader, a three-letter hint and empty fallback names).
TrackOrMessage probe_track(std::unique_ptr<platform::ByteSource> source,
                           const std::optional<std::string>& hint, const TrackNames& fallback);

// Decodes the next packet of the track into `frames` (emptied first, its
// capacity kept). False at the end of the stream or on an error that ends
// it. Allocates only when a packet is larger than any before.
bool decode_next_packet(OpenTrack& track, std::vector<std::array<float, 2>>& frames);

// Coarse seek to `seconds` (already clamped to the track by the caller),
// then the decoder is reset. Returns the landing point in frames of the
// track (seconds × sample rate with a time base, else the raw timestamp),
// from where decode_next_packet continues; nothing when the reader cannot
// seek (the track is then unchanged).
std::optional<std::uint64_t> seek_track(OpenTrack& track, double seconds);

// TrackMeta of a track opened from `path`.
TrackMeta make_track_meta(const OpenTrack& track, const std::filesystem::path& path);

// The path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Where the fixed names the user accepted come from: the names for a path
// text (exact, case-sensitive), if any. The library keeps them, so the
// shell installs the lookup once at setup; safe to call from any thread.
using FixedNamesLookup = std::optional<TrackNames> (*)(const std::string& path_text);
void set_fixed_names_lookup(FixedNamesLookup lookup);

// The fixed names for a path, looked up by its path_text; nothing while no
// lookup is installed.
std::optional<TrackNames> lookup_fixed_info(const std::filesystem::path& path);

// Names made from the file name when the tags give none; album is empty.
TrackNames title_from_file_name(const std::filesystem::path& path);

// Folds one revision of tags into the names under construction (a field
// keeps its first non-empty value) and the cover slot.
void apply_tag_revision(const platform::TagRevision& revision, TrackNames& names,
                        std::optional<Cover>& cover);

}  // namespace vade::audio

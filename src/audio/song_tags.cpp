/*
 * Fills TrackTags from one open of the file: an opened track gives its names, length and cover;
 * otherwise the fixed names, else a guess from the file name.
 */
#include "audio/song_tags.h"

#include <utility>
#include <variant>

namespace vade::audio {

TrackTags read_track_tags(const std::filesystem::path& path) {
  TrackTags tags;
  TrackOrMessage opened = open_track(path);
  if (auto* track = std::get_if<OpenTrack>(&opened)) {
    tags.title = std::move(track->title);
    tags.artist = std::move(track->artist);
    tags.album = std::move(track->album);
    // Length only with a known frame count and a positive rate, so there is no division by zero;
    // 441000 frames at 44100 Hz give 10.0 s.
    if (track->frames && track->sample_rate > 0) {
      tags.duration = static_cast<double>(*track->frames) / track->sample_rate;
    }
    tags.picture = std::move(track->cover);
    return tags;
  }
  auto fixed = lookup_fixed_info(path);
  TrackNames names = fixed ? std::move(*fixed) : title_from_file_name(path);
  tags.title = std::move(names.title);
  tags.artist = std::move(names.artist);
  tags.album = std::move(names.album);
  return tags;
}

}  // namespace vade::audio

/*
 * Reads names, length and picture through the tags-only open and choose_track, with no codec
 * opened. Any failure to open, read or decode falls back to the fixed names or the file-name
 * guess. A second path gets the same record through open_track for comparison.
 */
#include "audio/deck/song_tags.h"

#include <utility>
#include <variant>

namespace vade::audio {

namespace {

TrackTags names_only(const std::filesystem::path& path) {
  TrackTags tags;
  auto fixed = lookup_fixed_info(path);
  TrackNames names = fixed ? std::move(*fixed) : title_from_file_name(path);
  tags.title = std::move(names.title);
  tags.artist = std::move(names.artist);
  tags.album = std::move(names.album);
  return tags;
}

// Gives no length when the frame count is unknown or the rate is zero, which also avoids dividing
// by zero.
std::optional<double> seconds(const std::optional<std::uint64_t>& frames, std::uint32_t sample_rate) {
  if (!frames || sample_rate == 0) return std::nullopt;
  return static_cast<double>(*frames) / sample_rate;
}

}  // namespace

TrackTags read_track_tags(const std::filesystem::path& path) {
  AudioFileOrMessage opened = open_audio_file(path);
  auto* file = std::get_if<AudioFile>(&opened);
  if (file == nullptr) return names_only(path);
  const std::optional<platform::MediaTags> media = platform::read_media_tags(std::move(file->source), file->hint);
  if (!media) return names_only(path);
  // The file-name guess fills a blank title or artist that the tags leave.
  TrackChoiceOrMessage chosen = choose_track(media->leading, media->container, media->tracks, title_from_file_name(path));
  auto* choice = std::get_if<TrackChoice>(&chosen);
  // A track the player could make no decoder for does not open.
  if (choice == nullptr || !choice->track.decodable) return names_only(path);

  TrackTags tags;
  TrackNames names = std::move(choice->names);
  // Fixed names replace all three tag names at once, even where a fixed field is empty.
  if (auto fixed = lookup_fixed_info(path)) names = std::move(*fixed);
  tags.title = std::move(names.title);
  tags.artist = std::move(names.artist);
  tags.album = std::move(names.album);
  // choose_track only returns a choice when the track has a sample rate, so this dereference
  // holds.
  tags.duration = seconds(choice->frames, *choice->track.sample_rate);
  tags.picture = std::move(choice->cover);
  return tags;
}

TrackTags read_track_tags_through_player(const std::filesystem::path& path) {
  TrackOrMessage opened = open_track(path);
  auto* track = std::get_if<OpenTrack>(&opened);
  if (track == nullptr) return names_only(path);
  TrackTags tags;
  // open_track has already applied any fixed names here.
  tags.title = std::move(track->title);
  tags.artist = std::move(track->artist);
  tags.album = std::move(track->album);
  tags.duration = seconds(track->frames, track->sample_rate);
  tags.picture = std::move(track->cover);
  return tags;
}

}  // namespace vade::audio

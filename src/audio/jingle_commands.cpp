#include "audio/jingle_commands.h"

#include <filesystem>
#include <utility>
#include <variant>

#include "audio/audio_files.h"
#include "audio/deck/deck.h"
#include "audio/deck/track.h"
#include "json/writer.h"

namespace vade::audio {

Answer jingles_get(const AudioContext& state) {
  std::string text;
  json::Writer w(text);
  w.value(audio::load_jingles(state.data_dir));
  return Answer::json_text(std::move(text));
}

Answer jingles_save(const AudioContext& state, const json::Value& data) {
  // The mixer follows the switch at once, whether or not the file is written.
  state.mixer->jingle_dip.store(audio::jingle_dip_of(data));
  if (auto error = audio::save_jingles(state.data_dir, data)) return Answer::error(*error);
  return Answer::null();
}

Answer jingle_play(const AudioContext& state, const std::string& path) {
  const std::filesystem::path file(path);
  audio::TrackOrMessage opened = audio::open_track(file);
  if (auto* message = std::get_if<std::string>(&opened)) return Answer::error(*message);

  // The track being replaced is closed by the pad's reader, so the mixer
  // thread never waits on a file being closed.
  {
    auto deck = state.mixer->jingle.lock();
    audio::load_deck(*deck, std::move(std::get<audio::OpenTrack>(opened)), file);
    // The page's deck controls never reach the pad.
    deck->volume = 1.0f;
    audio::play_deck(*deck);
  }
  return Answer::null();
}

Answer jingle_stop(const AudioContext& state) {
  // The track stays loaded; the next play replaces it.
  state.mixer->jingle.lock()->playing = false;
  return Answer::null();
}

}  // namespace vade::audio

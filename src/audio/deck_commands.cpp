/*
 * Carries out the page's deck commands on the mixer's decks. Each command finds its deck through
 * deck_by_index, answering kNoSuchDeck when it is absent, then works under that deck's lock.
 * Opening a file and decoding it whole happen before any lock is taken. deck_waveform also hands
 * the measured length to decks showing the same path and to the library's store_duration hook.
 */
#include "audio/deck_commands.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "audio/deck/track.h"
#include "audio/deck/waveform.h"
#include "json/record.h"
#include "json/writer.h"

namespace vade::audio {

namespace {

// Columns of the deck display's overview.
constexpr std::size_t kWaveformPeaks = 800;

}  // namespace

std::shared_ptr<platform::Locked<audio::Deck>> deck_by_index(audio::Mixer& mixer,
                                                          std::uint64_t index) {
  // Any index at or past the deck count gives null, so callers only need the null check.
  if (index >= mixer.decks.size()) return nullptr;
  return mixer.decks[index];
}

Answer deck_load(const AudioContext& state, std::uint64_t index, const std::string& path) {
  auto slot = deck_by_index(*state.mixer, index);
  if (!slot) return Answer::error(kNoSuchDeck);

  // The file is opened before the deck is looked at, so the deck's lock is
  // never held over file work.
  audio::TrackOrMessage opened = audio::open_track(path);
  if (auto* message = std::get_if<std::string>(&opened)) return Answer::error(*message);

  audio::TrackMeta meta;
  {
    auto deck = slot->lock();
    // A playing deck refuses the new track; the opened track is then dropped with `opened`, which
    // closes the file.
    if (deck->playing) return Answer::error("Pause this deck first — it's playing.");
    // The OpenTrack owns its reader and decoder, so it is moved into the deck rather than copied.
    meta = audio::load_deck(*deck, std::move(std::get<audio::OpenTrack>(opened)), path);
  }
  return Answer::json_text(json::to_text(meta, json::Layout::compact));
}

Answer deck_cmd(const AudioContext& state, std::uint64_t index, const std::string& cmd,
                std::optional<double> value) {
  auto slot = deck_by_index(*state.mixer, index);
  if (!slot) return Answer::error(kNoSuchDeck);
  // Play, seek and cue let the deck's lock go while the reader seeks.
  auto deck = slot->lock();
  if (cmd == "play") {
    audio::play_deck(deck);
  } else if (cmd == "pause") {
    deck->playing = false;
  } else if (cmd == "toggle") {
    if (deck->playing) {
      deck->playing = false;
    } else {
      audio::play_deck(deck);
    }
  } else if (cmd == "seek") {
    // A seek without a value goes to the start of the track.
    audio::seek_deck(deck, value.value_or(0.0));
  } else if (cmd == "set_cue") {
    // The cue is kept in seconds: position is in frames, so frame 88200 at 44100 Hz stores a cue
    // of 2.0.
    deck->cue = deck->position / audio::deck_source_rate(*deck);
  } else if (cmd == "cue") {
    // Playback stops before the jump, so going to the cue always leaves the deck paused there.
    deck->playing = false;
    audio::seek_deck(deck, deck->cue);
  } else {
    return Answer::error("Unknown deck command " + cmd);
  }
  return Answer::null();
}

Answer deck_set(const AudioContext& state, std::uint64_t index, const std::string& key,
                float value) {
  auto slot = deck_by_index(*state.mixer, index);
  if (!slot) return Answer::error(kNoSuchDeck);
  auto deck = slot->lock();
  if (key == "pitch") {
    // Pitch is held to ±0.5, volume to 0..1, and each EQ band to -26..+12 dB.
    deck->pitch = std::clamp(value, -0.5f, 0.5f);
  } else if (key == "volume") {
    deck->volume = std::clamp(value, 0.0f, 1.0f);
  } else if (key == "eq_low") {
    deck->eq[0] = std::clamp(value, -26.0f, 12.0f);
  } else if (key == "eq_mid") {
    deck->eq[1] = std::clamp(value, -26.0f, 12.0f);
  } else if (key == "eq_high") {
    deck->eq[2] = std::clamp(value, -26.0f, 12.0f);
  } else {
    return Answer::error("Unknown deck setting " + key);
  }
  return Answer::null();
}

Answer deck_waveform(const AudioContext& state, const std::string& path) {
  audio::WaveformOrMessage computed = audio::compute_waveform(path, kWaveformPeaks);
  if (auto* message = std::get_if<std::string>(&computed)) return Answer::error(*message);
  const audio::Waveform& waveform = std::get<audio::Waveform>(computed);
  const double duration = waveform.duration;

  // A deck showing this file without a length learns it now; one deck lock
  // at a time.
  for (const auto& slot : state.mixer->decks) {
    auto deck = slot->lock();
    // Only a deck with a matching path text and no length yet is updated; a stated length is left
    // as it is.
    if (deck->meta && deck->meta->path == path && !deck->meta->duration) {
      deck->meta->duration = duration;
    }
  }

  // The library keeps the measured length.
  if (state.store_duration) state.store_duration(path, duration);

  // The answer is {"peaks":[800 integers 0..255],"duration":seconds}.
  std::string text;
  json::Writer w(text);
  w.begin_object();
  w.key("peaks");
  w.begin_array();
  for (std::uint8_t p : waveform.peaks) w.uint(p);
  w.end_array();
  w.key("duration");
  w.f64(duration);
  w.end_object();
  return Answer::json_text(std::move(text));
}

}  // namespace vade::audio

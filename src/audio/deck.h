// One player of the studio: decks A and B, the jingle pad, the station-ID
// player and the relay preview. A deck plays an opened file or a relayed
// stream into the mix at the engine rate, through its resampler (speed
// follows the pitch), a three-band EQ, its volume (applied squared) and the
// gain the block mixer asks for, and keeps a peak meter.
//
// Every operation here runs with the deck's lock held by the caller.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/biquad.h"
#include "audio/resampler.h"
#include "audio/track.h"
#include "broadcast/relay.h"

namespace vade::audio {

// EQ band settings of a deck.
inline constexpr float kDeckLowHz = 120.0f;
inline constexpr float kDeckMidHz = 1000.0f;
inline constexpr float kDeckHighHz = 7000.0f;
inline constexpr float kDeckEqQ = 0.9f;

struct Deck {
  std::optional<OpenTrack> track;
  // What is loaded, as the page sees it.
  std::optional<TrackMeta> meta;
  Resampler resampler;
  // The last decoded packet or relay chunk; scratch, keeps its capacity.
  std::vector<StereoFrame> decoded;
  std::optional<std::string> error;
  // Frames taken from the decoder since the last load or seek, counted
  // from where the seek landed.
  std::uint64_t decoded_frames = 0;
  // Play position in source frames.
  double position = 0.0;
  // Cue point in seconds.
  double cue = 0.0;
  // When set, the deck plays this relay's buffer instead of a track.
  std::shared_ptr<broadcast::Relay> relay;
  // The relay's sample rate in Hz; used only with a relay.
  double source_rate = 0.0;
  float volume = 0.8f;  // 0..1, applied squared
  float pitch = 0.0f;   // -0.5..+0.5; speed factor 1 + pitch
  // Low, mid, high gains in dB, -26..+12.
  std::array<float, 3> eq{0.0f, 0.0f, 0.0f};
  float eq_rate = 0.0f;
  // The gains the bands were last computed for.
  std::array<float, 3> eq_applied{0.0f, 0.0f, 0.0f};
  Biquad low;
  Biquad mid;
  Biquad high;
  // Engine rate in Hz.
  std::uint32_t rate = 0;
  // Peak absolute output since the page last read it.
  float level = 0.0f;
  // The decoder reported the end of the stream.
  bool at_end = false;
  bool playing = false;
  // The track played to its end.
  bool ended = false;
};

Deck new_deck(std::uint32_t engine_rate);

// Rate that turns the deck's positions into seconds: the relay's when a
// relay is set, else the track's, else the engine rate.
double deck_source_rate(const Deck& deck);

// Puts a track into the deck and answers its description. Volume, pitch
// and EQ are kept.
TrackMeta load_deck(Deck& deck, OpenTrack track, const std::filesystem::path& path);

// Puts a relay into the deck in place of whatever it held, under `name`.
// A relay held before is let go of without being stopped: callers stop it
// first. The playing flag is left as it was.
void load_relay_deck(Deck& deck, std::shared_ptr<broadcast::Relay> relay, const std::string& name);

// Starts playing; a track that ended starts again from the beginning. An
// empty deck does nothing.
void play_deck(Deck& deck);

// Jumps to `seconds` (clamped to the track); only for a deck with a track.
// Decodes forward from the reader's coarse landing point to the exact
// frame, so it blocks on file reads.
void seek_deck(Deck& deck, double seconds);

// Adds the deck's output for one block into `out` (`n` floats of
// interleaved stereo), scaled by `gain`. Mixer thread only.
void render_deck(Deck& deck, float* out, std::size_t n, float gain);

}  // namespace vade::audio

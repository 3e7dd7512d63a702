// One player of the studio: decks A and B, the jingle pad, the station-ID
// player and the relay preview. A deck plays an opened file or a relayed
// stream into the mix at the engine rate, through its resampler (speed
// follows the pitch), a three-band EQ, its volume (applied squared) and the
// gain the block mixer asks for, and keeps a peak meter.
//
// A file is decoded by the deck's reader (deck_feed.h), never by the mixer
// thread: loading and seeking are requests to it, and rendering plays what
// it has queued. A relay is read straight from its source without waiting.
//
// Lock rules: every operation here runs with the deck's lock held by the
// caller, except the forms taking a platform::Locked<Deck>::Guard, which let the lock
// go while they wait for the reader and take it back. The deck's lock is
// never held over file work.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/dsp/biquad.h"
#include "audio/deck/deck_feed.h"
#include "platform/locked.h"
#include "audio/deck/resampler.h"
#include "audio/deck/stream_source.h"
#include "audio/deck/track.h"

namespace vade::audio {

// EQ band settings of a deck.
inline constexpr float kDeckLowHz = 120.0f;
inline constexpr float kDeckMidHz = 1000.0f;
inline constexpr float kDeckHighHz = 7000.0f;
inline constexpr float kDeckEqQ = 0.9f;

// What the deck keeps of a loaded track; the track itself is the reader's.
struct LoadedTrack {
  std::uint32_t sample_rate = 0;
};

struct Deck {
  std::optional<LoadedTrack> track;
  DeckFeed feed;
  // What is loaded, as the page sees it.
  std::optional<TrackMeta> meta;
  Resampler resampler;
  // Room for one relay chunk, sized when a relay is loaded.
  std::vector<StereoFrame> decoded;
  std::optional<std::string> error;
  // Frames taken from the reader since the last load or seek, counted
  // from where the seek landed.
  std::uint64_t decoded_frames = 0;
  // Play position in source frames.
  double position = 0.0;
  // Cue point in seconds.
  double cue = 0.0;
  // When set, the deck plays this stream instead of a track.
  std::shared_ptr<StreamSource> relay;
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
  // The reader reported the end of the stream.
  bool at_end = false;
  bool playing = false;
  // The track played to its end.
  bool ended = false;
};

// A deck for the engine rate, its resampler already large enough for the
// reader's slots and the relay's chunks.
Deck new_deck(std::uint32_t engine_rate);

// Gives `r` room for `frames` frames now (its queue emptied to one silent
// frame), so the mixer thread never grows it.
void reserve_resampler(Resampler& r, std::size_t frames);

// Rate that turns the deck's positions into seconds: the relay's when a
// relay is set, else the track's, else the engine rate.
double deck_source_rate(const Deck& deck);

// Hands a track to the deck's reader and answers its description. Volume,
// pitch and EQ are kept. Never waits: sound follows once the reader has
// queued some.
TrackMeta load_deck(Deck& deck, OpenTrack track, const std::filesystem::path& path);

// Puts a stream into the deck in place of whatever it held, under `name`
// (its path is "relay:" + its link). A stream held before is let go of
// without being stopped: callers stop it first. The playing flag is left as
// it was.
void load_relay_deck(Deck& deck, std::shared_ptr<StreamSource> relay, const std::string& name);

// Starts playing; a track that ended starts again from the beginning. An
// empty deck does nothing. Waits for the reader only to restart an ended
// track: on a shared deck use the Guard form.
void play_deck(Deck& deck);
void play_deck(platform::Locked<Deck>::Guard& deck);

// Jumps to `seconds` (clamped to the track); only for a deck with a track.
// The reader seeks and decodes forward to the exact frame; the deck then
// stands at the target with a fresh resampler and no end. A seek that
// fails changes nothing but the error ("Can't jump in this file"); one
// that a newer load or seek superseded changes nothing at all.
// The Deck& form waits holding nothing (a deck nobody shares); the Guard
// form releases the deck's lock while it waits.
void seek_deck(Deck& deck, double seconds);
void seek_deck(platform::Locked<Deck>::Guard& deck, double seconds);

// Adds the deck's output for one block into `out` (`n` floats of
// interleaved stereo), scaled by `gain`. When the reader has nothing to
// give yet, the rest of the block is silence, the position stays and the
// starvation is counted. Mixer thread only: no file work, no allocation,
// no waiting.
void render_deck(Deck& deck, float* out, std::size_t n, float gain);

// Blocks in which the deck wanted sound its reader had not queued yet.
std::uint64_t deck_starved_blocks(const Deck& deck);

// Waits until the deck's reader has queued all it can for now; for tests
// and benchmarks that render faster than real time. False on time-out.
bool wait_deck_fed(const Deck& deck);

}  // namespace vade::audio

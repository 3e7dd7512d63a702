/*
 * Builds what the page sees of a deck in two steps. deck_snapshot copies the deck's fields while
 * the caller holds its lock. write_deck_status then formats that copy after the lock is released,
 * using the same track writer as track_meta_json.
 */
#include "audio/deck_status.h"

#include <cmath>

namespace vade::audio {

DeckSnapshot deck_snapshot(Deck& deck) {
  DeckSnapshot s;
  s.loaded = deck.track.has_value() || deck.relay != nullptr;
  s.track = deck.meta;
  s.playing = deck.playing;
  // Position is turned from frames into seconds with the deck's source rate.
  s.position = deck.position / deck_source_rate(deck);
  s.cue = deck.cue;
  s.ended = deck.ended;
  s.volume = deck.volume;
  s.pitch = deck.pitch;
  s.eq = deck.eq;
  s.level = deck.level;
  s.error = deck.error;
  // Clearing the meter after copying it makes each snapshot report the loudest level since the
  // previous snapshot.
  deck.level = 0.0f;
  return s;
}

namespace {

void optional_seconds(json::Writer& w, const std::optional<double>& seconds) {
  // Absent, NaN or infinite seconds are written as null, since JSON has no number for them.
  if (seconds && std::isfinite(*seconds)) {
    w.f64(*seconds);
  } else {
    w.null();
  }
}

}  // namespace

void write_track_meta(json::Writer& w, const TrackMeta& meta) {
  w.begin_object();
  w.key("path");
  w.string(meta.path);
  w.key("title");
  w.string(meta.title);
  w.key("artist");
  w.string(meta.artist);
  w.key("album");
  w.string(meta.album);
  w.key("duration");
  optional_seconds(w, meta.duration);
  w.end_object();
}

std::string track_meta_json(const TrackMeta& meta) {
  std::string text;
  json::Writer w(text);
  write_track_meta(w, meta);
  return text;
}

void write_deck_status(json::Writer& w, const DeckSnapshot& s) {
  w.begin_object();
  w.key("loaded");
  w.boolean(s.loaded);
  w.key("track");
  if (s.track) {
    write_track_meta(w, *s.track);
  } else {
    w.null();
  }
  w.key("playing");
  w.boolean(s.playing);
  w.key("position");
  optional_seconds(w, s.position);
  w.key("duration");
  // The track's duration is repeated at the top level, and is null when no track is loaded.
  optional_seconds(w, s.track ? s.track->duration : std::nullopt);
  w.key("cue");
  // The cue is written as a plain number; it does not go through the null check.
  w.f64(s.cue);
  w.key("ended");
  w.boolean(s.ended);
  w.key("volume");
  w.f32(s.volume);
  w.key("pitch");
  w.f32(s.pitch);
  w.key("eq");
  w.begin_array();
  for (float g : s.eq) w.f32(g);
  w.end_array();
  w.key("level");
  w.f32(s.level);
  w.key("error");
  if (s.error) {
    w.string(*s.error);
  } else {
    w.null();
  }
  w.end_object();
}

}  // namespace vade::audio

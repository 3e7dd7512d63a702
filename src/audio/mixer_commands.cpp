/*
 * Answers two mixer commands: setting one named control, and reporting the mixer's state as
 * compact JSON text. mixer_set changes one field and clamps all controls under the controls lock.
 * mixer_status copies each shared part of the Mixer under that part's own lock, one lock at a
 * time, so the result is not a single instant's snapshot. Master meters, compressor reduction,
 * spectrum peaks and caller level are reset as they are read, so each peak is reported to only one
 * status call.
 */
#include "audio/mixer_commands.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "audio/deck/deck_status.h"
#include "json/record.h"

namespace vade::audio {

namespace {

// The AutoDJ part of the status.
struct AutoDjStatus {
  std::optional<std::string> relay;
  bool enabled = false;
  std::optional<std::uint64_t> index;
  std::optional<std::uint64_t> next;
  std::uint64_t rev = 0;

  static constexpr std::string_view json_name = "AutoDjStatus";
  template <class F>
  static void fields(const AutoDjStatus& self, F&& f) {
    f("relay", self.relay);
    f("enabled", self.enabled);
    f("index", self.index);
    f("next", self.next);
    f("rev", self.rev);
  }
};

// Takes the AutoDJ lock twice, first for the queue fields and then for the relay label, so the
// label can reflect a later state than the fields.
AutoDjStatus autodj_status(audio::Mixer& mixer) {
  AutoDjStatus out;
  {
    auto autodj = mixer.autodj.lock();
    const library::Queue& queue = autodj->queue;
    out.enabled = queue.enabled;
    if (queue.index) out.index = *queue.index;
    if (queue.next) out.next = *queue.next;
    out.rev = queue.rev;
  }
  // The first lock was released when its block ended; taking it again inside that block would lock
  // it twice.
  out.relay = audio::autodj_relay_label(*mixer.autodj.lock());
  return out;
}

// The whole answer; "jingle" is null unless one plays.
struct MixerStatus {
  std::array<audio::DeckSnapshot, 2> decks;
  audio::MixerControls controls;
  float master_l = 0.0f;
  float master_r = 0.0f;
  std::string monitor;
  std::uint32_t rate = 0;
  bool input_on = false;
  AutoDjStatus autodj;
  float comp_gr = 0.0f;
  std::array<float, audio::kMasterBands> spectrum{};
  std::optional<audio::DeckSnapshot> jingle;
  float caller_level = 0.0f;
  std::uint8_t caller_mode = 0;
  bool station_break = false;

  static constexpr std::string_view json_name = "MixerStatus";
  template <class F>
  static void fields(const MixerStatus& self, F&& f) {
    f("decks", self.decks);
    f("controls", self.controls);
    f("master_l", self.master_l);
    f("master_r", self.master_r);
    f("monitor", self.monitor);
    f("rate", self.rate);
    f("input_on", self.input_on);
    f("autodj", self.autodj);
    f("comp_gr", self.comp_gr);
    f("spectrum", self.spectrum);
    f("jingle", self.jingle);
    f("caller_level", self.caller_level);
    f("caller_mode", self.caller_mode);
    f("station_break", self.station_break);
  }
};

}  // namespace

Answer mixer_set(const AudioContext& state, const std::string& key, float value) {
  audio::Mixer& mixer = *state.mixer;
  bool known = true;
  {
    auto c = mixer.controls.lock();
    if (key == "crossfader") {
      c->crossfader = value;
    } else if (key == "talk") {
      // Switch settings arrive as floats: above 0.5 is on, so 0.5 itself turns the switch off.
      c->talk = value > 0.5f;
    } else if (key == "monitor_volume") {
      c->monitor_volume = value;
    } else if (key == "monitor_mute") {
      c->monitor_mute = value > 0.5f;
    } else if (key == "master") {
      c->master = value;
    } else if (key == "auto_talk") {
      c->auto_talk = value > 0.5f;
    } else {
      known = false;
    }
    // Runs for unknown keys too, so the controls are clamped even when nothing was set.
    audio::clamp_controls(*c);
  }
  // Returned only after the lock is released; an unknown key changes no control.
  if (!known) return Answer::error("Unknown mixer setting " + key);
  return Answer::null();
}

Answer mixer_status(const AudioContext& state) {
  audio::Mixer& mixer = *state.mixer;

  // Each part is copied under its own lock, one at a time; the meters are
  // taken and reset so every peak is reported once.
  MixerStatus status;
  for (std::size_t i = 0; i < status.decks.size(); ++i) {
    auto deck = mixer.decks[i]->lock();
    status.decks[i] = audio::deck_snapshot(*deck);
  }
  status.controls = audio::controls_snapshot(mixer);
  status.master_l = audio::take_meter(mixer.master_l);
  status.master_r = audio::take_meter(mixer.master_r);
  status.monitor = audio::monitor_device_name(mixer);
  status.rate = mixer.rate;
  // The input counts as on while the input feed holds a value.
  status.input_on = mixer.input_feed.lock()->has_value();
  status.autodj = autodj_status(mixer);
  status.comp_gr = audio::take_meter(mixer.comp_gr);
  {
    auto bank = mixer.spectrum.lock();
    status.spectrum = bank->peaks;
    // Zeroing here makes the next status call report only the peaks since this one.
    bank->peaks.fill(0.0f);
  }
  {
    auto deck = mixer.jingle.lock();
    // Left empty, which the status's own comment says appears as null, unless the jingle deck is
    // playing.
    if (deck->playing) status.jingle = audio::deck_snapshot(*deck);
  }
  {
    auto caller = mixer.caller.lock();
    status.caller_level = caller->level;
    caller->level = 0.0f;
    status.caller_mode = caller->mode;
  }
  // Any nonzero break state is reported as true.
  status.station_break = mixer.station_break.lock()->state != 0;
  return Answer::json_text(json::to_text(status, json::Layout::compact));
}

}  // namespace vade::audio

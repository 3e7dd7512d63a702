#include "audio/mixer_commands.h"

#include <array>
#include <optional>
#include <vector>

#include "audio/deck_status.h"
#include "json/writer.h"

namespace vade::audio {

namespace {

// The AutoDJ part of the status.
struct AutoDjStatus {
  std::optional<std::string> relay;
  bool enabled = false;
  std::optional<std::uint64_t> index;
  std::optional<std::uint64_t> next;
  std::uint64_t rev = 0;
};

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
  out.relay = audio::autodj_relay_label(*mixer.autodj.lock());
  return out;
}

void write_controls(json::Writer& w, const audio::MixerControls& c) {
  w.begin_object();
  w.key("crossfader");
  w.f32(c.crossfader);
  w.key("talk");
  w.boolean(c.talk);
  w.key("monitor_volume");
  w.f32(c.monitor_volume);
  w.key("monitor_mute");
  w.boolean(c.monitor_mute);
  w.key("master");
  w.f32(c.master);
  w.key("eq_on");
  w.boolean(c.eq_on);
  w.key("eq_gains");
  w.begin_array();
  for (float g : c.eq_gains) w.f32(g);
  w.end_array();
  w.key("comp_on");
  w.boolean(c.comp_on);
  w.key("comp");
  w.begin_object();
  w.key("amount");
  w.f32(c.comp.amount);
  w.key("punch");
  w.f32(c.comp.punch);
  w.key("output_db");
  w.f32(c.comp.output_db);
  w.end_object();
  w.key("auto_talk");
  w.boolean(c.auto_talk);
  w.end_object();
}

void write_optional_index(json::Writer& w, const std::optional<std::uint64_t>& i) {
  if (i) {
    w.uint(*i);
  } else {
    w.null();
  }
}

}  // namespace

Answer mixer_set(const AudioContext& state, const std::string& key, float value) {
  audio::Mixer& mixer = *state.mixer;
  bool known = true;
  {
    auto c = mixer.controls.lock();
    if (key == "crossfader") {
      c->crossfader = value;
    } else if (key == "talk") {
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
    audio::clamp_controls(*c);
  }
  if (!known) return Answer::error("Unknown mixer setting " + key);
  return Answer::null();
}

Answer mixer_status(const AudioContext& state) {
  audio::Mixer& mixer = *state.mixer;

  // Each part is copied under its own lock, one at a time; the meters are
  // taken and reset so every peak is reported once.
  std::array<audio::DeckSnapshot, 2> decks;
  for (std::size_t i = 0; i < decks.size(); ++i) {
    auto deck = mixer.decks[i]->lock();
    decks[i] = audio::deck_snapshot(*deck);
  }
  const audio::MixerControls controls = audio::controls_snapshot(mixer);
  const float master_l = audio::take_meter(mixer.master_l);
  const float master_r = audio::take_meter(mixer.master_r);
  const std::string monitor = audio::monitor_device_name(mixer);
  const std::uint32_t rate = mixer.rate;
  const bool input_on = mixer.input_feed.lock()->has_value();
  const AutoDjStatus autodj = autodj_status(mixer);
  const float comp_gr = audio::take_meter(mixer.comp_gr);
  std::array<float, audio::kMasterBands> spectrum{};
  {
    auto bank = mixer.spectrum.lock();
    spectrum = bank->peaks;
    bank->peaks.fill(0.0f);
  }
  std::optional<audio::DeckSnapshot> jingle;
  {
    auto deck = mixer.jingle.lock();
    if (deck->playing) jingle = audio::deck_snapshot(*deck);
  }
  float caller_level = 0.0f;
  std::uint8_t caller_mode = 0;
  {
    auto caller = mixer.caller.lock();
    caller_level = caller->level;
    caller->level = 0.0f;
    caller_mode = caller->mode;
  }
  const bool station_break = mixer.station_break.lock()->state != 0;

  std::string text;
  json::Writer w(text);
  w.begin_object();
  w.key("decks");
  w.begin_array();
  for (const auto& d : decks) audio::write_deck_status(w, d);
  w.end_array();
  w.key("controls");
  write_controls(w, controls);
  w.key("master_l");
  w.f32(master_l);
  w.key("master_r");
  w.f32(master_r);
  w.key("monitor");
  w.string(monitor);
  w.key("rate");
  w.uint(rate);
  w.key("input_on");
  w.boolean(input_on);
  w.key("autodj");
  w.begin_object();
  w.key("relay");
  if (autodj.relay) {
    w.string(*autodj.relay);
  } else {
    w.null();
  }
  w.key("enabled");
  w.boolean(autodj.enabled);
  w.key("index");
  write_optional_index(w, autodj.index);
  w.key("next");
  write_optional_index(w, autodj.next);
  w.key("rev");
  w.uint(autodj.rev);
  w.end_object();
  w.key("comp_gr");
  w.f32(comp_gr);
  w.key("spectrum");
  w.begin_array();
  for (float p : spectrum) w.f32(p);
  w.end_array();
  w.key("jingle");
  if (jingle) {
    audio::write_deck_status(w, *jingle);
  } else {
    w.null();
  }
  w.key("caller_level");
  w.f32(caller_level);
  w.key("caller_mode");
  w.uint(caller_mode);
  w.key("station_break");
  w.boolean(station_break);
  w.end_object();
  return Answer::json_text(std::move(text));
}

}  // namespace vade::audio

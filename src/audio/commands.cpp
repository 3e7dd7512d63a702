/*
 * Binds the audio page commands to the command registry. Each command has an argument struct whose
 * fields template hands json::bind_command the JSON keys and the members they fill. on_mixer wraps
 * every handler, so that it first reads its arguments and only then checks for a mixer, answering
 * not_available_yet when there is none. The context is moved once into a shared const copy that
 * every handler captures. Each handler then passes its arguments on, unchanged, to the matching
 * deck, mixer, EQ, processor, jingle or preset function.
 */
#include "audio/commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "audio/audio_files.h"
#include "audio/deck_commands.h"
#include "audio/dsp/dsp.h"
#include "audio/jingle_commands.h"
#include "audio/mixer_commands.h"
#include "audio/sound_commands.h"
#include "json/args.h"
#include "json/value.h"

namespace vade::audio {

namespace {

// ---- arguments, in the page's order ------------------------------------------

struct PathArgs {
  std::string path;
  // Self is a template parameter, so the one key list serves both a const and a non-const struct.
  // f is called once for each key with the member it fills.
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("path", self.path);
  }
};

struct DeckLoadArgs {
  std::uint64_t deck = 0;
  std::string path;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("deck", self.deck);
    f("path", self.path);
  }
};

struct DeckCmdArgs {
  std::uint64_t deck = 0;
  std::string cmd;
  // Because this is a std::optional, deck_cmd can be handed no value at all.
  std::optional<double> value;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("deck", self.deck);
    f("cmd", self.cmd);
    f("value", self.value);
  }
};

struct DeckSetArgs {
  std::uint64_t deck = 0;
  std::string key;
  float value = 0.0f;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("deck", self.deck);
    f("key", self.key);
    f("value", self.value);
  }
};

struct MixerSetArgs {
  std::string key;
  float value = 0.0f;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("key", self.key);
    f("value", self.value);
  }
};

struct MasterEqSetArgs {
  EqGains gains{};  // exactly ten numbers
  bool on = false;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("gains", self.gains);
    f("on", self.on);
  }
};

struct CompSetArgs {
  bool on = false;
  CompSettings settings{};  // an object, or an array of up to three numbers
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("on", self.on);
    f("settings", self.settings);
  }
};

struct JinglesSaveArgs {
  // The data is handed to jingles_save as it came, without being looked at here.
  json::Value data;  // the pad as the page keeps it, any JSON value
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("data", self.data);
  }
};

struct EqPresetsSaveArgs {
  EqPresets presets;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("presets", self.presets);
  }
};

using Context = std::shared_ptr<const AudioContext>;

// Arguments first, so their errors are the same before setup.
template <class Args, class F>
void on_mixer(json::CommandRegistry& registry, std::string_view name, const Context& context,
              F run) {
  // Each handler keeps its own copy of the shared pointer, so the context stays alive for as long
  // as the handler is stored.
  json::bind_command<Args>(registry, name, [context, run](const Args& args) -> Answer {
    // The context is const behind the pointer, so its mixer is never replaced through it. A
    // context registered without a mixer therefore answers not_available_yet to every one of these
    // commands.
    if (!context->mixer) return json::not_available_yet();
    return run(*context, args);
  });
}

}  // namespace

void register_audio_commands(json::CommandRegistry& registry, AudioContext context) {
  using json::NoArgs;
  // Making one shared const copy means the many lambdas share one AudioContext instead of each
  // copying its function and path.
  const auto c = std::make_shared<const AudioContext>(std::move(context));
  json::CommandRegistry& r = registry;

  on_mixer<DeckLoadArgs>(r, "deck_load", c, [](const AudioContext& s, const DeckLoadArgs& a) {
    return deck_load(s, a.deck, a.path);
  });
  on_mixer<DeckCmdArgs>(r, "deck_cmd", c, [](const AudioContext& s, const DeckCmdArgs& a) {
    return deck_cmd(s, a.deck, a.cmd, a.value);
  });
  on_mixer<DeckSetArgs>(r, "deck_set", c, [](const AudioContext& s, const DeckSetArgs& a) {
    return deck_set(s, a.deck, a.key, a.value);
  });
  on_mixer<MixerSetArgs>(r, "mixer_set", c, [](const AudioContext& s, const MixerSetArgs& a) {
    return mixer_set(s, a.key, a.value);
  });
  // NoArgs commands still go through argument reading, so their errors match the other commands.
  // The handler ignores the value it is given.
  on_mixer<NoArgs>(r, "mixer_status", c,
                   [](const AudioContext& s, const NoArgs&) { return mixer_status(s); });
  on_mixer<PathArgs>(r, "deck_waveform", c, [](const AudioContext& s, const PathArgs& a) {
    return deck_waveform(s, a.path);
  });
  on_mixer<NoArgs>(r, "master_eq_get", c,
                   [](const AudioContext& s, const NoArgs&) { return master_eq_get(s); });
  // gains and on are passed separately, so a call can change the band gains and switch the EQ on
  // or off in one request.
  on_mixer<MasterEqSetArgs>(r, "master_eq_set", c,
                            [](const AudioContext& s, const MasterEqSetArgs& a) {
                              return master_eq_set(s, a.gains, a.on);
                            });
  on_mixer<NoArgs>(r, "comp_get", c,
                   [](const AudioContext& s, const NoArgs&) { return comp_get(s); });
  on_mixer<CompSetArgs>(r, "comp_set", c, [](const AudioContext& s, const CompSetArgs& a) {
    return comp_set(s, a.on, a.settings);
  });
  on_mixer<NoArgs>(r, "jingles_get", c,
                   [](const AudioContext& s, const NoArgs&) { return jingles_get(s); });
  on_mixer<JinglesSaveArgs>(
      r, "jingles_save", c,
      [](const AudioContext& s, const JinglesSaveArgs& a) { return jingles_save(s, a.data); });
  on_mixer<PathArgs>(r, "jingle_play", c, [](const AudioContext& s, const PathArgs& a) {
    return jingle_play(s, a.path);
  });
  on_mixer<NoArgs>(r, "jingle_stop", c,
                   [](const AudioContext& s, const NoArgs&) { return jingle_stop(s); });
  on_mixer<NoArgs>(r, "eq_presets_get", c,
                   [](const AudioContext& s, const NoArgs&) { return eq_presets_get(s); });
  on_mixer<EqPresetsSaveArgs>(r, "eq_presets_save", c,
                              [](const AudioContext& s, const EqPresetsSaveArgs& a) {
                                return eq_presets_save(s, a.presets);
                              });
}

}  // namespace vade::audio

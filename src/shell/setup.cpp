#include "shell/setup.h"

#include <pthread.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "audio/mixer/mixer.h"
#include "audio/mixer/output.h"
#include "audio/deck/track.h"
#include "broadcast/relay/relay.h"
#include "platform/known_folders.h"
#include "schedule/runner.h"
#include "schedule/show_actions.h"
#include "settings/settings.h"
#include "shell/app_info.h"
#include "shell/broadcast_context.h"
#include "shell/library_audio.h"
#include "shell/restore.h"

namespace vade::shell {

namespace {

// Used when no output device can be opened at start-up.
constexpr std::uint32_t kFallbackRate = 48000;

// The scheduler thread and its actions live as long as the process.
void start_scheduler_thread(AppState& state) {
  auto* actions = new schedule::ShowActions(schedule::ShowActionsContext{
      state.mixer, state.data_dir, &read_song_tags, broadcast_context(state)});
  const schedule::SchedulerParts parts{&state.schedule, &state.runner, &state.runner_status,
                                       state.data_dir, actions};
  try {
    std::thread thread([parts] {
      // Thread names are cut to 15 bytes; a name that cannot be set is no error.
      pthread_setname_np(pthread_self(), "vorell-schedule");
      schedule::scheduler_thread(parts);
    });
    thread.detach();
  } catch (const std::system_error&) {
    // Without a scheduler the schedule commands still read and write the
    // schedule; only nothing fires.
  }
}

}  // namespace

AppState& setup_app() {
  // Every track open, from the first restored song on, sees the library's
  // accepted fixes.
  audio::set_fixed_names_lookup(&fixed_track_names);

  const std::filesystem::path data_dir = platform::data_dir(kIdentifier);

  std::string speakers = settings::load_settings(data_dir).audio.speakers;

  // No running rate yet: the device's own rate decides, if it is one we use.
  std::optional<audio::OutputConfig> config =
      audio::choose_output_config(speakers, false, kFallbackRate);
  const std::uint32_t rate = config ? config->sample_rate : kFallbackRate;

  std::shared_ptr<audio::Mixer> mixer = audio::new_mixer(rate, std::move(speakers));
  audio::start_mixer_thread(mixer, std::move(config));

  RestoredState restored = restore_saved_state(*mixer, data_dir);
  audio::install_queue(*mixer, std::move(restored.queue));
  // The AutoDJ's relay items (queue links and relay shows) run on the
  // broadcaster's relays; set before the scheduler's first tick.
  mixer->autodj.lock()->start_relay = [](std::string_view link) -> std::shared_ptr<audio::RelayFeed> {
    return broadcast::start_relay(link);
  };

  // Auto-talk is the one setting the controls take from the file.
  const bool auto_talk = settings::load_settings(data_dir).audio.auto_talk;
  mixer->controls.lock()->auto_talk = auto_talk;

  AppState& state = register_app_state(std::make_unique<AppState>(
      std::move(restored.schedule), std::move(restored.runner), std::move(mixer),
      data_dir));

  start_scheduler_thread(state);
  return state;
}

}  // namespace vade::shell

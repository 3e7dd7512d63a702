/*
 * Decides from the video and engine slots whether the stand-alone input capture should run, then
 * stops or starts it under the input_capture lock. Stopping takes the capture out of its slot
 * before stopping it. Starting reads the audio settings afresh and stores the capture only when
 * start_input_capture reports success. sync_input_task runs all this on the worker pool and does
 * nothing if no state is registered.
 */
#include "shell/input_sync.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>
#include <variant>

#include "audio/capture/input_capture.h"
#include "platform/worker_pool.h"
#include "settings/settings.h"

namespace vade::shell {

void sync_input_capture(AppState& state) {
  const bool video_live = state.video.lock()->has_value();
  const bool engine_idle = !state.engine.lock()->has_value();
  const bool wanted = video_live && engine_idle;

  auto slot = state.input_capture.lock();
  if (!wanted) {
    std::optional<audio::InputCapture> taken = std::exchange(*slot, std::nullopt);
    if (taken) audio::stop_input_capture(std::move(*taken));
    return;
  }
  // A capture that is already running is kept; the settings are read only for a new start.
  if (slot->has_value()) return;

  const settings::AudioSettings audio = settings::load_settings(state.data_dir).audio;
  if (!audio.input_enabled) return;
  auto levels = audio::new_input_levels(audio.gain_db);
  // The channel mode is capped at 3: a stored 5 is used as 3.
  levels->mode.store(std::min<std::uint8_t>(audio.input_channels, 3));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto error_slot = std::make_shared<audio::InputErrorSlot>();
  auto started =
      audio::start_input_capture(audio.device, state.mixer, std::move(levels), error_slot, stop);
  // A failure leaves the slot empty; its text has nobody to go to.
  if (auto* capture = std::get_if<audio::CaptureStarted>(&started)) {
    slot->emplace(std::move(stop), state.mixer, std::move(capture->thread));
  }
}

void sync_input_task() {
  platform::spawn_task([] {
    if (AppState* state = find_app_state()) sync_input_capture(*state);
  });
}

}  // namespace vade::shell

/*
 * Keeps the single program-wide AppState behind an atomic pointer that is set once and never
 * cleared: register_app_state installs it, app_state and find_app_state read it, and
 * release_input_capture empties the capture slot under its lock before stopping it.
 */
#include "shell/app_state.h"

#include <utility>

#include "platform/fatal.h"

namespace vade::shell {

namespace {

// Never freed: threads read it until the process ends.
std::atomic<AppState*> g_state{nullptr};

}  // namespace

AppState::AppState(schedule::Schedule schedule_in, schedule::RunnerState runner_in,
                   std::shared_ptr<audio::Mixer> mixer_in, std::filesystem::path data_dir_in)
    : engine(),
      schedule(std::move(schedule_in)),
      runner_status(schedule::status_of(runner_in)),
      runner(std::move(runner_in)),
      mixer(std::move(mixer_in)),
      data_dir(std::move(data_dir_in)),
      update_progress(std::make_shared<std::atomic<std::uint64_t>>(0)),
      video(),
      input_capture() {}

AppState& register_app_state(std::unique_ptr<AppState> state) {
  AppState* expected = nullptr;
  AppState* raw = state.get();
  if (raw == nullptr) platform::fatal_stop("no application state to register");
  // The compare-and-swap succeeds only while the pointer is still null, so of two racing
  // registrations just one gets through; acq_rel pairs with the readers' acquire loads so they see
  // the fully built state.
  if (!g_state.compare_exchange_strong(expected, raw, std::memory_order_acq_rel))
    platform::fatal_stop("application state registered twice");
  // Ownership leaves the unique_ptr only after the swap succeeded, so the registered object is
  // never deleted.
  return *state.release();
}

AppState& app_state() {
  AppState* state = g_state.load(std::memory_order_acquire);
  if (state == nullptr) platform::fatal_stop("application state used before setup");
  return *state;
}

AppState* find_app_state() { return g_state.load(std::memory_order_acquire); }

void release_input_capture(AppState& state) {
  auto capture = state.input_capture.lock();
  // Leaves nullopt behind while the lock is held, so a second caller finds nothing to stop.
  std::optional<audio::InputCapture> taken = std::exchange(*capture, std::nullopt);
  // Stopped and joined before the lock is let go.
  if (taken) audio::stop_input_capture(std::move(*taken));
}

}  // namespace vade::shell

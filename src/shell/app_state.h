// The program's one shared state, reached by every command and by the
// scheduler thread.
//
// Each field has its own lock and nothing takes one field's lock to reach
// another. The state is built once by the setup step, registered before the
// first command is answered, and lives until the process ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "audio/capture/input_capture.h"
#include "audio/mixer/mixer.h"
#include "broadcast/engine/engine.h"
#include "schedule/runner.h"
#include "schedule/schedule.h"
#include "schedule/schedule_state.h"
#include "video/video_output.h"

namespace vade::shell {

template <class T>
using Locked = platform::Locked<T>;

struct AppState {
  AppState(schedule::Schedule schedule, schedule::RunnerState runner, std::shared_ptr<audio::Mixer> mixer,
           std::filesystem::path data_dir);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  broadcast::EngineSlot engine;
  Locked<schedule::Schedule> schedule;
  // What schedule_status answers, refreshed after each tick.
  Locked<schedule::RunnerStatus> runner_status;
  // The scheduler's memory, held by the scheduler thread for a whole tick.
  Locked<schedule::RunnerState> runner;
  // The vorell-mixer thread holds the other reference.
  std::shared_ptr<audio::Mixer> mixer;
  std::filesystem::path data_dir;
  // Percentage of the update download.
  std::shared_ptr<std::atomic<std::uint64_t>> update_progress;
  // The running video output; packets from the page go to it.
  Locked<std::optional<video::VadeVideo>> video;
  // The stand-alone capture: runs while video is live and no engine does.
  Locked<std::optional<audio::InputCapture>> input_capture;
};

// Makes `state` the program's state. Only one registration is possible: a
// second one is a fatal stop.
AppState& register_app_state(std::unique_ptr<AppState> state);

// The registered state; a fatal stop when setup has not registered one yet.
AppState& app_state();

// The registered state, or null before setup has registered one.
AppState* find_app_state();

// Takes the stand-alone capture out of the state and stops it, holding the
// capture lock until it has stopped, so a second caller waits for the
// stop. Nothing happens when no capture runs.
void release_input_capture(AppState& state);

}  // namespace vade::shell

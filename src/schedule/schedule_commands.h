// The scheduler page's commands: schedule_get, schedule_save,
// schedule_status and station_break_stop (pick_sound is the shell's, with
// the other pickers).
//
// Lock rules: schedule_get and schedule_save hold the schedule's lock only
// to copy or replace the value (the file is written before, without it);
// schedule_status reads the runner's published status and never waits for
// a tick; station_break_stop holds the Mixer's station-break lock only for
// the state change.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/locked.h"
#include "audio/mixer/mixer.h"
#include "json/command.h"
#include "schedule/runner.h"
#include "schedule/schedule.h"

namespace vade::schedule {

// Without a schedule (the program before its setup) the commands read
// their arguments, then answer "Not available yet.".
struct ScheduleCommandsContext {
  platform::Locked<Schedule>* schedule = nullptr;
  platform::Locked<RunnerStatus>* status = nullptr;
  std::shared_ptr<audio::Mixer> mixer;
  std::filesystem::path data_dir;
};

void register_schedule_commands(json::CommandRegistry& registry, ScheduleCommandsContext context);

}  // namespace vade::schedule

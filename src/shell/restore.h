// Bringing the user's state back at start-up, in the setup step.
//
// Each saved file is read on its own: a missing or invalid one leaves its
// part at the start-up values and is neither rewritten nor moved, and the
// others are read as usual.
#pragma once

#include <filesystem>

#include "audio/mixer/mixer.h"
#include "library/queue.h"
#include "schedule/schedule.h"
#include "schedule/schedule_state.h"

namespace vade::shell {

// What the rest of the setup step builds on.
struct RestoredState {
  library::Queue queue;
  schedule::Schedule schedule;
  schedule::RunnerState runner;
};

// Every restore in start-up order: the queue (its songs read through the
// track opener; the setup step hands it to the AutoDJ), the master EQ, the jingle dip, the
// processor, the schedule and the scheduler's memory.
RestoredState restore_saved_state(audio::Mixer& mixer, const std::filesystem::path& data_dir);

}  // namespace vade::shell

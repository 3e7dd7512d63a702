// Bringing the user's state back at start-up.
//
// Each saved file is read on its own: a missing or invalid one leaves its
// part at the start-up values and is neither rewritten nor moved, and the
// others are read as usual.
#pragma once

#include <filesystem>

#include "audio/mixer.h"
#include "library/queue.h"
#include "schedule/schedule.h"
#include "schedule/schedule_state.h"

namespace vade::audio {

// eq.json into the controls: the gains as stored (the ±12 dB limit applies
// where the filters are built) and the switch. Returns whether the file
// was used.
bool restore_master_eq(Mixer& mixer, const std::filesystem::path& data_dir);

// processor.json into the controls: the switch and the settings as stored.
// Returns whether the file was used.
bool restore_processor(Mixer& mixer, const std::filesystem::path& data_dir);

// The jingle dip from jingles.json: off only when the pad says dip false.
void restore_jingle_dip(Mixer& mixer, const std::filesystem::path& data_dir);

// What the rest of the setup step builds on.
struct RestoredState {
  library::Queue queue;
  schedule::Schedule schedule;
  schedule::RunnerState runner;
};

// Every restore in start-up order: the queue (while the AutoDJ step is
// held off), the master EQ, the jingle dip, the processor, the schedule
// and the scheduler's memory.
RestoredState restore_saved_state(Mixer& mixer, const std::filesystem::path& data_dir);

}  // namespace vade::audio

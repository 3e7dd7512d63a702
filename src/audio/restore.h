// Bringing the audio controls back at start-up; the setup step calls these
// in its start-up order.
//
// Each saved file is read on its own: a missing or invalid one leaves its
// part at the start-up values and is neither rewritten nor moved, and the
// others are read as usual. Each takes the controls lock only for its own
// write.
#pragma once

#include <filesystem>

#include "audio/mixer/mixer.h"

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

}  // namespace vade::audio

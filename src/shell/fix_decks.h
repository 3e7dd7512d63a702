// The fix commands' view of the two decks, over the mixer: whether a file
// plays on deck 0 or 1, and new names for the track on the decks holding it.
//
// Each deck's lock is taken alone and released before the next; never
// called with a mixer lock held. The jingle pad, the station-ID player and
// the relay preview are not looked at.
#pragma once

#include <memory>

#include "audio/mixer/mixer.h"
#include "fixinfo/fix_apply_commands.h"

namespace vade::shell {

// Hooks that do nothing when there is no mixer.
fixinfo::FixDecks fix_decks(std::shared_ptr<audio::Mixer> mixer);

}  // namespace vade::shell

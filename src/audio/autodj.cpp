/*
 * Gives the AutoDJ entry points empty bodies, except install_queue, which moves the given queue
 * into the mixer's autodj part while holding its lock.
 */
#include "audio/autodj.h"

#include "audio/mixer.h"

namespace vade::audio {

void autodj_step(Mixer&, AutoDj&, AutoDjClock::time_point) {}

void set_autodj_enabled(Mixer&, bool) {}

void play_queue_position(Mixer&, std::size_t) {}

void install_queue(Mixer& mixer, library::Queue queue) { mixer.autodj.lock()->queue = std::move(queue); }

void preload_track(std::shared_ptr<PreloadSlot>, std::string, std::optional<std::size_t>) {}

}  // namespace vade::audio

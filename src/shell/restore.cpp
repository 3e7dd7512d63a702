#include "shell/restore.h"

#include <malloc.h>

#include "audio/restore.h"
#include "shell/library_audio.h"

namespace vade::shell {

RestoredState restore_saved_state(audio::Mixer& mixer, const std::filesystem::path& data_dir) {
  RestoredState out;
  // Read into a queue of its own (file work, no lock held); the setup step
  // installs it whole.
  out.queue = library::restore_queue(data_dir, &read_song_tags);
  // The whole library was read to find the queued songs; a big one leaves
  // tens of megabytes free in the heap that nothing else will use soon.
  ::malloc_trim(0);
  audio::restore_master_eq(mixer, data_dir);
  audio::restore_jingle_dip(mixer, data_dir);
  audio::restore_processor(mixer, data_dir);
  out.schedule = schedule::load_schedule(data_dir);
  out.runner = schedule::load_runner_state(data_dir);
  return out;
}

}  // namespace vade::shell

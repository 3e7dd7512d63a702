// Start-up restore of the saved audio controls.
#include "audio/restore.h"

#include "audio/audio_files.h"

namespace vade::audio {

// A missing or invalid eq.json returns before the lock is taken, so the controls stay as they are;
// otherwise the stored gains and switch replace the live ones and clamp_controls runs while the
// lock is still held.
bool restore_master_eq(Mixer& mixer, const std::filesystem::path& data_dir) {
  std::optional<EqSaved> saved = read_eq_saved(data_dir);
  if (!saved) return false;
  auto controls = mixer.controls.lock();
  controls->eq_gains = saved->gains.db;
  controls->eq_on = saved->on;
  clamp_controls(*controls);
  return true;
}

// Same pattern as the EQ: nothing is changed unless the file was read.
bool restore_processor(Mixer& mixer, const std::filesystem::path& data_dir) {
  std::optional<CompSaved> saved = read_comp_saved(data_dir);
  if (!saved) return false;
  auto controls = mixer.controls.lock();
  controls->comp_on = saved->on;
  controls->comp = saved->settings;
  clamp_controls(*controls);
  return true;
}

// Stores whatever read_jingle_dip answers; there is no failure case here to skip.
void restore_jingle_dip(Mixer& mixer, const std::filesystem::path& data_dir) {
  mixer.jingle_dip.store(read_jingle_dip(data_dir));
}

}  // namespace vade::audio

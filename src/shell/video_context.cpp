/*
 * Fills a video::VideoContext from the shared state; its hooks keep a pointer to that state, so
 * the state must outlive the context.
 */
#include "shell/video_context.h"

#include "shell/input_sync.h"

namespace vade::shell {

video::VideoContext video_context(AppState& state) {
  video::VideoContext context;
  context.video = &state.video;
  context.mixer = state.mixer;
  context.data_dir = state.data_dir;
  AppState* s = &state;
  context.sync_input_capture = [s] { sync_input_capture(*s); };
  context.sync_input_task = [s] { sync_input_capture(*s); };
  return context;
}

}  // namespace vade::shell

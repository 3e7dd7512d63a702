// What the video commands need from the program: the video slot, the
// Mixer, the data folder and the stand-alone capture's hooks.
//
// Lock rules: none taken here; the hooks take the video, engine and
// input_capture locks one at a time when called.
#pragma once

#include "shell/app_state.h"
#include "video/video_commands.h"

namespace vade::shell {

// The hooks run on the calling worker (video_start's or video_stop's),
// which waits for them.
video::VideoContext video_context(AppState& state);

}  // namespace vade::shell

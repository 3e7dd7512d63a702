// Keeps the stand-alone input capture in line with the rules: it runs
// exactly while the video output is live, no broadcast engine runs and the
// input is enabled in the settings.
//
// Lock rules: the video and engine locks are taken one after the other,
// each let go before the next; the input_capture lock is then held for the
// whole change, a start included (up to 10 s), so two synchronisations never
// start two captures.
#pragma once

#include "shell/app_state.h"

namespace vade::shell {

// Starts or stops the stand-alone capture as the rules say. A capture that
// fails to start is left out without a word. Never call it on the
// event-loop thread: a start may wait for the device.
void sync_input_capture(AppState& state);

// sync_input_capture on the registered state, as a task on the worker pool.
void sync_input_task();

}  // namespace vade::shell

/*
 * Copies the runner state's current show and log into a status.
 */
#include "schedule/runner.h"

namespace vade::schedule {

RunnerStatus status_of(const RunnerState& state) { return {state.current_show, state.log}; }

}  // namespace vade::schedule

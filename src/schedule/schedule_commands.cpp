/*
 * Registers four page commands on a JSON command registry. All four lambdas share one immutable
 * context through a shared pointer, so the context outlives the registration call. Each command
 * first checks that its target (the schedule, the runner status or the mixer) was supplied, and
 * otherwise answers not_available_yet. Reads copy the locked value and serialize the copy. Saving
 * writes the file before it swaps the in-memory schedule.
 */
#include "schedule/schedule_commands.h"

#include <memory>
#include <string>
#include <utility>

#include "json/args.h"
#include "json/record.h"

namespace vade::schedule {

namespace {

json::Answer schedule_get(platform::Locked<Schedule>& schedule) {
  // The lock guard is a temporary that lasts only until the end of this statement, so the copy is
  // taken under the lock and the JSON text is built after it is released.
  Schedule copy = *schedule.lock();
  return json::Answer::json_text(schedule_json(copy));
}

// The file goes first, without the lock: the schedule in force changes
// only once the new file is in place.
json::Answer schedule_save(platform::Locked<Schedule>& schedule, const std::filesystem::path& data_dir,
                           Schedule received) {
  // On a failed save the error text goes back and the schedule in force stays the old one.
  if (auto error = save_schedule_file(data_dir, received)) return json::Answer::error(*error);
  *schedule.lock() = std::move(received);
  return json::Answer::null();
}

json::Answer schedule_status(platform::Locked<RunnerStatus>& status) {
  const RunnerStatus copy = *status.lock();
  return json::Answer::json_text(json::to_text(copy, json::Layout::compact));
}

}  // namespace

void register_schedule_commands(json::CommandRegistry& registry, ScheduleCommandsContext context) {
  // The context is moved into one const object, and each lambda copies the pointer.
  const auto c = std::make_shared<const ScheduleCommandsContext>(std::move(context));

  json::bind_command<json::NoArgs>(registry, "schedule_get", [c](const json::NoArgs&) {
    return c->schedule ? schedule_get(*c->schedule) : json::not_available_yet();
  });
  registry.bind("schedule_save", [c](json::Request& request) -> json::Answer {
    json::detail::refuse_raw(request, "schedule");
    // The argument is parsed before the availability check, so a malformed schedule is refused
    // even before setup.
    Schedule received = schedule_from_value(request.args, request.name);
    if (!c->schedule) return json::not_available_yet();
    return schedule_save(*c->schedule, c->data_dir, std::move(received));
  });
  json::bind_command<json::NoArgs>(registry, "schedule_status", [c](const json::NoArgs&) {
    return c->status ? schedule_status(*c->status) : json::not_available_yet();
  });
  json::bind_command<json::NoArgs>(registry, "station_break_stop", [c](const json::NoArgs&) {
    if (!c->mixer) return json::not_available_yet();
    audio::station_break_stop(*c->mixer);
    return json::Answer::null();
  });
}

}  // namespace vade::schedule

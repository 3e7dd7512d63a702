// schedule.json: read with a whole-default fallback, replaced atomically.
#include <string_view>
#include <utility>

#include "json/args.h"
#include "json/record.h"
#include "json/value.h"
#include "json/writer.h"
#include "platform/state_file.h"
#include "schedule/schedule.h"

namespace vade::schedule {

Schedule schedule_from_text(std::string_view text) {
  return json::from_file_text<Schedule>(text);
}

// A missing or bad file gives a default Schedule, and the second member receives read.bad, which
// callers read as unreadable.
LoadedSchedule load_schedule_checked(const std::filesystem::path& data_dir) {
  auto read = platform::read_state_record<Schedule>(data_dir / kScheduleFileName);
  // Moving the optional lets value_or move the record out instead of copying it.
  return {std::move(read.record).value_or(Schedule{}), read.bad};
}

Schedule load_schedule(const std::filesystem::path& data_dir) {
  return load_schedule_checked(data_dir).schedule;
}

Schedule schedule_from_value(const json::Value& args, std::string_view command) {
  return json::required_arg<Schedule>(args, "schedule", command);
}

// Pretty text is used for the file on disk, and the compact form below is used for command
// answers.
std::string schedule_file_text(const Schedule& s) { return json::to_text(s, json::Layout::pretty); }

std::string schedule_json(const Schedule& s) { return json::to_text(s, json::Layout::compact); }

std::optional<std::string> save_schedule_file(const std::filesystem::path& data_dir,
                                              const Schedule& s) {
  // If the folder cannot be made, its error text is returned and the file is neither checked nor
  // written.
  if (auto err = platform::make_folder(data_dir)) return err;
  const std::filesystem::path target = data_dir / kScheduleFileName;
  // A hand-broken file is about to be replaced: keep it for its owner.
  if (load_schedule_checked(data_dir).unreadable) platform::keep_bad_copy(target);
  platform::WriteOptions options;
  options.temp_stem = std::string(kScheduleTempStem);
  // Returns replace_file's error text, or nothing on success; schedule_save then replaces the
  // in-memory schedule only on success.
  return platform::replace_file(target, schedule_file_text(s), options);
}

}  // namespace vade::schedule

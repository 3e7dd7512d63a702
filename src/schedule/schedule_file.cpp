// schedule.json: read with a whole-default fallback, replaced atomically.
#include <string_view>

#include "json/args.h"
#include "json/record.h"
#include "json/value.h"
#include "json/writer.h"
#include "platform/state_file.h"
#include "schedule/schedule.h"

namespace vade::schedule {

namespace {

bool only_whitespace(std::string_view bytes) {
  return bytes.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

}  // namespace

Schedule schedule_from_text(std::string_view text) {
  return json::from_file_text<Schedule>(text);
}

LoadedSchedule load_schedule_checked(const std::filesystem::path& data_dir) {
  platform::FileRead file = platform::read_file(data_dir / kScheduleFileName);
  switch (file.status) {
    case platform::FileRead::Status::missing:
      return {};
    case platform::FileRead::Status::unreadable:
      return {Schedule{}, true};
    case platform::FileRead::Status::ok:
      break;
  }
  // An empty or blank file holds nothing worth keeping aside.
  if (only_whitespace(file.bytes)) return {};
  try {
    return {schedule_from_text(file.bytes), false};
  } catch (const json::ParseError&) {
  } catch (const json::ReadError&) {
  }
  return {Schedule{}, true};
}

Schedule load_schedule(const std::filesystem::path& data_dir) {
  return load_schedule_checked(data_dir).schedule;
}

Schedule schedule_from_value(const json::Value& args, std::string_view command) {
  return json::required_arg<Schedule>(args, "schedule", command);
}

std::string schedule_file_text(const Schedule& s) { return json::to_text(s, json::Layout::pretty); }

std::string schedule_json(const Schedule& s) { return json::to_text(s, json::Layout::compact); }

std::optional<std::string> save_schedule_file(const std::filesystem::path& data_dir,
                                              const Schedule& s) {
  if (auto err = platform::make_folder(data_dir)) return err;
  const std::filesystem::path target = data_dir / kScheduleFileName;
  // A hand-broken file is about to be replaced: keep it for its owner.
  if (load_schedule_checked(data_dir).unreadable) platform::keep_bad_copy(target);
  platform::WriteOptions options;
  options.temp_stem = std::string(kScheduleTempStem);
  return platform::replace_file(target, schedule_file_text(s), options);
}

}  // namespace vade::schedule

// The recorder's pure rules: file and folder names from templates, the
// time windows of the "schedule" mode, the show of a moment and the clock
// slot a file belongs to.
//
// Pure functions of their arguments; no state and no lock.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "settings/settings.h"

namespace vade::broadcast {

// The template with "{station}", "{show}", "{year}", "{month}", "{day}",
// "{hour}", "{min}" and "{sec}" filled, in that order, from the local date
// and time; {station} and {show} sanitised.
std::string expand_name_template(std::string_view name_template, std::string_view station,
                                 std::string_view show, const std::tm& local);
// Text safe as one file-name component: the nine reserved characters
// (" * / : < > ? \ |), code points up to U+0020 and U+007F..U+009F become
// "-"; then "-" and "." are cut from both ends; "untitled" when nothing is
// left.
std::string sanitize_file_name(std::string_view text);
// "HH:MM" (blanks around allowed) as seconds of the day; none otherwise.
std::optional<std::uint32_t> parse_window_time(std::string_view text);

// Monday = 0 .. Sunday = 6.
int weekday_from_monday(const std::tm& local);
// Whether the window covers this local moment (over midnight too).
bool window_matches(const settings::TimeWindow& window, const std::tm& local);
// The show recorded now: "Vade", "Logger", or the first matching window's
// name; none while no window matches.
std::optional<std::string> show_at(const settings::ArchiveSettings& archive, const std::tm& local);
// Days since 1 January of the year 1 (that day is 1) × 10000 + minutes of
// the day ÷ split_minutes; 0 when split_minutes is 0.
std::int64_t clock_slot(const std::tm& local, std::uint32_t split_minutes);

}  // namespace vade::broadcast

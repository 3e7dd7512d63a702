/*
 * Builds recorder file and folder names and makes the time-based recording choices from a
 * broken-down local time. Template expansion sanitises the station and show text with the same
 * rule used for whole file names. The schedule functions turn "HH:MM" windows into seconds of the
 * day and test them against today's weekday and the one before. clock_slot turns a date and a
 * minute into a number that changes once every split period.
 */
#include "broadcast/archive/archive_names.h"

#include <array>
#include <cstdio>

#include "platform/text.h"

namespace vade::broadcast {

namespace {

// The characters that, besides control codes, are turned into "-".
constexpr std::string_view kReserved = "\"*/:<>?\\|";

// The search resumes after the inserted text, so a replacement that itself contains `from` is not
// expanded again and the loop ends.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string two_digits(int value) {
  std::array<char, 16> buf{};
  std::snprintf(buf.data(), buf.size(), "%02d", value);
  return buf.data();
}

// Only digits, at most nine of them, so the value stays below 10^9 and fits 32 bits; empty text or
// any other character gives none.
std::optional<std::uint32_t> small_number(std::string_view digits) {
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

// Days from 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March so that the leap day falls at a year's end; January and February
  // belong to the year before.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::string sanitize_file_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // U+0080..U+009F are the two bytes C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        out += '-';
        ++i;
        continue;
      }
    }
    // Other bytes from 0x80 up pass through, so multibyte UTF-8 stays whole.
    const bool replaced =
        c <= 0x20 || c == 0x7F || kReserved.find(static_cast<char>(c)) != std::string_view::npos;
    out += replaced ? '-' : static_cast<char>(c);
  }
  // " .My Show. " becomes "-.My-Show.-" above, then "My-Show" after the ends are cut.
  const std::size_t begin = out.find_first_not_of("-.");
  if (begin == std::string::npos) return "untitled";
  const std::size_t end = out.find_last_not_of("-.");
  return out.substr(begin, end - begin + 1);
}

std::string expand_name_template(std::string_view name_template, std::string_view station,
                                 std::string_view show, const std::tm& local) {
  std::string out(name_template);
  replace_all(out, "{station}", sanitize_file_name(station));
  replace_all(out, "{show}", sanitize_file_name(show));
  std::array<char, 32> year{};
  std::snprintf(year.data(), year.size(), "%04d", local.tm_year + 1900);
  replace_all(out, "{year}", year.data());
  replace_all(out, "{month}", two_digits(local.tm_mon + 1));
  replace_all(out, "{day}", two_digits(local.tm_mday));
  replace_all(out, "{hour}", two_digits(local.tm_hour));
  replace_all(out, "{min}", two_digits(local.tm_min));
  replace_all(out, "{sec}", two_digits(local.tm_sec));
  return out;
}

std::optional<std::uint32_t> parse_window_time(std::string_view text) {
  const std::string_view t = platform::trim(text);
  const std::size_t colon = t.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto hours = small_number(t.substr(0, colon));
  const auto minutes = small_number(t.substr(colon + 1));
  if (!hours || !minutes || *hours > 23 || *minutes > 59) return std::nullopt;
  // " 07:30 " gives 7×3600 + 30×60 = 27000.
  return *hours * 3600 + *minutes * 60;
}

// tm_wday counts Sunday as 0, so Sunday maps to 6 and Monday to 0.
int weekday_from_monday(const std::tm& local) { return (local.tm_wday + 6) % 7; }

bool window_matches(const settings::TimeWindow& window, const std::tm& local) {
  const auto start = parse_window_time(window.start);
  const auto end = parse_window_time(window.end);
  // An unparsable time, or a start equal to the end, never matches.
  if (!start || !end || *start == *end) return false;
  const int today = weekday_from_monday(local);
  const int yesterday = (today + 6) % 7;
  auto listed = [&](int day) {
    for (std::uint8_t d : window.days) {
      if (d == day) return true;
    }
    return false;
  };
  const auto now =
      static_cast<std::uint32_t>(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
  if (*start < *end) return listed(today) && *start <= now && now < *end;
  // Over midnight, e.g. 22:00–02:00: a listed day matches from 22:00, and the morning after a
  // listed day matches before 02:00, so Friday 01:00 belongs to a Thursday window.
  return (listed(today) && now >= *start) || (listed(yesterday) && now < *end);
}

std::optional<std::string> show_at(const settings::ArchiveSettings& archive, const std::tm& local) {
  // The two fixed modes record at all times under their own show names; only schedule consults the
  // windows, and the first match wins.
  switch (archive.mode) {
    case settings::ArchiveMode::vade:
      return "Vade";
    case settings::ArchiveMode::always:
      return "Logger";
    case settings::ArchiveMode::schedule:
      break;
  }
  for (const settings::TimeWindow& w : archive.windows) {
    if (window_matches(w, local)) return w.name;
  }
  return std::nullopt;
}

std::int64_t clock_slot(const std::tm& local, std::uint32_t split_minutes) {
  if (split_minutes == 0) return 0;
  const std::int64_t day = days_from_civil(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) -
                           days_from_civil(1, 1, 1) + 1;
  const std::int64_t minutes = local.tm_hour * 60 + local.tm_min;
  // With a 30-minute split, 14:45 is minute 885 and slot part 29; since minutes ÷ split is at most
  // 1439, multiplying the day by 10000 keeps slots of different days apart.
  return day * 10000 + minutes / split_minutes;
}

}  // namespace vade::broadcast

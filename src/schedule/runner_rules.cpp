// The runner's rules as pure functions of a clock reading, the local
// clock itself, the sound folder and the folder pick's generator.
#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "library/library_scan.h"
#include "platform/text.h"
#include "schedule/runner.h"

namespace vade::schedule {

namespace fs = std::filesystem;

LocalTime local_time_at(std::time_t t) {
  // Read TZ afresh, so a changed time zone counts from the next tick.
  tzset();
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr && gmtime_r(&t, &tm) == nullptr) return {};
  LocalTime out;
  out.weekday = static_cast<std::uint8_t>((tm.tm_wday + 6) % 7);
  out.minute = static_cast<std::uint16_t>(tm.tm_hour * 60 + tm.tm_min);
  char clock[16];
  std::snprintf(clock, sizeof clock, "%02d:%02d", tm.tm_hour, tm.tm_min);
  out.clock = clock;
  return out;
}

namespace {

// Test seam: VORELL_TEST_CLOCK_OFFSET=<seconds>, read once, moves the
// scheduler's clock forward by that many seconds (back when negative), so
// a test can put the turn of a minute a few seconds ahead. Unset or
// unreadable: no offset.
std::time_t clock_offset() {
  static const std::time_t offset = [] {
    const char* text = std::getenv("VORELL_TEST_CLOCK_OFFSET");
    if (text == nullptr) return std::time_t{0};
    const std::string_view view(text);
    long long seconds = 0;
    const auto [ptr, ec] = std::from_chars(view.data(), view.data() + view.size(), seconds);
    if (ec != std::errc() || ptr != view.data() + view.size()) return std::time_t{0};
    return static_cast<std::time_t>(seconds);
  }();
  return offset;
}

}  // namespace

LocalTime local_time_now() { return local_time_at(std::time(nullptr) + clock_offset()); }

namespace {

// Digits only after an optional "+", within 16 bits.
std::optional<std::uint16_t> parse_u16(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint16_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint16_t> parse_hhmm(std::string_view text) {
  text = platform::trim(text);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto hour = parse_u16(text.substr(0, colon));
  const auto minute = parse_u16(text.substr(colon + 1));
  if (!hour || !minute || *hour >= 24 || *minute >= 60) return std::nullopt;
  return static_cast<std::uint16_t>(*hour * 60 + *minute);
}

bool has_day(const Days& days, std::uint8_t weekday) {
  return std::find(days.begin(), days.end(), weekday) != days.end();
}

bool insert_due(std::uint16_t now, const Insert& insert) {
  if (insert.every == "30") return now % 30 == insert.minute % 30;
  if (insert.every == "hour") return now % 60 == insert.minute % 60;
  return parse_hhmm(insert.time) == now;
}

bool action_due(std::uint8_t weekday, std::uint16_t now, const Action& action) {
  return action.enabled && has_day(action.days, weekday) && parse_hhmm(action.time) == now;
}

const Show* choose_show(const std::vector<Show>& shows, std::uint8_t weekday, std::uint16_t now) {
  const auto yesterday = static_cast<std::uint8_t>((weekday + 6) % 7);
  for (const Show& show : shows) {
    const auto start = parse_hhmm(show.start);
    const auto end = parse_hhmm(show.end);
    if (!start || !end || *start == *end || !show.enabled) continue;
    const bool on = *end > *start ? has_day(show.days, weekday) && *start <= now && now < *end
                                  : (has_day(show.days, weekday) && now >= *start) ||
                                        (has_day(show.days, yesterday) && now < *end);
    if (on) return &show;
  }
  return nullptr;
}

void push_log(RunnerState& state, std::string_view clock, std::string_view message) {
  std::string line;
  line.reserve(clock.size() + message.size() + 4);
  line.append(clock).append(" \xC2\xB7 ").append(message);
  state.log.insert(state.log.begin(), std::move(line));
  if (state.log.size() > kLogLines) state.log.resize(kLogLines);
}

std::vector<std::string> list_sound_folder(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Only regular files are opened as sounds, so a folder or a device with
    // an audio name is passed over.
    std::error_code kind_ec;
    if (!library::is_audio_file(it->path()) || !it->is_regular_file(kind_ec)) continue;
    out.push_back(it->path().string());
  }
  // All share the folder, so byte order of the texts is path order.
  std::sort(out.begin(), out.end());
  return out;
}

void drop_last_played(std::vector<std::string>& paths, std::string_view last) {
  const auto others =
      std::count_if(paths.begin(), paths.end(), [&](const std::string& p) { return p != last; });
  if (others == 0) return;
  std::erase(paths, last);
}

std::uint64_t seed_generator(std::int64_t nanoseconds_since_1970) {
  if (nanoseconds_since_1970 < 0) return 7;
  return static_cast<std::uint64_t>(nanoseconds_since_1970) + 1;
}

std::uint64_t next_generator(std::uint64_t x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

}  // namespace vade::schedule

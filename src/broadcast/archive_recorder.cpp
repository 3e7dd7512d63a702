/*
 * Builds, moves and tears down the archive recorder. archive_clock_now stamps a block with both a
 * monotonic and a wall-clock time. archive_tick switches the recorder to "off" whenever archiving
 * is disabled or has no folder. close_archive_file is the one place that releases the open file;
 * both the destructor and move assignment go through it. Because the move empties the source's
 * file, a moved-from recorder closes nothing.
 */
#include "broadcast/archive_recorder.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace vade::broadcast {

namespace {

// True for an empty string as well, so an empty folder counts as blank. Each char is passed as
// unsigned char so that isspace never sees a negative value.
bool blank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

}  // namespace

ArchiveClock archive_clock_now() {
  ArchiveClock now;
  now.monotonic = std::chrono::steady_clock::now();
  const std::time_t t = std::time(nullptr);
  ::localtime_r(&t, &now.local);
  now.unix_seconds = static_cast<std::int64_t>(t);
  return now;
}

Recorder::Recorder(Recorder&& other) noexcept { *this = std::move(other); }

Recorder& Recorder::operator=(Recorder&& other) noexcept {
  if (this != &other) {
    // The recorder's own file is closed before the other's is taken over, so the descriptor it
    // held is not left open.
    close_archive_file(*this);
    status = std::move(other.status);
    settings = std::move(other.settings);
    station = std::move(other.station);
    base = std::move(other.base);
    entries = std::move(other.entries);
    file = std::exchange(other.file, std::nullopt);
    last_space_check = other.last_space_check;
    last_retention = other.last_retention;
    kbps = other.kbps;
    paused = other.paused;
    last_failure = other.last_failure;
    free_space = std::move(other.free_space);
  }
  return *this;
}

Recorder::~Recorder() { close_archive_file(*this); }

Recorder new_recorder(settings::ArchiveSettings archive, std::string station, std::uint32_t kbps) {
  Recorder r;
  r.status.state = archive.enabled ? "waiting" : "off";
  r.settings = std::move(archive);
  r.station = std::move(station);
  r.kbps = kbps;
  return r;
}

void archive_tick(Recorder& recorder, std::span<const std::uint8_t> /*mp3*/,
                  const ArchiveClock& /*now*/) {
  // Settings are checked on every block, so turning archiving off or blanking the folder takes
  // effect on the next tick.
  if (!recorder.settings.enabled || blank(recorder.settings.folder)) {
    recorder.status.state = "off";
    return;
  }
}

void close_archive_file(Recorder& recorder) {
  if (!recorder.file) return;
  // A negative fd means no descriptor was opened, so only a real one is closed; the optional is
  // reset in either case.
  if (recorder.file->fd >= 0) ::close(recorder.file->fd);
  recorder.file.reset();
}

}  // namespace vade::broadcast

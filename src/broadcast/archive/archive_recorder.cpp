/*
 * Writes the broadcast's MP3 blocks into archive files, one per show and split period, and keeps
 * the base folder's manifest in step. archive_tick drives each step: it checks that recording is
 * on, which show is live and whether the disk has room. It then closes and opens files as the show
 * or slot changes, appends the block, and runs retention every ten minutes. Opening a file adds
 * its entry and saves the manifest; closing records the final size, deletes a file that stayed
 * empty and saves again. All state lives in the Recorder passed in, and each manifest save holds
 * the manifest lock.
 */
#include "broadcast/archive/archive_recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <system_error>
#include <utility>

#include "broadcast/archive/archive_retention.h"
#include "platform/state_file.h"
#include "platform/text.h"
#include "platform/volume.h"

namespace vade::broadcast {

namespace fs = std::filesystem;
using std::chrono::seconds;

namespace {

// Throttles: free space is read at most every 30 s, retention runs at least every 10 min, and
// after a failed open or write nothing is reopened for 5 s.
constexpr auto kSpaceCheckEvery = seconds(30);
constexpr auto kRetentionEvery = seconds(600);
constexpr auto kRetryAfterFailure = seconds(5);
// Far more " (n)" names than one minute can fill; stops a runaway loop.
constexpr int kMaxCounter = 100000;

std::optional<std::uint64_t> system_free_space(const fs::path& folder) {
  const auto space = platform::volume_space(folder);
  if (!space) return std::nullopt;
  return space->available;
}

// Summed from the entries on every call, so the totals follow any load, removal or retention.
void update_totals(Recorder& r) {
  std::uint64_t total = 0;
  for (const ArchiveEntry& e : r.entries) total += e.bytes;
  r.status.total_bytes = total;
  r.status.file_count = r.entries.size();
}

// The lock covers both the reading of keep marks from disk and the write, as the manifest rules
// require.
void save_manifest(Recorder& r) {
  std::lock_guard lock(manifest_lock(r.base));
  save_recorder_manifest(r.base, r.entries);
}

void run_retention(Recorder& r, const ArchiveClock& now) {
  std::optional<OpenArchive> open;
  // The open file goes to retention with the count written so far, since its entry holds 0 bytes
  // until the file is closed.
  if (r.file) open = OpenArchive{r.file->path, r.file->bytes};
  apply_retention(r.base, r.entries, open,
                  RetentionRules{r.settings.keep_days, r.settings.max_total_gb}, now.unix_seconds);
  r.last_retention = now.monotonic;
  update_totals(r);
}

// "9.7": one decimal whatever the locale.
std::string one_decimal(double value) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1);
  return ec == std::errc() ? std::string(buf, end) : std::string("0.0");
}

void check_free_space(Recorder& r, const ArchiveClock& now) {
  if (r.last_space_check && now.monotonic - *r.last_space_check < kSpaceCheckEvery) return;
  r.last_space_check = now.monotonic;
  std::error_code ignored;
  // Creates the base first so the space query asks about a folder that exists.
  fs::create_directories(r.base, ignored);
  const auto bytes = r.free_space ? r.free_space(r.base) : system_free_space(r.base);
  if (!bytes) return;
  r.status.free_bytes = *bytes;
  const double gb = static_cast<double>(*bytes) / kBytesPerGb;
  const double min = r.settings.min_free_gb;
  // A minimum of 0, a negative one or NaN turns the pause off; the free bytes are still reported.
  if (!(min > 0)) return;
  if (gb < min) {
    if (!r.paused) {
      r.paused = true;
      close_archive_file(r);
    }
    r.status.state = "low_disk";
    r.status.message =
        "Recording paused: only " + one_decimal(gb) + " GB free. The broadcast keeps going.";
  } else if (r.paused && gb > min + 1) {
    r.paused = false;
  }
}

bool needs_new_file(const Recorder& r, const std::string& show, std::int64_t slot,
                    const ArchiveClock& now) {
  if (!r.file) return true;
  if (r.file->show != show) return true;
  const std::uint32_t split = r.settings.split_minutes;
  if (split == 0) return false;
  // Clock-aligned files change when the slot number changes, e.g. at :00 and :30 for a 30-minute
  // split; otherwise a file lasts split minutes from its opening.
  if (r.settings.align_to_clock) return slot != r.file->slot;
  return now.monotonic - r.file->opened >= seconds(std::int64_t{split} * 60);
}

// Opens a file in the folder now in use, else in the fallbacks in order.
bool open_with_fallbacks(Recorder& r, const std::string& show, std::int64_t slot,
                         const ArchiveClock& now) {
  std::optional<std::string> first_error = open_archive_file(r, show, slot, now);
  if (!first_error) return true;
  const std::string expanded = expand_name_template(absolute_archive_template(r.settings.folder),
                                                    r.station, show, now.local);
  // Each fallback is removed from the settings as it is tried, so it is not tried again; the base,
  // manifest and totals switch to it before the open.
  while (!r.settings.fallbacks.empty()) {
    std::string fb = std::move(r.settings.fallbacks.front());
    r.settings.fallbacks.erase(r.settings.fallbacks.begin());
    if (fb == r.settings.folder) continue;
    r.settings.folder = fb;
    r.base = archive_base_folder(fb);
    r.entries = load_manifest(r.base);
    update_totals(r);
    if (!open_archive_file(r, show, slot, now)) {
      r.status.moved_to = fb;
      r.fallback_message = "The system blocked " + expanded + ", so archives are saved in " +
                           r.base.string() + " instead.";
      r.status.message = r.fallback_message;
      return true;
    }
  }
  // The message names the error from the first folder tried.
  r.status.state = "error";
  r.status.message = "Can't save archives in " + expanded + ": " + *first_error +
                     ". Press Browse… and pick another folder.";
  return false;
}

// One unbuffered write of the whole block; errno on failure.
int write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write that makes no progress counts as a full disk, so the loop cannot spin.
    if (n == 0) return ENOSPC;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return 0;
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
    // This recorder's own file is closed first, so its descriptor is not lost when it is replaced.
    close_archive_file(*this);
    status = std::move(other.status);
    settings = std::move(other.settings);
    station = std::move(other.station);
    base = std::move(other.base);
    entries = std::move(other.entries);
    // The exchange leaves the source with no file, so its destructor does not close the moved
    // descriptor.
    file = std::exchange(other.file, std::nullopt);
    last_space_check = other.last_space_check;
    last_retention = other.last_retention;
    kbps = other.kbps;
    paused = other.paused;
    last_failure = other.last_failure;
    fallback_message = std::move(other.fallback_message);
    free_space = std::move(other.free_space);
  }
  return *this;
}

Recorder::~Recorder() { close_archive_file(*this); }

Recorder new_recorder(settings::ArchiveSettings archive, std::string station, std::uint32_t kbps) {
  Recorder r;
  r.status.state = archive.enabled ? "waiting" : "off";
  // The manifest is loaded at once, so the totals are known before the first tick.
  r.base = archive_base_folder(archive.folder);
  r.entries = load_manifest(r.base);
  update_totals(r);
  r.settings = std::move(archive);
  r.station = std::move(station);
  r.kbps = kbps;
  r.free_space = system_free_space;
  return r;
}

std::optional<std::string> open_archive_file(Recorder& r, const std::string& show,
                                             std::int64_t slot, const ArchiveClock& now) {
  const fs::path folder = expand_name_template(absolute_archive_template(r.settings.folder),
                                               r.station, show, now.local);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return platform::os_error_text(ec.value());
  const std::string name =
      sanitize_file_name(expand_name_template(r.settings.filename, r.station, show, now.local));

  std::string path;
  int fd = -1;
  for (int n = 1;; ++n) {
    const std::string file_name =
        n == 1 ? name + ".mp3" : name + " (" + std::to_string(n) + ").mp3";
    path = (folder / file_name).string();
    // O_EXCL never reuses an existing file: a name that is taken moves on to " (2)", " (3)" and so
    // on, and any other error ends the search.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) break;
    if (errno != EEXIST || n >= kMaxCounter) return platform::os_error_text(errno);
  }

  // The entry is listed with 0 bytes and saved before the first block is written, so the file
  // appears in the manifest while it is being recorded.
  r.entries.push_back(ArchiveEntry{path, now.unix_seconds, 0, false, r.kbps});
  save_manifest(r);
  r.file = ArchiveFile{path, show, now.monotonic, fd, slot, 0};
  r.status.current_file = path;
  r.status.current_bytes = 0;
  update_totals(r);
  run_retention(r, now);
  return std::nullopt;
}

void close_archive_file(Recorder& r) {
  if (!r.file) return;
  ArchiveFile f = std::move(*r.file);
  r.file.reset();
  if (f.fd >= 0) ::close(f.fd);
  for (auto it = r.entries.begin(); it != r.entries.end(); ++it) {
    if (it->path != f.path) continue;
    it->bytes = f.bytes;
    // A file the first block never reached would only pile up on a full
    // disk: it goes with its entry.
    if (f.bytes == 0) {
      ::unlink(f.path.c_str());
      r.entries.erase(it);
    }
    break;
  }
  save_manifest(r);
  r.status.current_file.reset();
  r.status.current_bytes = 0;
  update_totals(r);
}

void archive_tick(Recorder& r, std::span<const std::uint8_t> mp3, const ArchiveClock& now) {
  // A blank folder setting counts as off.
  if (!r.settings.enabled || platform::trim(r.settings.folder).empty()) {
    r.status.state = "off";
    return;
  }
  const std::optional<std::string> show = show_at(r.settings, now.local);
  check_free_space(r, now);
  // Without a show, or while paused, the file is closed; the paused case returns before the
  // waiting status, so the status stays as check_free_space left it.
  if (!show || r.paused) {
    close_archive_file(r);
    if (r.paused) return;
    r.status.state = "waiting";
    r.status.message = "Waiting for the next scheduled show";
    return;
  }

  const std::int64_t slot = clock_slot(now.local, r.settings.split_minutes);
  if (needs_new_file(r, *show, slot, now)) {
    // The old file is closed before the retry wait, so a new show never keeps writing into it.
    close_archive_file(r);
    // Within 5 s of a failure nothing is opened and this block is dropped.
    if (r.last_failure && now.monotonic - *r.last_failure < kRetryAfterFailure) return;
    if (!open_with_fallbacks(r, *show, slot, now)) {
      r.last_failure = now.monotonic;
      return;
    }
  }

  if (r.file) {
    if (const int err = write_all(r.file->fd, mp3); err != 0) {
      // The block's partial bytes go, so the file stays whole blocks.
      if (::ftruncate(r.file->fd, static_cast<off_t>(r.file->bytes)) != 0) {
        // Nothing more to do: the entry still records the whole blocks.
      }
      r.status.state = "error";
      r.status.message = "Write failed: " + platform::os_error_text(err);
      r.last_failure = now.monotonic;
      close_archive_file(r);
      return;
    }
    // Counted only after a complete write, so the byte count always marks whole blocks, which the
    // truncate above relies on.
    r.file->bytes += mp3.size();
    r.last_failure.reset();
    r.status.state = "recording";
    // After a move to a fallback folder, that notice stays shown while recording.
    r.status.message = r.status.moved_to ? r.fallback_message : std::string();
    r.status.current_bytes = r.file->bytes;
  }

  // Also covers the case where retention has not yet run.
  if (!r.last_retention || now.monotonic - *r.last_retention > kRetentionEvery) {
    run_retention(r, now);
  }
}

}  // namespace vade::broadcast

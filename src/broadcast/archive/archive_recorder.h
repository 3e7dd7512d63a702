// The show recorder: takes every MP3 block of the main encoder and writes
// it into the archive, one file per show and time slice, listed in the
// manifest and held within the retention limits. Files are created
// exclusively (an existing name or a link gets the next " (n)" name) and
// written without buffering; after a failed open or write a new file is
// tried at most every 5 s, and a file that received no byte is removed
// with its entry, so a full disk never fills a folder with empty files.
//
// Thread rules: a Recorder lives on the archive thread and needs no lock;
// others see it only through the status the archive thread copies out and
// through the manifest file (whose writes take manifest_lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "broadcast/archive/archive_manifest.h"
#include "broadcast/archive/archive_names.h"
#include "broadcast/archive/archive_status.h"
#include "settings/settings.h"

namespace vade::broadcast {

using Monotonic = std::chrono::steady_clock::time_point;

// The moment of one tick: when the encoder made the block (tests inject it).
struct ArchiveClock {
  std::tm local{};                // local date and time, zone rules applied
  std::int64_t unix_seconds = 0;  // the same moment, UTC
  Monotonic monotonic{};
};
ArchiveClock archive_clock_now();

// Bytes available on the volume that holds the folder; none when the
// system cannot tell.
using FreeSpaceQuery = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

// The file being written: an unbuffered descriptor owned here.
struct ArchiveFile {
  std::string path;
  std::string show;
  Monotonic opened{};
  int fd = -1;
  std::int64_t slot = 0;
  std::uint64_t bytes = 0;
};

class Recorder {
 public:
  Recorder() = default;
  Recorder(Recorder&& other) noexcept;
  Recorder& operator=(Recorder&& other) noexcept;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  // Closes an open file as close_archive_file does.
  ~Recorder();

  ArchiveStatus status;
  settings::ArchiveSettings settings;  // the engine start's copy
  std::string station;
  std::filesystem::path base;  // where the manifest lives
  std::vector<ArchiveEntry> entries;
  std::optional<ArchiveFile> file;
  std::optional<Monotonic> last_space_check;
  std::optional<Monotonic> last_retention;
  std::uint32_t kbps = 0;
  bool paused = false;
  // After a failed open or write a new file is tried at most every 5 s.
  std::optional<Monotonic> last_failure;
  // The fallback message, shown again while recording goes on after a
  // fallback took over (status.moved_to is set).
  std::string fallback_message;
  // The free-space facility; the system's by default.
  FreeSpaceQuery free_space;
};

// The recorder at engine start: "waiting" when archiving is on, else "off";
// the manifest of its base loaded.
Recorder new_recorder(settings::ArchiveSettings settings, std::string station, std::uint32_t kbps);

// One MP3 block (at least one byte) of the main encoder, or its final
// flushed bytes. All outcomes land in the status.
void archive_tick(Recorder& recorder, std::span<const std::uint8_t> mp3, const ArchiveClock& now);

// Opens the next file of `show` in the folder now in use, listed in the
// manifest, and runs retention; the system's error text when the folder or
// the file cannot be created.
std::optional<std::string> open_archive_file(Recorder& recorder, const std::string& show,
                                             std::int64_t slot, const ArchiveClock& now);

// Closes the file being written, if any, and records its size. A file that
// received no byte is removed with its manifest entry.
void close_archive_file(Recorder& recorder);

}  // namespace vade::broadcast

// The show archive as the encoder thread sees it: the recorder that takes
// every MP3 block of the main encoder, and the status it publishes for the
// status command.
//
// Thread rules: the Recorder lives on the encoder thread and needs no lock.
// The engine's shared ArchiveStatus has its own lock, taken by the encoder
// thread to copy the recorder's status in and by get_status to copy it
// out, each for one copy only.
#pragma once

#include <ctime>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "json/writer.h"
#include "settings/settings.h"

namespace vade::broadcast {

struct ArchiveStatus {
  // "off", "waiting", "recording", "low_disk" or "error"; empty in the
  // blank status.
  std::string state;
  // Full path of the file being written.
  std::optional<std::string> current_file;
  std::uint64_t current_bytes = 0;
  // Sum and number of the manifest's entries.
  std::uint64_t total_bytes = 0;
  std::uint64_t file_count = 0;
  // Bytes available on the archive volume at the last check.
  std::optional<std::uint64_t> free_bytes;
  std::string message;
  // The fallback folder template in use after the configured one failed.
  std::optional<std::string> moved_to;

  bool operator==(const ArchiveStatus&) const = default;
};

// Adds the member "archive": {...} to the object being written.
void write_archive_status_json(json::Writer& w, const ArchiveStatus& s);

// The recorder's whole state, built with the engine from its copy of the
// archive settings.
struct Recorder {
  ArchiveStatus status;
  settings::ArchiveSettings settings;
  std::string station;  // the main server's station name
  std::uint32_t kbps = 0;  // the bitrate as set, kept in each manifest entry
};

// The recorder at engine start: "waiting" when archiving is on, else "off".
Recorder new_recorder(settings::ArchiveSettings settings, std::string station, std::uint32_t kbps);

// One MP3 block of the main encoder, at the local date and time `now`.
// Archiving off or without a folder: the state is "off" and nothing else
// changes.
void archive_tick(Recorder& recorder, std::span<const std::uint8_t> mp3, const std::tm& now);

// Closes the file being written, if any.
void close_archive_file(Recorder& recorder);

}  // namespace vade::broadcast
